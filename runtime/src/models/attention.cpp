#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "models/attention.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "models/attention.h"

#include <algorithm>
#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void AttendHead(const float* q, const float* keys, const float* values, int64_t count, int64_t stride,
                int64_t headDim, float scale, float* scores, float* out) {
    const hn::ScalableTag<float> df;
    const int64_t N = int64_t(hn::Lanes(df));
    float best = -INFINITY;
    for (int64_t j = 0; j < count; ++j) {
        const float* k = keys + j * stride;
        auto s0 = hn::Zero(df), s1 = hn::Zero(df);
        int64_t d = 0;
        for (; d + 2 * N <= headDim; d += 2 * N) {
            s0 = hn::MulAdd(hn::LoadU(df, q + d), hn::LoadU(df, k + d), s0);
            s1 = hn::MulAdd(hn::LoadU(df, q + d + N), hn::LoadU(df, k + d + N), s1);
        }
        float dot = hn::GetLane(hn::SumOfLanes(df, hn::Add(s0, s1)));
        for (; d < headDim; ++d)
            dot += q[d] * k[d];
        scores[j] = dot * scale;
        best = std::max(best, scores[j]);
    }
    float sum = 0;
    for (int64_t j = 0; j < count; ++j) {
        scores[j] = std::exp(scores[j] - best);
        sum += scores[j];
    }
    const float inv = 1.0f / sum;
    int64_t d = 0;
    // Blocks of four vectors of the output stay in registers across all positions.
    for (; d + 4 * N <= headDim; d += 4 * N) {
        auto o0 = hn::Zero(df), o1 = hn::Zero(df), o2 = hn::Zero(df), o3 = hn::Zero(df);
        for (int64_t j = 0; j < count; ++j) {
            const auto w = hn::Set(df, scores[j]);
            const float* v = values + j * stride + d;
            o0 = hn::MulAdd(w, hn::LoadU(df, v), o0);
            o1 = hn::MulAdd(w, hn::LoadU(df, v + N), o1);
            o2 = hn::MulAdd(w, hn::LoadU(df, v + 2 * N), o2);
            o3 = hn::MulAdd(w, hn::LoadU(df, v + 3 * N), o3);
        }
        const auto s = hn::Set(df, inv);
        hn::StoreU(hn::Mul(o0, s), df, out + d);
        hn::StoreU(hn::Mul(o1, s), df, out + d + N);
        hn::StoreU(hn::Mul(o2, s), df, out + d + 2 * N);
        hn::StoreU(hn::Mul(o3, s), df, out + d + 3 * N);
    }
    for (; d + N <= headDim; d += N) {
        auto o = hn::Zero(df);
        for (int64_t j = 0; j < count; ++j)
            o = hn::MulAdd(hn::Set(df, scores[j]), hn::LoadU(df, values + j * stride + d), o);
        hn::StoreU(hn::Mul(o, hn::Set(df, inv)), df, out + d);
    }
    for (; d < headDim; ++d) {
        float o = 0;
        for (int64_t j = 0; j < count; ++j)
            o += scores[j] * values[j * stride + d];
        out[d] = o * inv;
    }
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(AttendHead);

void attendHead(const float* q, const float* keys, const float* values, int64_t count, int64_t stride,
                int64_t headDim, float scale, float* scores, float* out) {
    HWY_DYNAMIC_DISPATCH(AttendHead)(q, keys, values, count, stride, headDim, scale, scores, out);
}

} // namespace orvik
#endif // HWY_ONCE
