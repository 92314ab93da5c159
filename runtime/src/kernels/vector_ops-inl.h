// Small vector routines shared by the kernels, compiled once per SIMD target: include it after
// hwy/highway.h inside a file that uses foreach_target.h.

#if defined(ORVIK_KERNELS_VECTOR_OPS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVIK_KERNELS_VECTOR_OPS_INL_H_
#undef ORVIK_KERNELS_VECTOR_OPS_INL_H_
#else
#define ORVIK_KERNELS_VECTOR_OPS_INL_H_
#endif

#include <cstdint>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {

// The dot product of a[0..n) and b[0..n).
HWY_INLINE float Dot(const float* a, const float* b, int64_t n) {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::ScalableTag<float> df;
    const int64_t N = int64_t(hn::Lanes(df));
    auto s0 = hn::Zero(df), s1 = hn::Zero(df);
    int64_t i = 0;
    for (; i + 2 * N <= n; i += 2 * N) {
        s0 = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), s0);
        s1 = hn::MulAdd(hn::LoadU(df, a + i + N), hn::LoadU(df, b + i + N), s1);
    }
    for (; i + N <= n; i += N)
        s0 = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), s0);
    float s = hn::GetLane(hn::SumOfLanes(df, hn::Add(s0, s1)));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#endif
