#pragma once

// Rotary position embeddings: a table of cos and sin per position and frequency, and the
// rotations of the layouts the architectures use.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvik {

// cos and sin of position x frequency for `n` positions from `start`, [n][dim / 2] each, times
// `amplitude`. Positions from `longFrom` on take `longFreqs` when given (longrope).
struct RopeTable {
    std::vector<float> cos, sin;
    size_t half;
    RopeTable(const std::vector<float>& freqs, int64_t start, int64_t n, double positionScale,
              const std::vector<float>* longFreqs = nullptr, double longFrom = 0, double amplitude = 1.0)
        : half(freqs.size()) {
        cos.resize(size_t(n) * half);
        sin.resize(size_t(n) * half);
        for (int64_t t = 0; t < n; ++t) {
            const auto& f = longFreqs && double(start + t) >= longFrom ? *longFreqs : freqs;
            for (size_t i = 0; i < half; ++i) {
                const double angle = double(start + t) * positionScale * double(f[i]);
                cos[size_t(t) * half + i] = float(amplitude * std::cos(angle));
                sin[size_t(t) * half + i] = float(amplitude * std::sin(angle));
            }
        }
    }
};

// Rotates the halves of the leading 2 * table.half channels of each head (the non-interleaved
// RoPE layout) of token t.
inline void rope(float* x, int64_t heads, int64_t headDim, const RopeTable& table, int64_t t) {
    const int64_t half = int64_t(table.half);
    const float* c = table.cos.data() + t * half;
    const float* s = table.sin.data() + t * half;
    for (int64_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        for (int64_t i = 0; i < half; ++i) {
            const float a = v[i], b = v[i + half];
            v[i] = a * c[i] - b * s[i];
            v[i + half] = b * c[i] + a * s[i];
        }
    }
}

// The same in the interleaved layout: channels (2i, 2i + 1) rotate together.
inline void ropeInterleaved(float* x, int64_t heads, int64_t headDim, const RopeTable& table, int64_t t) {
    const int64_t half = int64_t(table.half);
    const float* c = table.cos.data() + t * half;
    const float* s = table.sin.data() + t * half;
    for (int64_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        for (int64_t i = 0; i < half; ++i) {
            const float a = v[2 * i], b = v[2 * i + 1];
            v[2 * i] = a * c[i] - b * s[i];
            v[2 * i + 1] = b * c[i] + a * s[i];
        }
    }
}

// Lille's rotation: the first half's partners are the odd channels and the second half's the
// even ones, cos and sin of frequency i on channels i and half + i.
inline void ropePairedHalves(float* x, int64_t heads, int64_t headDim, const RopeTable& table, int64_t t) {
    const int64_t half = int64_t(table.half);
    const float* c = table.cos.data() + t * half;
    const float* s = table.sin.data() + t * half;
    float before[1024]; // heads are at most 1024 channels (see readCommon)
    for (int64_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        std::memcpy(before, v, size_t(2 * half) * sizeof(float));
        for (int64_t i = 0; i < half; ++i) {
            v[i] = before[i] * c[i] - before[2 * i + 1] * s[i];
            v[half + i] = before[half + i] * c[i] + before[2 * i] * s[i];
        }
    }
}

} // namespace orvik
