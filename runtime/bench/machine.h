#pragma once

// What every figure is printed with: the CPU, the SIMD flags the kernels care about, and the load.

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvik::machine {

// "AMD EPYC, 8 threads, avx2 avx512f avx512_vnni avx_vnni" from /proc/cpuinfo.
inline std::string cpuDescription() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model = "unknown CPU", flags;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
        const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        if (key == "model name")
            model = value;
        if (key == "flags" && flags.empty()) {
            std::istringstream words(value);
            for (std::string word; words >> word;)
                for (const char* wanted : {"avx2", "fma", "avx512f", "avx512bw", "avx512_vnni", "avx_vnni",
                                           "avx512_bf16", "amx_int8"})
                    if (word == wanted)
                        flags += (flags.empty() ? "" : " ") + word;
        }
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " threads, " +
           (flags.empty() ? "no AVX2" : flags);
}

// The three load averages of /proc/loadavg.
inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace orvik::machine
