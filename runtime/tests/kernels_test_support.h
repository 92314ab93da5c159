#pragma once

// Random fixtures for the kernel tests and a loop over every SIMD target this machine runs.

#include "kernels/quantized.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <hwy/targets.h>
#include <random>
#include <string>
#include <vector>

namespace orvik::testing {

inline uint16_t bf16Of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return uint16_t(bits >> 16);
}

inline uint16_t f16Of(float f) {
    // Values here are small normals, so truncating the mantissa is enough.
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t sign = (bits >> 16) & 0x8000;
    int32_t exp = int32_t((bits >> 23) & 0xff) - 127 + 15;
    if (exp <= 0)
        return uint16_t(sign);
    return uint16_t(sign | (uint32_t(exp) << 10) | ((bits >> 13) & 0x3ff));
}

// Scalars of `type` stored as raw bytes.
struct Scalars {
    std::vector<uint8_t> bytes;
    Scalars(ScalarType type, const std::vector<float>& values) {
        size_t size = type == ScalarType::F32 ? 4 : 2;
        bytes.resize(values.size() * size);
        for (size_t i = 0; i < values.size(); ++i) {
            if (type == ScalarType::F32) {
                std::memcpy(&bytes[i * 4], &values[i], 4);
            } else {
                uint16_t h = type == ScalarType::BF16 ? bf16Of(values[i]) : f16Of(values[i]);
                std::memcpy(&bytes[i * 2], &h, 2);
            }
        }
    }
};

inline std::vector<float> randomFloats(size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& f : v)
        f = dist(rng);
    return v;
}

// A random quantized matrix that owns its storage.
struct QuantizedFixture {
    std::vector<uint32_t> packed;
    Scalars scales, biases;
    QuantizedMatrix matrix;

    QuantizedFixture(int64_t rows, int64_t cols, int bits, int groupSize, ScalarType type, uint32_t seed)
        : scales(type, {}), biases(type, {}) {
        std::mt19937 rng(seed);
        packed.resize(size_t(rows * cols * bits / 32));
        for (auto& w : packed)
            w = uint32_t(rng());
        const size_t groups = size_t(rows * (cols / groupSize));
        scales = Scalars(type, randomFloats(groups, rng, 0.001f, 0.05f));
        biases = Scalars(type, randomFloats(groups, rng, -0.2f, 0.2f));
        matrix = {packed.data(), scales.bytes.data(), biases.bytes.data(), type, rows, cols, bits, groupSize};
    }
};

// Runs fn once for each SIMD target compiled in and supported here, naming it for messages.
inline void forEachTarget(const std::function<void(const std::string&)>& fn) {
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        fn(hwy::TargetName(target));
    }
    hwy::SetSupportedTargetsForTest(0);
}

} // namespace orvik::testing
