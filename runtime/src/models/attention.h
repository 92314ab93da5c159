#pragma once

// Attention of one query head over cached keys and values, SIMD-dispatched at run time.

#include <cstdint>

namespace orvik {

// out[headDim] = sum_j softmax_j(scale * q . k_j) v_j over `count` positions, where k_j and v_j
// start at keys + j * stride and values + j * stride. `scores` holds `count` floats of scratch.
void attendHead(const float* q, const float* keys, const float* values, int64_t count, int64_t stride,
                int64_t headDim, float scale, float* scores, float* out);

} // namespace orvik
