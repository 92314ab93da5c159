// orvik-modelgen ARCHITECTURE FOLDER [SEED]
// orvik-modelgen --all PARENT [SEED]     one subfolder per registered architecture
// orvik-modelgen --shape NAME FOLDER [SEED]
//   random weights of a real model's shape (qwen3-0.6b, llama-3.2-1b) with its real tokenizer,
//   taken from the test data's packages (ORVIK_TEST_DATA_DIR, or the one set when building)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <orvik/model_container.h>
#include <orvik/model_fixtures.h>
#include <string>

namespace {

std::string packagesFolder() {
    if (const char* dir = std::getenv("ORVIK_TEST_DATA_DIR"))
        return dir;
#ifdef ORVIK_TEST_DATA_DIR
    return ORVIK_TEST_DATA_DIR;
#else
    return {};
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s ARCHITECTURE|--all FOLDER [SEED]\n       %s --shape NAME FOLDER [SEED]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const std::string what = argv[1];
    try {
        if (what == "--shape") {
            if (argc < 4) {
                std::fprintf(stderr, "usage: %s --shape NAME FOLDER [SEED]\n", argv[0]);
                return 2;
            }
            const uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 1;
            orvik::fixtures::writeRandomModel(argv[3], orvik::fixtures::realShape(argv[2], packagesFolder()),
                                              seed);
            return 0;
        }
        const std::string folder = argv[2];
        const uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 1;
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
