#pragma once

// Scaled dot-product attention of new query tokens over a key/value cache, causal, with grouped
// query heads and an optional sliding window.
//
// Layouts, all row-major floats:
//   q       [n][heads * headDim]      the n new tokens, at positions start .. start + n - 1
//   keys    [start + n][kvHeads * headDim]   every cached position, the new ones included
//   values  [start + n][kvHeads * headDim]
//   out     [n][heads * headDim]
// Query head h reads key/value head h / (heads / kvHeads). The token at position p attends to
// positions max(0, p - window + 1) .. p, or 0 .. p when window is 0.

#include <cstdint>

namespace orvik {

class ThreadPool;

struct AttentionParams {
    int64_t heads = 0;
    int64_t kvHeads = 0; // divides heads
    int64_t headDim = 0;
    float scale = 1.0f;  // applied to q . k before the softmax, usually 1 / sqrt(headDim)
    int64_t window = 0;  // 0: no window
};

void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start, const float* keys,
               const float* values, float* out, ThreadPool* pool);

namespace reference {
void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start, const float* keys,
               const float* values, float* out);
} // namespace reference

} // namespace orvik
