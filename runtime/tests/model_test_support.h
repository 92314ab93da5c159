/*
 * Gives the model tests a temporary folder, whole-file reading and writing, and a measure of how
 * far two sets of numbers are apart. A test creates a ScratchFolder, asks it for tiny models of a
 * given architecture, edits their files with the read and write helpers, and compares logits with
 * relativeError. The models lie inside the scratch folder, so they vanish with it, and anything
 * loaded from them should end first.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <orvik/model_fixtures.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvik::support {

// A fresh folder for the running test, removed afterwards.
struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        // There is a current test only while one runs, so the object belongs inside a test or its
        // fixture, not in a global.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        // Parameterized tests have slashes in their names, which would otherwise turn into nested
        // folders.
        for (char& c : name)
            if (c == '/')
                c = '_';
        // The process id keeps test processes running side by side apart. Two objects alive at
        // once in one test would share this path, and the second would wipe the first.
        path = std::filesystem::temp_directory_path() /
               ("orvik-models-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    std::string str() const { return path.string(); }
    // Distinct names let one test keep several models in the same scratch folder.
    std::string tinyModel(const std::string& architecture, const std::string& name = "model") const {
        auto folder = (path / name).string();
        fixtures::writeTinyModel(folder, architecture);
        return folder;
    }
};

// Binary mode keeps the bytes unchanged, which weights files need. A file that can't be opened
// reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The stream closes on return, so a load that follows sees the full
// text.
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The largest difference relative to the largest expected value.
template <class E> double relativeError(const float* actual, const E* expected, size_t n) {
    // For expected values 2 and -4 and actual values 2 and -3.9, worst is 0.1 and scale is 4,
    // giving 0.025. One scale serves the whole array, so small entries are not judged by their own
    // size.
    double worst = 0, scale = 0;
    for (size_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::fabs(double(actual[i]) - double(expected[i])));
        scale = std::max(scale, std::fabs(double(expected[i])));
    }
    return worst / scale;
}

// The length comes from the expected values, so actual must hold at least as many.
template <class E> double relativeError(const float* actual, const std::vector<E>& expected) {
    return relativeError(actual, expected.data(), expected.size());
}

inline double relativeError(const std::vector<float>& actual, const std::vector<float>& expected) {
    return relativeError(actual.data(), expected);
}

} // namespace orvik::support
