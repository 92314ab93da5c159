#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "models/attention.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "models/attention.h"

#include <algorithm>
#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void AttendHead(const float* q, const float* keysT, int64_t keyStride, const float* values, int64_t first,
                int64_t count, int64_t headDim, float scale, float* scores, float* out) {
    const hn::ScalableTag<float> df;
    const int64_t N = int64_t(hn::Lanes(df));
    // Scores of N positions at a time: broadcast q[d] against a row of the transposed keys.
    int64_t j = 0;
    for (; j + 2 * N <= count; j += 2 * N) {
        auto a = hn::Zero(df), b = hn::Zero(df);
        const float* k = keysT + first + j;
        for (int64_t d = 0; d < headDim; ++d) {
            const auto qd = hn::Set(df, q[d]);
            a = hn::MulAdd(qd, hn::LoadU(df, k + d * keyStride), a);
            b = hn::MulAdd(qd, hn::LoadU(df, k + d * keyStride + N), b);
        }
        hn::StoreU(a, df, scores + j);
        hn::StoreU(b, df, scores + j + N);
    }
    for (; j < count; ++j) {
        float dot = 0;
        for (int64_t d = 0; d < headDim; ++d)
            dot += q[d] * keysT[d * keyStride + first + j];
        scores[j] = dot;
    }
    float best = -INFINITY;
    for (j = 0; j < count; ++j)
        best = std::max(best, scores[j]);
    const float shift = best * scale;
    auto total = hn::Zero(df);
    const auto vScale = hn::Set(df, scale), vShift = hn::Set(df, shift);
    for (j = 0; j + N <= count; j += N) {
        const auto e = hn::CallExp(df, hn::Sub(hn::Mul(hn::LoadU(df, scores + j), vScale), vShift));
        hn::StoreU(e, df, scores + j);
        total = hn::Add(total, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, total));
    for (; j < count; ++j) {
        scores[j] = std::exp(scores[j] * scale - shift);
        sum += scores[j];
    }
    const auto inv = hn::Set(df, 1.0f / sum);
    const float* v0 = values + first * headDim;
    int64_t d = 0;
    // Four vectors of the output stay in registers across all positions.
    for (; d + 4 * N <= headDim; d += 4 * N) {
        auto o0 = hn::Zero(df), o1 = hn::Zero(df), o2 = hn::Zero(df), o3 = hn::Zero(df);
        for (j = 0; j < count; ++j) {
            const auto w = hn::Set(df, scores[j]);
            const float* v = v0 + j * headDim + d;
            o0 = hn::MulAdd(w, hn::LoadU(df, v), o0);
            o1 = hn::MulAdd(w, hn::LoadU(df, v + N), o1);
            o2 = hn::MulAdd(w, hn::LoadU(df, v + 2 * N), o2);
            o3 = hn::MulAdd(w, hn::LoadU(df, v + 3 * N), o3);
        }
        hn::StoreU(hn::Mul(o0, inv), df, out + d);
        hn::StoreU(hn::Mul(o1, inv), df, out + d + N);
        hn::StoreU(hn::Mul(o2, inv), df, out + d + 2 * N);
        hn::StoreU(hn::Mul(o3, inv), df, out + d + 3 * N);
    }
    for (; d + N <= headDim; d += N) {
        auto o = hn::Zero(df);
        for (j = 0; j < count; ++j)
            o = hn::MulAdd(hn::Set(df, scores[j]), hn::LoadU(df, v0 + j * headDim + d), o);
        hn::StoreU(hn::Mul(o, inv), df, out + d);
    }
    const float invSum = 1.0f / sum;
    for (; d < headDim; ++d) {
        float o = 0;
        for (j = 0; j < count; ++j)
            o += scores[j] * v0[j * headDim + d];
        out[d] = o * invSum;
    }
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(AttendHead);

void attendHead(const float* q, const float* keysT, int64_t keyStride, const float* values, int64_t first,
                int64_t count, int64_t headDim, float scale, float* scores, float* out) {
    HWY_DYNAMIC_DISPATCH(AttendHead)(q, keysT, keyStride, values, first, count, headDim, scale, scores, out);
}

} // namespace orvik
#endif // HWY_ONCE
