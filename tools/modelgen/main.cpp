// orvik-modelgen ARCHITECTURE FOLDER [SEED]
// orvik-modelgen --all PARENT [SEED]     one subfolder per registered architecture
#include <orvik/model_container.h>
#include <orvik/model_fixtures.h>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ARCHITECTURE|--all FOLDER [SEED]\n", argv[0]);
        return 2;
    }
    const std::string what = argv[1], folder = argv[2];
    const uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
    try {
        if (what == "--all") {
            for (const auto& architecture : orvik::registeredArchitectures())
                orvik::fixtures::writeTinyModel(folder + "/" + architecture, architecture, seed);
        } else {
            orvik::fixtures::writeTinyModel(folder, what, seed);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
