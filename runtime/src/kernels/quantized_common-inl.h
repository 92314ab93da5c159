// Per-target helpers shared by the quantized kernels: widths, planes, scales as floats and
// unpacking. Include it after hwy/highway.h inside a file that uses foreach_target.h.
//
// For 2, 4 and 8 bits a run of N bytes (N = float lanes) widened to 32-bit lanes holds 8 / bits
// "planes": plane j of lane i is the value at column (8 / bits) * i + j of that run. Kernels work
// on the planes directly and read the input vector in the same permuted order, so no value is
// moved across lanes. Other widths (3, 5, 6 bits) are unpacked group by group.

#if defined(ORVIK_KERNELS_QUANTIZED_COMMON_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVIK_KERNELS_QUANTIZED_COMMON_INL_H_
#undef ORVIK_KERNELS_QUANTIZED_COMMON_INL_H_
#else
#define ORVIK_KERNELS_QUANTIZED_COMMON_INL_H_
#endif

#include "kernels/quantized.h"

#include <cstdint>
#include <cstring>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU32 = hn::RebindToUnsigned<DF>;
using DI32 = hn::RebindToSigned<DF>;
using DU8 = hn::Rebind<uint8_t, DF>;
using DU16 = hn::Rebind<uint16_t, DF>;
using DF16 = hn::Rebind<hwy::float16_t, DF>;

// Columns per run of N packed bytes, or 0 when the width is not split into planes.
inline size_t PlaneRun(int bits) {
    const DF df;
    return (bits == 2 || bits == 4 || bits == 8) ? hn::Lanes(df) * size_t(8 / bits) : 0;
}

inline bool UsesPlanes(const QuantizedMatrix& w) {
    size_t run = PlaneRun(w.bits);
    return run && w.groupSize % int64_t(run) == 0;
}

// Lanes(d) scales or biases from `at` on, stored as kType, widened to floats.
template <ScalarType kType, class D> HWY_INLINE hn::Vec<D> LoadAsFloats(D d, const void* src, int64_t at) {
    if constexpr (kType == ScalarType::F32) {
        return hn::LoadU(d, static_cast<const float*>(src) + at);
    } else if constexpr (kType == ScalarType::BF16) {
        const hn::RebindToUnsigned<D> du;
        const hn::Rebind<uint16_t, D> d16;
        return hn::BitCast(
            d, hn::ShiftLeft<16>(hn::PromoteTo(du, hn::LoadU(d16, static_cast<const uint16_t*>(src) + at))));
    } else {
        const hn::Rebind<hwy::float16_t, D> d16;
        return hn::PromoteTo(d, hn::LoadU(d16, static_cast<const hwy::float16_t*>(src) + at));
    }
}

// Scales or biases of one row as floats.
inline void ToFloats(const void* src, ScalarType type, int64_t offset, int64_t count, float* out) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    int64_t i = 0;
    if (type == ScalarType::F32) {
        std::memcpy(out, static_cast<const uint8_t*>(src) + offset * 4, size_t(count) * sizeof(float));
        return;
    }
    if (type == ScalarType::BF16)
        for (; i + N <= count; i += N)
            hn::StoreU(LoadAsFloats<ScalarType::BF16>(df, src, offset + i), df, out + i);
    else
        for (; i + N <= count; i += N)
            hn::StoreU(LoadAsFloats<ScalarType::F16>(df, src, offset + i), df, out + i);
    for (; i < count; ++i)
        out[i] = toFloat(src, type, offset + i);
}

// Values [c0, c0 + count) of one packed row, count a multiple of 32, in natural order. Eight
// values fill exactly kBits bytes, so each run of eight is one 64-bit load and fixed shifts.
template <int kBits> inline void UnpackNaturalBits(const uint8_t* bytes, int64_t count, float* out) {
    constexpr uint64_t kMask = (1u << kBits) - 1u;
    int64_t e = 0;
    for (; e + 8 <= count && (e + 8) * kBits / 8 + (8 - kBits) <= count * kBits / 8; e += 8) {
        uint64_t v;
        std::memcpy(&v, bytes + e * kBits / 8, 8);
        for (int k = 0; k < 8; ++k)
            out[e + k] = float(uint32_t((v >> (k * kBits)) & kMask));
    }
    for (; e < count; e += 8) { // the last runs of a row: never read past its end
        uint64_t v = 0;
        std::memcpy(&v, bytes + e * kBits / 8, kBits);
        for (int k = 0; k < 8; ++k)
            out[e + k] = float(uint32_t((v >> (k * kBits)) & kMask));
    }
}

inline void UnpackNatural(const uint32_t* words, int bits, int64_t c0, int64_t count, float* out) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words) + c0 * bits / 8;
    switch (bits) {
    case 2:
        return UnpackNaturalBits<2>(bytes, count, out);
    case 3:
        return UnpackNaturalBits<3>(bytes, count, out);
    case 4:
        return UnpackNaturalBits<4>(bytes, count, out);
    case 5:
        return UnpackNaturalBits<5>(bytes, count, out);
    case 6:
        return UnpackNaturalBits<6>(bytes, count, out);
    default:
        return UnpackNaturalBits<8>(bytes, count, out);
    }
}

// The input vector reordered into the planes of `bits`.
inline void PermuteToPlanes(const float* x, int64_t cols, int bits, float* out) {
    const int64_t run = int64_t(PlaneRun(bits));
    const int64_t planes = 8 / bits;
    const int64_t N = run / planes;
    for (int64_t r = 0; r < cols; r += run)
        for (int64_t j = 0; j < planes; ++j)
            for (int64_t i = 0; i < N; ++i)
                out[r + j * N + i] = x[r + planes * i + j];
}

template <int kBits, int kPlane> HWY_INLINE hn::Vec<DF> Plane(hn::Vec<DU32> v) {
    const DF df;
    const DI32 di;
    const DU32 du;
    if constexpr (kBits == 8) {
        return hn::ConvertTo(df, hn::BitCast(di, v));
    } else {
        constexpr uint32_t kMask = (1u << kBits) - 1u;
        if constexpr (kPlane == 0)
            return hn::ConvertTo(df, hn::BitCast(di, hn::And(v, hn::Set(du, kMask))));
        else
            return hn::ConvertTo(
                df, hn::BitCast(di, hn::And(hn::ShiftRight<kPlane * kBits>(v), hn::Set(du, kMask))));
    }
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#endif
