#pragma once

// Attention of one query head over cached keys and values, SIMD-dispatched at run time.

#include <cstdint>

namespace orvik {

// out[headDim] = sum_j softmax_j(scale * q . k_j) v_j for the `count` positions from `first`.
// Keys are stored transposed: component d of position j at keysT[d * keyStride + j]. Values are
// rows: position j at values + j * headDim. `scores` holds `count` floats of scratch.
void attendHead(const float* q, const float* keysT, int64_t keyStride, const float* values, int64_t first,
                int64_t count, int64_t headDim, float scale, float* scores, float* out);

} // namespace orvik
