// Matrix products over packed MLX-layout weights, compiled for every SIMD target Highway knows and
// dispatched at run time.
//
// For 2, 4 and 8 bits a run of N bytes (N = float lanes) widened to 32-bit lanes holds 8 / bits
// "planes": plane j of lane i is the value at column (8 / bits) * i + j of that run. Kernels work
// on the planes directly and read the input vector in the same permuted order, so no value is
// moved across lanes. Other widths (3, 5, 6 bits) are unpacked group by group.
//
// Products factor the affine form per group g: sum_c (s_g q_c + b_g) x_c = s_g sum_c q_c x_c +
// b_g sum_c x_c, so the inner loop is one fused multiply-add per weight.

// Dequantization must round exactly like the reference (a multiply, then an add); fused
// multiply-adds are written out where they are wanted.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quantized.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "kernels/vector_ops-inl.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/quantized.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#ifndef ORVIK_KERNELS_INT8_INPUT
#define ORVIK_KERNELS_INT8_INPUT
namespace orvik {
// Input rows rounded to 8 bits, in the column order of the integer kernels.
struct Int8Input {
    const int8_t* q = nullptr;      // [m][cols]
    const float* scales = nullptr;  // [m][lanes]: the block scale of each 4-byte lane of a packed row
    const float* sums = nullptr;    // [m][groups]: the exact input summed per group
    int64_t lanes = 0, groups = 0;
};
} // namespace orvik
#endif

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
size_t PlaneRun(int bits) {
    const DF df;
    return (bits == 2 || bits == 4 || bits == 8) ? hn::Lanes(df) * size_t(8 / bits) : 0;
}

bool UsesPlanes(const QuantizedMatrix& w) {
    size_t run = PlaneRun(w.bits);
    return run && w.groupSize % int64_t(run) == 0;
}

// Scales or biases of one row as floats.
void ToFloats(const void* src, ScalarType type, int64_t offset, int64_t count, float* out) {
    const DF df;
    const size_t N = hn::Lanes(df);
    int64_t i = 0;
    if (type == ScalarType::F32) {
        std::memcpy(out, static_cast<const float*>(src) + offset, size_t(count) * sizeof(float));
        return;
    }
    const uint16_t* p = static_cast<const uint16_t*>(src) + offset;
    if (type == ScalarType::BF16) {
        const DU32 du32;
        const DU16 du16;
        for (; i + int64_t(N) <= count; i += int64_t(N))
            hn::StoreU(hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, p + i)))), df, out + i);
    } else {
        const DF16 df16;
        for (; i + int64_t(N) <= count; i += int64_t(N))
            hn::StoreU(hn::PromoteTo(df, hn::LoadU(df16, reinterpret_cast<const hwy::float16_t*>(p + i))), df, out + i);
    }
    for (; i < count; ++i)
        out[i] = toFloat(src, type, offset + i);
}

// Values [c0, c0 + count) of one packed row, count a multiple of 32, in natural order. Eight
// values fill exactly kBits bytes, so each run of eight is one 64-bit load and fixed shifts.
template <int kBits>
void UnpackNaturalBits(const uint8_t* bytes, int64_t count, float* out) {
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

void UnpackNatural(const uint32_t* words, int bits, int64_t c0, int64_t count, float* out) {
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
void PermuteToPlanes(const float* x, int64_t cols, int bits, float* out) {
    const int64_t run = int64_t(PlaneRun(bits));
    const int64_t planes = 8 / bits;
    const int64_t N = run / planes;
    for (int64_t r = 0; r < cols; r += run)
        for (int64_t j = 0; j < planes; ++j)
            for (int64_t i = 0; i < N; ++i)
                out[r + j * N + i] = x[r + planes * i + j];
}

template <int kBits, int kPlane>
HWY_INLINE hn::Vec<DF> Plane(hn::Vec<DU32> v) {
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
            return hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<kPlane * kBits>(v), hn::Set(du, kMask))));
    }
}

// ---------------------------------------------------------------------------------------------
// Matrix-vector products

struct MatVecInput {
    const float* x;    // in the weights' column order
    const float* xsum; // per group, from the original vector
};

template <int kBits>
void MatVecPlanesRows(const QuantizedMatrix& w, const MatVecInput& in, int64_t r0, int64_t r1, float* y) {
    const DF df;
    const DU32 du32;
    const DU8 du8;
    const size_t N = hn::Lanes(df);
    constexpr int kPlanes = 8 / kBits;
    const int64_t groups = w.cols / w.groupSize;
    const int64_t rowBytes = w.cols * kBits / 8;
    const int64_t runsPerGroup = w.groupSize / int64_t(N * kPlanes);
    const int64_t runBytes = int64_t(N);
    thread_local std::vector<float> scales, biases; // no allocation per product
    scales.resize(size_t(groups * 4));
    biases.resize(size_t(groups * 4));

    int64_t r = r0;
    for (; r + 4 <= r1; r += 4) {
        ToFloats(w.scales, w.scaleType, r * groups, groups * 4, scales.data());
        ToFloats(w.biases, w.scaleType, r * groups, groups * 4, biases.data());
        const uint8_t* p0 = reinterpret_cast<const uint8_t*>(w.packed) + r * rowBytes;
        const uint8_t* p1 = p0 + rowBytes;
        const uint8_t* p2 = p1 + rowBytes;
        const uint8_t* p3 = p2 + rowBytes;
        auto f0 = hn::Zero(df), f1 = hn::Zero(df), f2 = hn::Zero(df), f3 = hn::Zero(df);
        const float* xg = in.x;
        for (int64_t g = 0; g < groups; ++g) {
            auto a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
            for (int64_t run = 0; run < runsPerGroup; ++run) {
                const auto v0 = hn::PromoteTo(du32, hn::LoadU(du8, p0));
                const auto v1 = hn::PromoteTo(du32, hn::LoadU(du8, p1));
                const auto v2 = hn::PromoteTo(du32, hn::LoadU(du8, p2));
                const auto v3 = hn::PromoteTo(du32, hn::LoadU(du8, p3));
                p0 += runBytes;
                p1 += runBytes;
                p2 += runBytes;
                p3 += runBytes;
#define ORVIK_PLANE(J)                                        \
    if constexpr (kPlanes > J) {                              \
        const auto xv = hn::LoadU(df, xg + J * N);            \
        a0 = hn::MulAdd(Plane<kBits, J>(v0), xv, a0);         \
        a1 = hn::MulAdd(Plane<kBits, J>(v1), xv, a1);         \
        a2 = hn::MulAdd(Plane<kBits, J>(v2), xv, a2);         \
        a3 = hn::MulAdd(Plane<kBits, J>(v3), xv, a3);         \
    }
                ORVIK_PLANE(0)
                ORVIK_PLANE(1)
                ORVIK_PLANE(2)
                ORVIK_PLANE(3)
#undef ORVIK_PLANE
                xg += N * kPlanes;
            }
            f0 = hn::MulAdd(a0, hn::Set(df, scales[size_t(g)]), f0);
            f1 = hn::MulAdd(a1, hn::Set(df, scales[size_t(groups + g)]), f1);
            f2 = hn::MulAdd(a2, hn::Set(df, scales[size_t(2 * groups + g)]), f2);
            f3 = hn::MulAdd(a3, hn::Set(df, scales[size_t(3 * groups + g)]), f3);
        }
        float b[4];
        for (int k = 0; k < 4; ++k)
            b[k] = Dot(biases.data() + k * groups, in.xsum, groups);
        y[r] = hn::GetLane(hn::SumOfLanes(df, f0)) + b[0];
        y[r + 1] = hn::GetLane(hn::SumOfLanes(df, f1)) + b[1];
        y[r + 2] = hn::GetLane(hn::SumOfLanes(df, f2)) + b[2];
        y[r + 3] = hn::GetLane(hn::SumOfLanes(df, f3)) + b[3];
    }
    for (; r < r1; ++r) {
        ToFloats(w.scales, w.scaleType, r * groups, groups, scales.data());
        ToFloats(w.biases, w.scaleType, r * groups, groups, biases.data());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(w.packed) + r * rowBytes;
        auto f = hn::Zero(df);
        const float* xg = in.x;
        float bias = 0;
        for (int64_t g = 0; g < groups; ++g) {
            auto a = hn::Zero(df);
            for (int64_t run = 0; run < runsPerGroup; ++run) {
                const auto v = hn::PromoteTo(du32, hn::LoadU(du8, p));
                p += runBytes;
                a = hn::MulAdd(Plane<kBits, 0>(v), hn::LoadU(df, xg), a);
                if constexpr (kPlanes > 1)
                    a = hn::MulAdd(Plane<kBits, 1>(v), hn::LoadU(df, xg + N), a);
                if constexpr (kPlanes > 2) {
                    a = hn::MulAdd(Plane<kBits, 2>(v), hn::LoadU(df, xg + 2 * N), a);
                    a = hn::MulAdd(Plane<kBits, 3>(v), hn::LoadU(df, xg + 3 * N), a);
                }
                xg += N * kPlanes;
            }
            f = hn::MulAdd(a, hn::Set(df, scales[size_t(g)]), f);
            bias += biases[size_t(g)] * in.xsum[g];
        }
        y[r] = hn::GetLane(hn::SumOfLanes(df, f)) + bias;
    }
}

void MatVecNaturalRows(const QuantizedMatrix& w, const MatVecInput& in, int64_t r0, int64_t r1, float* y) {
    const DF df;
    const size_t N = hn::Lanes(df);
    const int64_t groups = w.cols / w.groupSize;
    const int64_t rowWords = w.cols * w.bits / 32;
    thread_local std::vector<float> q, scales, biases;
    q.resize(size_t(w.cols));
    scales.resize(size_t(groups));
    biases.resize(size_t(groups));
    for (int64_t r = r0; r < r1; ++r) {
        ToFloats(w.scales, w.scaleType, r * groups, groups, scales.data());
        ToFloats(w.biases, w.scaleType, r * groups, groups, biases.data());
        UnpackNatural(w.packed + r * rowWords, w.bits, 0, w.cols, q.data());
        auto f = hn::Zero(df);
        for (int64_t g = 0; g < groups; ++g) {
            const float* qg = q.data() + g * w.groupSize;
            const float* xg = in.x + g * w.groupSize;
            auto a = hn::Zero(df);
            for (int64_t i = 0; i < w.groupSize; i += int64_t(N))
                a = hn::MulAdd(hn::LoadU(df, qg + i), hn::LoadU(df, xg + i), a);
            f = hn::MulAdd(a, hn::Set(df, scales[size_t(g)]), f);
        }
        y[r] = hn::GetLane(hn::SumOfLanes(df, f)) + Dot(biases.data(), in.xsum, groups);
    }
}

void QuantizedMatVecRows(const QuantizedMatrix& w, const float* x, const float* xsum, int64_t r0, int64_t r1,
                         float* y) {
    const MatVecInput in{x, xsum};
    if (!UsesPlanes(w))
        return MatVecNaturalRows(w, in, r0, r1, y);
    switch (w.bits) {
    case 2:
        return MatVecPlanesRows<2>(w, in, r0, r1, y);
    case 4:
        return MatVecPlanesRows<4>(w, in, r0, r1, y);
    default:
        return MatVecPlanesRows<8>(w, in, r0, r1, y);
    }
}

// Writes the input in the column order the kernels read for `w`.
void QuantizedPrepareInput(const QuantizedMatrix& w, const float* x, float* out) {
    if (UsesPlanes(w))
        PermuteToPlanes(x, w.cols, w.bits, out);
    else
        std::memcpy(out, x, size_t(w.cols) * sizeof(float));
}

// ---------------------------------------------------------------------------------------------
// Integer products over input rounded to 8 bits
//
// A packed row is read in runs of 64 bytes (the last one may hold 32). Taken as 32-bit lanes, a
// run's lane L covers columns [4L * 8 / bits, (4L + 4) * 8 / bits) of the run in every plane, so
// the input, stored plane after plane per run, multiplies it lane by lane: four unsigned weight
// bytes with four signed input bytes into one 32-bit sum. Each lane lies in one input block and
// one group, so a lane's sum times (group scale * block scale) is accumulated in float.

#undef ORVIK_INT8_KERNELS
#if HWY_HAVE_SCALABLE || HWY_TARGET == HWY_SCALAR
#define ORVIK_INT8_KERNELS 0 // lanes of four bytes need fixed vectors of at least 16 bytes
#else
#define ORVIK_INT8_KERNELS 1
#endif

bool Int8Available() { return ORVIK_INT8_KERNELS; }

#if ORVIK_INT8_KERNELS

using DQ = hn::CappedTag<float, 16>; // a 64-byte run at most
using DQH = hn::CappedTag<float, 8>; // a 32-byte run at most

// acc + the sum of the four products w * x in each 32-bit lane, in 16-bit products: |255 * -128|
// fits, so nothing saturates.
template <class VI32, class VU8, class VI8>
HWY_INLINE VI32 Dot4Widened(VI32 acc, VU8 w, VI8 x) {
    const hn::DFromV<VI32> di;
    const hn::Repartition<int16_t, decltype(di)> d16;
    const hn::Repartition<uint16_t, decltype(di)> du16;
    const auto x16 = hn::BitCast(d16, x);
    const auto wEven = hn::BitCast(d16, hn::And(hn::BitCast(du16, w), hn::Set(du16, 0xFF)));
    const auto wOdd = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, w)));
    const auto even = hn::BitCast(di, hn::Mul(wEven, hn::ShiftRight<8>(hn::ShiftLeft<8>(x16))));
    const auto odd = hn::BitCast(di, hn::Mul(wOdd, hn::ShiftRight<8>(x16)));
    const auto low = hn::Add(hn::ShiftRight<16>(hn::ShiftLeft<16>(even)), hn::ShiftRight<16>(hn::ShiftLeft<16>(odd)));
    const auto high = hn::Add(hn::ShiftRight<16>(even), hn::ShiftRight<16>(odd));
    return hn::Add(acc, hn::Add(low, high));
}

#if HWY_TARGET == HWY_AVX3_DL
// This Highway's AVX3_DL target does not enable the AVX-512 form of VNNI, though every CPU it
// runs on has it: GCC enables it for the kernels; for clang, which does not combine the two
// target attributes, the instruction is written out.
#if defined(__clang__)
template <int kBits>
HWY_INLINE hn::Vec512<int32_t> Dot4(hn::Vec512<int32_t> acc, hn::Vec512<uint8_t> w, hn::Vec512<int8_t> x) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc.raw) : "v"(w.raw), "v"(x.raw));
    return acc;
}
template <int kBits>
HWY_INLINE hn::Vec256<int32_t> Dot4(hn::Vec256<int32_t> acc, hn::Vec256<uint8_t> w, hn::Vec256<int8_t> x) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc.raw) : "v"(w.raw), "v"(x.raw));
    return acc;
}
#else
#pragma GCC push_options
#pragma GCC target("avx512vnni")
template <int kBits>
HWY_INLINE hn::Vec512<int32_t> Dot4(hn::Vec512<int32_t> acc, hn::Vec512<uint8_t> w, hn::Vec512<int8_t> x) {
    return hn::Vec512<int32_t>{_mm512_dpbusd_epi32(acc.raw, w.raw, x.raw)};
}
template <int kBits>
HWY_INLINE hn::Vec256<int32_t> Dot4(hn::Vec256<int32_t> acc, hn::Vec256<uint8_t> w, hn::Vec256<int8_t> x) {
    return hn::Vec256<int32_t>{_mm256_dpbusd_epi32(acc.raw, w.raw, x.raw)};
}
#endif
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// pmaddubsw adds pairs of u8 x i8 products into saturating 16 bits, exact for weights below 16;
// 8-bit weights go as their two nibbles.
#define ORVIK_DOT4_PAIRS(VEC, PREFIX, AND)                                                            \
    template <int kBits>                                                                              \
    HWY_INLINE hn::VEC<int32_t> Dot4(hn::VEC<int32_t> acc, hn::VEC<uint8_t> w, hn::VEC<int8_t> x) {   \
        const auto one = PREFIX##_set1_epi16(1);                                                      \
        if constexpr (kBits == 8) {                                                                   \
            const auto mask = PREFIX##_set1_epi8(0x0F);                                               \
            const auto low = PREFIX##_maddubs_epi16(AND(w.raw, mask), x.raw);                         \
            const auto high = PREFIX##_maddubs_epi16(AND(PREFIX##_srli_epi16(w.raw, 4), mask), x.raw); \
            const auto sum = PREFIX##_add_epi32(PREFIX##_madd_epi16(low, one),                        \
                                                PREFIX##_madd_epi16(high, PREFIX##_set1_epi16(16)));  \
            return hn::VEC<int32_t>{PREFIX##_add_epi32(acc.raw, sum)};                                \
        } else {                                                                                      \
            const auto pairs = PREFIX##_maddubs_epi16(w.raw, x.raw);                                  \
            return hn::VEC<int32_t>{PREFIX##_add_epi32(acc.raw, PREFIX##_madd_epi16(pairs, one))};    \
        }                                                                                             \
    }
ORVIK_DOT4_PAIRS(Vec128, _mm, _mm_and_si128)
#if HWY_TARGET <= HWY_AVX2
ORVIK_DOT4_PAIRS(Vec256, _mm256, _mm256_and_si256)
#endif
#if HWY_TARGET <= HWY_AVX3
ORVIK_DOT4_PAIRS(Vec512, _mm512, _mm512_and_si512)
#endif
#undef ORVIK_DOT4_PAIRS
#else
template <int kBits, class VI32, class VU8, class VI8>
HWY_INLINE VI32 Dot4(VI32 acc, VU8 w, VI8 x) {
    return Dot4Widened(acc, w, x);
}
#endif

// Plane kPlane of packed bytes, one value per byte.
template <int kBits, int kPlane, class VU8>
HWY_INLINE VU8 PlaneBytes(VU8 v) {
    if constexpr (kBits == 8) {
        return v;
    } else {
        const hn::DFromV<VU8> d8;
        const hn::Repartition<uint16_t, decltype(d8)> d16;
        const auto mask = hn::Set(d8, uint8_t((1u << kBits) - 1u));
        if constexpr (kPlane == 0)
            return hn::And(v, mask);
        else
            return hn::And(hn::BitCast(d8, hn::ShiftRight<kPlane * kBits>(hn::BitCast(d16, v))), mask);
    }
}

// One input row rounded for the integer kernels (see Int8Input); the rounding is
// quantizeActivationBlock's, done in vectors. Each vector of one plane holds columns of one block.
template <int kBits>
void Int8QuantizeRowBits(const float* x, int64_t cols, int64_t groupSize, int8_t* q, float* laneScales,
                         float* sums) {
    constexpr int64_t kPlanes = 8 / kBits;
    const hn::CappedTag<float, 32 / kPlanes> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::Rebind<int8_t, decltype(d)> d8;
    const int64_t N = int64_t(hn::Lanes(d));
    const int64_t blocks = cols / kActivationBlock, rowBytes = cols * kBits / 8;
    thread_local std::vector<float> inverse, scale;
    inverse.resize(size_t(blocks));
    scale.resize(size_t(blocks));
    for (int64_t b = 0; b < blocks; ++b) {
        auto m = hn::Zero(d);
        for (int64_t i = 0; i < kActivationBlock; i += N)
            m = hn::Max(m, hn::Abs(hn::LoadU(d, x + b * kActivationBlock + i)));
        const float amax = hn::GetLane(hn::MaxOfLanes(d, m));
        inverse[size_t(b)] = amax == 0 ? 0.0f : 127.0f / amax;
        scale[size_t(b)] = amax / 127.0f;
    }
    const auto magic = hn::Set(d, 12582912.0f), lo = hn::Set(d, -127.0f), hi = hn::Set(d, 127.0f);
    auto put = [&](hn::Vec<decltype(d)> v, int64_t column, int8_t* out) {
        const auto inv = hn::Set(d, inverse[size_t(column / kActivationBlock)]);
        const auto r = hn::Min(hn::Max(hn::Sub(hn::Add(hn::Mul(v, inv), magic), magic), lo), hi);
        hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, r)), d8, out);
    };
    for (int64_t run = 0; run < rowBytes; run += 64) {
        const int64_t bytes = std::min<int64_t>(64, rowBytes - run), c0 = run * kPlanes;
        int8_t* out = q + c0;
        for (int64_t i = 0; i < bytes; i += N) {
            const float* xi = x + c0 + kPlanes * i;
            if constexpr (kPlanes == 1) {
                put(hn::LoadU(d, xi), c0 + i, out + i);
            } else if constexpr (kPlanes == 2) {
                const auto v0 = hn::LoadU(d, xi), v1 = hn::LoadU(d, xi + N);
                put(hn::ConcatEven(d, v1, v0), c0 + 2 * i, out + i);
                put(hn::ConcatOdd(d, v1, v0), c0 + 2 * i, out + bytes + i);
            } else {
                const auto v0 = hn::LoadU(d, xi), v1 = hn::LoadU(d, xi + N);
                const auto v2 = hn::LoadU(d, xi + 2 * N), v3 = hn::LoadU(d, xi + 3 * N);
                const auto a = hn::ConcatEven(d, v1, v0), b = hn::ConcatEven(d, v3, v2);
                const auto c = hn::ConcatOdd(d, v1, v0), e = hn::ConcatOdd(d, v3, v2);
                put(hn::ConcatEven(d, b, a), c0 + 4 * i, out + i);
                put(hn::ConcatEven(d, e, c), c0 + 4 * i, out + bytes + i);
                put(hn::ConcatOdd(d, b, a), c0 + 4 * i, out + 2 * bytes + i);
                put(hn::ConcatOdd(d, e, c), c0 + 4 * i, out + 3 * bytes + i);
            }
        }
    }
    for (int64_t l = 0; l < rowBytes / 4; ++l)
        laneScales[l] = scale[size_t(l * 4 * kPlanes / kActivationBlock)];
    for (int64_t g = 0; g < cols / groupSize; ++g) {
        auto s = hn::Zero(d);
        for (int64_t i = 0; i < groupSize; i += N)
            s = hn::Add(s, hn::LoadU(d, x + g * groupSize + i));
        sums[g] = hn::GetLane(hn::SumOfLanes(d, s));
    }
}

// Rows and tokens of one register block.
template <int R, int T>
struct Int8Block {
    const uint8_t* w[R];  // packed rows
    const float* ws[R];   // their group scales as floats, padded by 16
    const int8_t* xq[T];  // input rows in kernel order
    const float* xs[T];   // their lane scales
    const float* wb[R];   // the rows' group biases as floats, padded with zeros
    const float* xsum[T]; // the inputs' group sums, padded with zeros
    int64_t paddedGroups = 0;
    int64_t ahead = 0;    // with one token: bytes past the rows to fetch into cache meanwhile
    float out[R][T] = {};
};

// Adds the products over bytes [b0, b1) of the rows, in vectors of tag d; runBytes is the size of
// the runs they lie in (64, or 32 for a short last run).
// With `bias`, the accumulators start from the bias term sum_g b_g * sum_{c in g} x_c, so one
// reduction at the end covers both.
template <int kBits, int R, int T, class D>
HWY_INLINE void Int8Run(D d, Int8Block<R, T>& k, int64_t b0, int64_t b1, int64_t runBytes, int64_t groupSize,
                        bool bias) {
    constexpr int64_t kPlanes = 8 / kBits;
    constexpr int64_t kLaneCols = 4 * kPlanes;
    const hn::RebindToSigned<D> di;
    const hn::Repartition<uint8_t, D> du8;
    const hn::Repartition<int8_t, D> di8;
    const int64_t N = int64_t(hn::Lanes(d));
    // Lanes of one vector in more than one group take their scales through a table.
    const bool spans = N * kLaneCols > groupSize;
    const int groupShift = groupSize == 32 ? 5 : groupSize == 64 ? 6 : 7; // no division per vector
    int32_t table[16] = {};
    for (int64_t l = 0; l < N && spans; ++l)
        table[l] = int32_t((l * kLaneCols) >> groupShift);
    const auto idx = hn::SetTableIndices(d, table);
    hn::Vec<D> acc[R][T];
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t) {
            acc[r][t] = hn::Zero(d);
            for (int64_t g = 0; bias && g < k.paddedGroups; g += N)
                acc[r][t] = hn::MulAdd(hn::LoadU(d, k.wb[r] + g), hn::LoadU(d, k.xsum[t] + g), acc[r][t]);
        }
    for (int64_t b = b0; b < b1; b += 4 * N) {
        const int64_t runStart = b / 64 * 64;
        const int64_t xOffset = runStart * kPlanes + (b - runStart);
        const int64_t g0 = (b * kPlanes) >> groupShift;
        hn::Vec<D> xs[T];
        for (int t = 0; t < T; ++t)
            xs[t] = hn::LoadU(d, k.xs[t] + b / 4);
        for (int r = 0; r < R; ++r) {
            if constexpr (T == 1)
                if (k.ahead)
                    hwy::Prefetch(k.w[r] + b + k.ahead);
            const auto v = hn::LoadU(du8, k.w[r] + b);
            const auto s = spans ? hn::TableLookupLanes(hn::LoadU(d, k.ws[r] + g0), idx) : hn::Set(d, k.ws[r][g0]);
            const auto p0 = PlaneBytes<kBits, 0>(v);
            const auto p1 = PlaneBytes<kBits, 1>(v);
            const auto p2 = PlaneBytes<kBits, 2>(v);
            const auto p3 = PlaneBytes<kBits, 3>(v);
            for (int t = 0; t < T; ++t) {
                const int8_t* x = k.xq[t] + xOffset;
                auto sum = Dot4<kBits>(hn::Zero(di), p0, hn::LoadU(di8, x));
                if constexpr (kPlanes > 1)
                    sum = Dot4<kBits>(sum, p1, hn::LoadU(di8, x + runBytes));
                if constexpr (kPlanes > 2) {
                    sum = Dot4<kBits>(sum, p2, hn::LoadU(di8, x + 2 * runBytes));
                    sum = Dot4<kBits>(sum, p3, hn::LoadU(di8, x + 3 * runBytes));
                }
                acc[r][t] = hn::MulAdd(hn::ConvertTo(d, sum), hn::Mul(s, xs[t]), acc[r][t]);
            }
        }
    }
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < T; ++t)
            k.out[r][t] += hn::GetLane(hn::SumOfLanes(d, acc[r][t]));
}

template <int kBits, int R, int T>
HWY_INLINE void Int8Tile(Int8Block<R, T>& k, int64_t rowBytes, int64_t groupSize) {
    const int64_t full = rowBytes / 64 * 64;
    Int8Run<kBits, R, T>(DQ(), k, 0, full, 64, groupSize, true);
    if (full < rowBytes)
        Int8Run<kBits, R, T>(DQH(), k, full, rowBytes, 32, groupSize, false);
}

// y[t * yStride + r] for tokens [t0, t1) and rows [r0, r1): blocks of four rows by four tokens.
template <int kBits>
void Int8ProductBits(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0, int64_t r1,
                     float* y, int64_t yStride) {
    const int64_t rowBytes = w.cols * kBits / 8, groups = w.cols / w.groupSize, stride = groups + 16;
    thread_local std::vector<float> scales, biases;
    scales.assign(size_t(4 * stride), 0.0f);
    biases.assign(size_t(4 * stride), 0.0f);
    const auto* packed = reinterpret_cast<const uint8_t*>(w.packed);
    auto put = [&](int64_t r, int64_t t, float sum) { y[t * yStride + r] = sum; };
    auto tokens = [&](auto& k, int64_t t) {
        for (int j = 0; j < int(std::size(k.xq)); ++j) {
            k.xq[j] = in.q + (t + j) * w.cols;
            k.xs[j] = in.scales + (t + j) * in.lanes;
            k.xsum[j] = in.sums + (t + j) * in.groups;
        }
        for (int i = 0; i < int(std::size(k.wb)); ++i)
            k.wb[i] = biases.data() + (k.ws[i] - scales.data()); // the slot of its scales
        k.paddedGroups = in.groups;
    };
    const int64_t scaleBytes = w.scaleType == ScalarType::F32 ? 4 : 2;
    for (int64_t r = r0; r < r1; r += 4) {
        const int64_t rows = std::min<int64_t>(4, r1 - r);
        if (t0 + 1 == t1 && r + 8 <= r1) // the next rows' scales, as their weights below
            for (int64_t b = 0; b < 4 * groups * scaleBytes; b += 64) {
                hwy::Prefetch(static_cast<const uint8_t*>(w.scales) + (r + 4) * groups * scaleBytes + b);
                hwy::Prefetch(static_cast<const uint8_t*>(w.biases) + (r + 4) * groups * scaleBytes + b);
            }
        for (int64_t i = 0; i < rows; ++i) {
            ToFloats(w.scales, w.scaleType, (r + i) * groups, groups, scales.data() + i * stride);
            ToFloats(w.biases, w.scaleType, (r + i) * groups, groups, biases.data() + i * stride);
        }
        if (rows == 4) {
            int64_t t = t0;
            for (; t + 4 <= t1; t += 4) {
                Int8Block<4, 4> k;
                for (int i = 0; i < 4; ++i)
                    k.w[i] = packed + (r + i) * rowBytes, k.ws[i] = scales.data() + i * stride;
                tokens(k, t);
                Int8Tile<kBits>(k, rowBytes, w.groupSize);
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        put(r + i, t + j, k.out[i][j]);
            }
            for (; t < t1; ++t) {
                Int8Block<4, 1> k;
                for (int i = 0; i < 4; ++i)
                    k.w[i] = packed + (r + i) * rowBytes, k.ws[i] = scales.data() + i * stride;
                // A single input streams the weights once: fetch the next rows while these run.
                k.ahead = t0 + 1 == t1 && r + 8 <= r1 ? 4 * rowBytes : 0;
                tokens(k, t);
                Int8Tile<kBits>(k, rowBytes, w.groupSize);
                for (int i = 0; i < 4; ++i)
                    put(r + i, t, k.out[i][0]);
            }
            continue;
        }
        for (int i = 0; i < rows; ++i) {
            int64_t t = t0;
            for (; t + 4 <= t1; t += 4) {
                Int8Block<1, 4> k;
                k.w[0] = packed + (r + i) * rowBytes, k.ws[0] = scales.data() + i * stride;
                tokens(k, t);
                Int8Tile<kBits>(k, rowBytes, w.groupSize);
                for (int j = 0; j < 4; ++j)
                    put(r + i, t + j, k.out[0][j]);
            }
            for (; t < t1; ++t) {
                Int8Block<1, 1> k;
                k.w[0] = packed + (r + i) * rowBytes, k.ws[0] = scales.data() + i * stride;
                tokens(k, t);
                Int8Tile<kBits>(k, rowBytes, w.groupSize);
                put(r + i, t, k.out[0][0]);
            }
        }
    }
}

#if HWY_TARGET == HWY_AVX3_DL && !defined(__clang__)
#pragma GCC pop_options
#endif
#endif // ORVIK_INT8_KERNELS

void Int8QuantizeRow(const QuantizedMatrix& w, const float* x, int8_t* q, float* laneScales, float* sums) {
#if ORVIK_INT8_KERNELS
    switch (w.bits) {
    case 2:
        return Int8QuantizeRowBits<2>(x, w.cols, w.groupSize, q, laneScales, sums);
    case 4:
        return Int8QuantizeRowBits<4>(x, w.cols, w.groupSize, q, laneScales, sums);
    default:
        return Int8QuantizeRowBits<8>(x, w.cols, w.groupSize, q, laneScales, sums);
    }
#else
    (void)w, (void)x, (void)q, (void)laneScales, (void)sums;
#endif
}

void Int8Product(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0, int64_t r1,
                 float* y, int64_t yStride) {
#if ORVIK_INT8_KERNELS
    switch (w.bits) {
    case 2:
        return Int8ProductBits<2>(w, in, t0, t1, r0, r1, y, yStride);
    case 4:
        return Int8ProductBits<4>(w, in, t0, t1, r0, r1, y, yStride);
    default:
        return Int8ProductBits<8>(w, in, t0, t1, r0, r1, y, yStride);
    }
#else
    (void)w, (void)in, (void)t0, (void)t1, (void)r0, (void)r1, (void)y, (void)yStride;
#endif
}

// ---------------------------------------------------------------------------------------------
// Dequantization

// Columns [c0, c1) of one row dequantized into the kernels' column order (see
// QuantizedPrepareInput); c0 and c1 are multiples of the group size.
template <int kBits>
void DequantizePlanes(const QuantizedMatrix& w, int64_t row, int64_t c0, int64_t c1, const float* scales,
                      const float* biases, float* out) {
    const DF df;
    const DU32 du32;
    const DU8 du8;
    const size_t N = hn::Lanes(df);
    constexpr int kPlanes = 8 / kBits;
    const int64_t runsPerGroup = w.groupSize / int64_t(N * kPlanes);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(w.packed) + row * (w.cols * kBits / 8) + c0 * kBits / 8;
    for (int64_t g = c0 / w.groupSize; g < c1 / w.groupSize; ++g) {
        const auto s = hn::Set(df, scales[g]);
        const auto b = hn::Set(df, biases[g]);
        for (int64_t run = 0; run < runsPerGroup; ++run, p += N) {
            const auto v = hn::PromoteTo(du32, hn::LoadU(du8, p));
            hn::StoreU(hn::Add(hn::Mul(Plane<kBits, 0>(v), s), b), df, out);
            if constexpr (kPlanes > 1)
                hn::StoreU(hn::Add(hn::Mul(Plane<kBits, 1>(v), s), b), df, out + N);
            if constexpr (kPlanes > 2) {
                hn::StoreU(hn::Add(hn::Mul(Plane<kBits, 2>(v), s), b), df, out + 2 * N);
                hn::StoreU(hn::Add(hn::Mul(Plane<kBits, 3>(v), s), b), df, out + 3 * N);
            }
            out += N * kPlanes;
        }
    }
}

void DequantizeNatural(const QuantizedMatrix& w, int64_t row, int64_t c0, int64_t c1, const float* scales,
                       const float* biases, float* out) {
    const DF df;
    const size_t N = hn::Lanes(df);
    UnpackNatural(w.packed + row * (w.cols * w.bits / 32), w.bits, c0, c1 - c0, out);
    for (int64_t g = c0 / w.groupSize; g < c1 / w.groupSize; ++g) {
        // Multiply, then add, as two roundings: the same result as the reference.
        const auto s = hn::Set(df, scales[g]);
        const auto b = hn::Set(df, biases[g]);
        float* o = out + (g * w.groupSize - c0);
        for (int64_t i = 0; i < w.groupSize; i += int64_t(N))
            hn::StoreU(hn::Add(hn::Mul(hn::LoadU(df, o + i), s), b), df, o + i);
    }
}

void QuantizedDequantizeRowImpl(const QuantizedMatrix& w, int64_t row, float* out) {
    const int64_t groups = w.cols / w.groupSize;
    std::vector<float> scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
    ToFloats(w.scales, w.scaleType, row * groups, groups, scales.data());
    ToFloats(w.biases, w.scaleType, row * groups, groups, biases.data());
    DequantizeNatural(w, row, 0, w.cols, scales.data(), biases.data(), out);
}

// Columns [c0, c1) of rows [r0, r0 + rows) into `tile`, each row `c1 - c0` floats in kernel order.
void QuantizedDequantizeTile(const QuantizedMatrix& w, int64_t r0, int64_t rows, int64_t c0, int64_t c1, float* tile) {
    const int64_t groups = w.cols / w.groupSize;
    std::vector<float> scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
    for (int64_t r = r0; r < r0 + rows; ++r, tile += c1 - c0) {
        ToFloats(w.scales, w.scaleType, r * groups, groups, scales.data());
        ToFloats(w.biases, w.scaleType, r * groups, groups, biases.data());
        if (!UsesPlanes(w))
            DequantizeNatural(w, r, c0, c1, scales.data(), biases.data(), tile);
        else if (w.bits == 2)
            DequantizePlanes<2>(w, r, c0, c1, scales.data(), biases.data(), tile);
        else if (w.bits == 4)
            DequantizePlanes<4>(w, r, c0, c1, scales.data(), biases.data(), tile);
        else
            DequantizePlanes<8>(w, r, c0, c1, scales.data(), biases.data(), tile);
    }
}

// ---------------------------------------------------------------------------------------------
// Dense rows

void DenseRowImpl(const DenseMatrix& w, int64_t row, float* out) { ToFloats(w.data, w.type, row * w.cols, w.cols, out); }

void DenseRowRange(const DenseMatrix& w, int64_t row, int64_t c0, int64_t count, float* out) {
    ToFloats(w.data, w.type, row * w.cols + c0, count, out);
}

// Converts `count` values from `src` into floats and dots them with x, without a temporary.
float DenseDot(const DenseMatrix& w, int64_t row, const float* x) {
    const DF df;
    const size_t N = hn::Lanes(df);
    const int64_t n = w.cols;
    int64_t i = 0;
    auto s0 = hn::Zero(df), s1 = hn::Zero(df);
    float tail = 0;
    if (w.type == ScalarType::F32) {
        return Dot(static_cast<const float*>(w.data) + row * n, x, n);
    } else if (w.type == ScalarType::BF16) {
        const DU32 du32;
        const DU16 du16;
        const uint16_t* p = static_cast<const uint16_t*>(w.data) + row * n;
        for (; i + 2 * int64_t(N) <= n; i += 2 * int64_t(N)) {
            s0 = hn::MulAdd(hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, p + i)))),
                            hn::LoadU(df, x + i), s0);
            s1 = hn::MulAdd(hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, p + i + N)))),
                            hn::LoadU(df, x + i + N), s1);
        }
    } else {
        const DF16 df16;
        const auto* p = reinterpret_cast<const hwy::float16_t*>(static_cast<const uint16_t*>(w.data) + row * n);
        for (; i + 2 * int64_t(N) <= n; i += 2 * int64_t(N)) {
            s0 = hn::MulAdd(hn::PromoteTo(df, hn::LoadU(df16, p + i)), hn::LoadU(df, x + i), s0);
            s1 = hn::MulAdd(hn::PromoteTo(df, hn::LoadU(df16, p + i + N)), hn::LoadU(df, x + i + N), s1);
        }
    }
    for (; i < n; ++i)
        tail += toFloat(w.data, w.type, row * n + i) * x[i];
    return hn::GetLane(hn::SumOfLanes(df, hn::Add(s0, s1))) + tail;
}

void DenseMatVecRows(const DenseMatrix& w, const float* x, int64_t r0, int64_t r1, float* y) {
    for (int64_t r = r0; r < r1; ++r)
        y[r] = DenseDot(w, r, x);
}

// ---------------------------------------------------------------------------------------------
// Matrix-matrix products over a tile of rows already in floats

// y[t][rowOffset + r] (+)= dot(tile[r], x[t]) for r < rows, t < m. Tile rows hold k floats, x rows
// are xStride apart and k, a multiple of the lane count, of them are read. Token groups go
// outside so four input rows stay in the first-level cache while the tile streams past.
void TileProduct(const float* tile, int64_t rows, const float* x, int64_t xStride, int64_t m, int64_t k, float* y,
                 int64_t yStride, int64_t rowOffset, bool accumulate) {
    const DF df;
    const size_t N = hn::Lanes(df);
    auto put = [&](int64_t t, int64_t r, float v) {
        float& out = y[t * yStride + rowOffset + r];
        out = accumulate ? out + v : v;
    };
#define ORVIK_SUM(v) hn::GetLane(hn::SumOfLanes(df, v))
    int64_t t = 0;
    for (; t + 4 <= m; t += 4) {
        const float* x0 = x + t * xStride;
        const float* x1 = x0 + xStride;
        const float* x2 = x1 + xStride;
        const float* x3 = x2 + xStride;
        int64_t r = 0;
        for (; r + 4 <= rows; r += 4) {
            const float* w0 = tile + r * k;
            const float* w1 = w0 + k;
            const float* w2 = w1 + k;
            const float* w3 = w2 + k;
            auto c00 = hn::Zero(df), c01 = hn::Zero(df), c02 = hn::Zero(df), c03 = hn::Zero(df);
            auto c10 = hn::Zero(df), c11 = hn::Zero(df), c12 = hn::Zero(df), c13 = hn::Zero(df);
            auto c20 = hn::Zero(df), c21 = hn::Zero(df), c22 = hn::Zero(df), c23 = hn::Zero(df);
            auto c30 = hn::Zero(df), c31 = hn::Zero(df), c32 = hn::Zero(df), c33 = hn::Zero(df);
            for (int64_t i = 0; i < k; i += int64_t(N)) {
                const auto a0 = hn::LoadU(df, w0 + i), a1 = hn::LoadU(df, w1 + i);
                const auto a2 = hn::LoadU(df, w2 + i), a3 = hn::LoadU(df, w3 + i);
                auto b = hn::LoadU(df, x0 + i);
                c00 = hn::MulAdd(a0, b, c00), c10 = hn::MulAdd(a1, b, c10);
                c20 = hn::MulAdd(a2, b, c20), c30 = hn::MulAdd(a3, b, c30);
                b = hn::LoadU(df, x1 + i);
                c01 = hn::MulAdd(a0, b, c01), c11 = hn::MulAdd(a1, b, c11);
                c21 = hn::MulAdd(a2, b, c21), c31 = hn::MulAdd(a3, b, c31);
                b = hn::LoadU(df, x2 + i);
                c02 = hn::MulAdd(a0, b, c02), c12 = hn::MulAdd(a1, b, c12);
                c22 = hn::MulAdd(a2, b, c22), c32 = hn::MulAdd(a3, b, c32);
                b = hn::LoadU(df, x3 + i);
                c03 = hn::MulAdd(a0, b, c03), c13 = hn::MulAdd(a1, b, c13);
                c23 = hn::MulAdd(a2, b, c23), c33 = hn::MulAdd(a3, b, c33);
            }
            put(t, r, ORVIK_SUM(c00)), put(t, r + 1, ORVIK_SUM(c10)), put(t, r + 2, ORVIK_SUM(c20)), put(t, r + 3, ORVIK_SUM(c30));
            put(t + 1, r, ORVIK_SUM(c01)), put(t + 1, r + 1, ORVIK_SUM(c11)), put(t + 1, r + 2, ORVIK_SUM(c21)), put(t + 1, r + 3, ORVIK_SUM(c31));
            put(t + 2, r, ORVIK_SUM(c02)), put(t + 2, r + 1, ORVIK_SUM(c12)), put(t + 2, r + 2, ORVIK_SUM(c22)), put(t + 2, r + 3, ORVIK_SUM(c32));
            put(t + 3, r, ORVIK_SUM(c03)), put(t + 3, r + 1, ORVIK_SUM(c13)), put(t + 3, r + 2, ORVIK_SUM(c23)), put(t + 3, r + 3, ORVIK_SUM(c33));
        }
        for (; r < rows; ++r) {
            const float* wr = tile + r * k;
            auto c0 = hn::Zero(df), c1 = hn::Zero(df), c2 = hn::Zero(df), c3 = hn::Zero(df);
            for (int64_t i = 0; i < k; i += int64_t(N)) {
                const auto a = hn::LoadU(df, wr + i);
                c0 = hn::MulAdd(a, hn::LoadU(df, x0 + i), c0);
                c1 = hn::MulAdd(a, hn::LoadU(df, x1 + i), c1);
                c2 = hn::MulAdd(a, hn::LoadU(df, x2 + i), c2);
                c3 = hn::MulAdd(a, hn::LoadU(df, x3 + i), c3);
            }
            put(t, r, ORVIK_SUM(c0)), put(t + 1, r, ORVIK_SUM(c1)), put(t + 2, r, ORVIK_SUM(c2)), put(t + 3, r, ORVIK_SUM(c3));
        }
    }
    for (; t < m; ++t)
        for (int64_t r = 0; r < rows; ++r)
            put(t, r, Dot(tile + r * k, x + t * xStride, k));
#undef ORVIK_SUM
}

size_t FloatLanes() { return hn::Lanes(DF()); }

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(QuantizedMatVecRows);
HWY_EXPORT(QuantizedPrepareInput);
HWY_EXPORT(QuantizedDequantizeRowImpl);
HWY_EXPORT(QuantizedDequantizeTile);
HWY_EXPORT(DenseRowImpl);
HWY_EXPORT(DenseRowRange);
HWY_EXPORT(DenseMatVecRows);
HWY_EXPORT(TileProduct);
HWY_EXPORT(FloatLanes);
HWY_EXPORT(Int8Available);
HWY_EXPORT(Int8Product);
HWY_EXPORT(Int8QuantizeRow);

namespace {

// Layouts the fast kernels do not cover go to the reference; MLX never writes them.
bool supported(const QuantizedMatrix& w) {
    const bool bitsOk = w.bits == 2 || w.bits == 3 || w.bits == 4 || w.bits == 5 || w.bits == 6 || w.bits == 8;
    return bitsOk && w.groupSize >= 32 && w.groupSize % 32 == 0 && w.cols > 0 && w.cols % w.groupSize == 0;
}

// Row ranges for the pool, in multiples of four rows so the four-row kernels stay full.
template <class Fn>
void overRows(int64_t rows, ThreadPool* pool, int64_t grainRows, Fn&& fn) {
    const int64_t quads = (rows + 3) / 4;
    auto run = [&](int64_t b, int64_t e) { fn(b * 4, std::min(rows, e * 4)); };
    if (pool)
        pool->parallelFor(quads, run, std::max<int64_t>(1, grainRows / 4));
    else
        run(0, quads);
}

// Rows per task so a task streams about 64 KiB of weights.
int64_t grainFor(int64_t rowBytes) { return std::max<int64_t>(4, (64 << 10) / std::max<int64_t>(1, rowBytes)); }

// The input vector in kernel order and its per-group sums.
struct PreparedVector {
    std::vector<float> x;
    std::vector<float> sums;
    void prepare(const QuantizedMatrix& w, const float* input) {
        x.resize(size_t(w.cols));
        sums.resize(size_t(w.cols / w.groupSize));
        HWY_DYNAMIC_DISPATCH(QuantizedPrepareInput)(w, input, x.data());
        for (size_t g = 0; g < sums.size(); ++g) {
            float s = 0;
            for (int64_t c = 0; c < w.groupSize; ++c)
                s += input[int64_t(g) * w.groupSize + c];
            sums[g] = s;
        }
    }
    void rows(const QuantizedMatrix& w, int64_t r0, int64_t r1, float* y) const {
        HWY_DYNAMIC_DISPATCH(QuantizedMatVecRows)(w, x.data(), sums.data(), r0, r1, y);
    }
};

// Matrix products dequantize tiles of this many rows, one block of columns at a time, so a tile
// stays within 256 KiB and each input column is reused by all its rows.
constexpr int64_t kTileRows = 64;

int64_t columnBlock(int64_t cols, int64_t groupSize) {
    constexpr int64_t kBlock = 1024;
    return cols > kBlock && kBlock % groupSize == 0 ? kBlock : cols;
}

int64_t roundUp(int64_t n, int64_t to) { return (n + to - 1) / to * to; }

// Storage of rounded input rows.
struct Int8Storage {
    std::vector<int8_t> q;
    std::vector<float> scales, sums;
};

// Rounds m input rows for the integer kernels, rows spread over the pool.
Int8Input prepareInt8(const QuantizedMatrix& w, const float* x, int64_t m, Int8Storage& s, ThreadPool* pool) {
    // Group sums padded with zeros to whole vectors of the kernels.
    const int64_t lanes = w.cols * w.bits / 32, groups = roundUp(w.cols / w.groupSize, 16);
    s.q.resize(size_t(m * w.cols));
    s.scales.resize(size_t(m * lanes));
    s.sums.assign(size_t(m * groups), 0.0f);
    auto rows = [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
            HWY_DYNAMIC_DISPATCH(Int8QuantizeRow)(w, x + t * w.cols, s.q.data() + t * w.cols,
                                                  s.scales.data() + t * lanes, s.sums.data() + t * groups);
    };
    if (pool && m > 1)
        pool->parallelFor(m, rows, 8);
    else
        rows(0, m);
    return {s.q.data(), s.scales.data(), s.sums.data(), lanes, groups};
}

} // namespace

bool usesInt8Activations(const QuantizedMatrix& w) {
    const bool groupOk = w.groupSize == 32 || w.groupSize == 64 || w.groupSize == 128;
    return w.activations == ActivationPrecision::Int8 && (w.bits == 2 || w.bits == 4 || w.bits == 8) && groupOk &&
           supported(w) && (w.cols * w.bits / 8) % 32 == 0 && HWY_DYNAMIC_DISPATCH(Int8Available)();
}

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    if (!supported(w))
        return reference::quantizedDequantizeRow(w, row, out);
    HWY_DYNAMIC_DISPATCH(QuantizedDequantizeRowImpl)(w, row, out);
}

void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool* pool) {
    if (!supported(w))
        return reference::quantizedMatVec(w, x, y);
    if (usesInt8Activations(w)) {
        thread_local Int8Storage storage;
        const Int8Input in = prepareInt8(w, x, 1, storage, nullptr);
        return overRows(w.rows, pool, grainFor(w.cols * w.bits / 8), [&](int64_t r0, int64_t r1) {
            HWY_DYNAMIC_DISPATCH(Int8Product)(w, in, 0, 1, r0, r1, y, w.rows);
        });
    }
    // Kept per thread, so no allocation per product; the workers read the caller's copy.
    thread_local PreparedVector prepared;
    PreparedVector& in = prepared;
    in.prepare(w, x);
    overRows(w.rows, pool, grainFor(w.cols * w.bits / 8), [&](int64_t r0, int64_t r1) { in.rows(w, r0, r1, y); });
}

void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    if (!supported(w))
        return reference::quantizedMatMul(w, x, m, y);
    if (m == 1 || (m < 4 && !usesInt8Activations(w))) {
        for (int64_t t = 0; t < m; ++t)
            quantizedMatVec(w, x + t * w.cols, y + t * w.rows, pool);
        return;
    }
    if (usesInt8Activations(w)) {
        // Input rows rounded once; tasks are blocks of tokens by tiles of rows, token blocks
        // outermost so the threads share one block's input in cache while the weights stream.
        Int8Storage storage;
        const Int8Input in = prepareInt8(w, x, m, storage, pool);
        const int64_t tokenBytes = w.cols + 4 * (in.lanes + in.groups);
        const int64_t tokenBlock = std::clamp<int64_t>((512 << 10) / tokenBytes / 4 * 4, 4, 128);
        const int64_t tokenBlocks = (m + tokenBlock - 1) / tokenBlock;
        const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
        auto work = [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                const int64_t t0 = i / tiles * tokenBlock, r0 = i % tiles * kTileRows;
                HWY_DYNAMIC_DISPATCH(Int8Product)(w, in, t0, std::min(m, t0 + tokenBlock), r0,
                                                  std::min(w.rows, r0 + kTileRows), y, w.rows);
            }
        };
        if (pool)
            pool->parallelFor(tokenBlocks * tiles, work, 1);
        else
            work(0, tokenBlocks * tiles);
        return;
    }
    // Inputs in kernel order; then each task dequantizes a tile of rows, one block of columns at
    // a time, and multiplies it with every input row.
    auto prepared = Buffer::allocate(size_t(m * w.cols) * sizeof(float));
    float* xp = prepared->as<float>();
    for (int64_t t = 0; t < m; ++t)
        HWY_DYNAMIC_DISPATCH(QuantizedPrepareInput)(w, x + t * w.cols, xp + t * w.cols);
    const int64_t block = columnBlock(w.cols, w.groupSize);
    const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
    auto work = [&](int64_t b, int64_t e) {
        std::vector<float> tile(static_cast<size_t>(kTileRows * block));
        for (int64_t i = b; i < e; ++i) {
            const int64_t r0 = i * kTileRows;
            const int64_t rows = std::min(kTileRows, w.rows - r0);
            for (int64_t c0 = 0; c0 < w.cols; c0 += block) {
                const int64_t c1 = std::min(w.cols, c0 + block);
                HWY_DYNAMIC_DISPATCH(QuantizedDequantizeTile)(w, r0, rows, c0, c1, tile.data());
                HWY_DYNAMIC_DISPATCH(TileProduct)(tile.data(), rows, xp + c0, w.cols, m, c1 - c0, y, w.rows, r0, c0 > 0);
            }
        }
    };
    if (pool)
        pool->parallelFor(tiles, work, 1);
    else
        work(0, tiles);
}

void denseRow(const DenseMatrix& w, int64_t row, float* out) { HWY_DYNAMIC_DISPATCH(DenseRowImpl)(w, row, out); }

void denseMatVec(const DenseMatrix& w, const float* x, float* y, ThreadPool* pool) {
    const int64_t elementBytes = w.type == ScalarType::F32 ? 4 : 2;
    overRows(w.rows, pool, grainFor(w.cols * elementBytes), [&](int64_t r0, int64_t r1) {
        HWY_DYNAMIC_DISPATCH(DenseMatVecRows)(w, x, r0, r1, y);
    });
}

void denseMatMul(const DenseMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    if (m < 4) {
        for (int64_t t = 0; t < m; ++t)
            denseMatVec(w, x + t * w.cols, y + t * w.rows, pool);
        return;
    }
    // Rows padded with zeros to whole vectors.
    const int64_t k = roundUp(w.cols, int64_t(HWY_DYNAMIC_DISPATCH(FloatLanes)()));
    auto padded = Buffer::allocate(size_t(m * k) * sizeof(float));
    float* xp = padded->as<float>();
    for (int64_t t = 0; t < m; ++t) {
        std::memcpy(xp + t * k, x + t * w.cols, size_t(w.cols) * sizeof(float));
        std::fill(xp + t * k + w.cols, xp + (t + 1) * k, 0.0f);
    }
    const int64_t block = k == w.cols ? columnBlock(k, 1) : k;
    const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
    auto work = [&](int64_t b, int64_t e) {
        std::vector<float> tile(size_t(kTileRows * block), 0.0f);
        for (int64_t i = b; i < e; ++i) {
            const int64_t r0 = i * kTileRows;
            const int64_t rows = std::min(kTileRows, w.rows - r0);
            for (int64_t c0 = 0; c0 < k; c0 += block) {
                const int64_t c1 = std::min(k, c0 + block);
                const int64_t valid = std::min(c1, w.cols) - c0;
                for (int64_t r = 0; r < rows; ++r)
                    HWY_DYNAMIC_DISPATCH(DenseRowRange)(w, r0 + r, c0, valid, tile.data() + r * (c1 - c0));
                HWY_DYNAMIC_DISPATCH(TileProduct)(tile.data(), rows, xp + c0, k, m, c1 - c0, y, w.rows, r0, c0 > 0);
            }
        }
    };
    if (pool)
        pool->parallelFor(tiles, work, 1);
    else
        work(0, tiles);
}

} // namespace orvik
#endif // HWY_ONCE
