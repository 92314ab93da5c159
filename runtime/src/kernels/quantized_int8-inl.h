// Per-target pieces shared by the integer kernels over input rounded to 8 bits (quantized_int8.cpp,
// quantized_int8_gemm.cpp, int8_peak.cpp): the dot product of four bytes per lane, the layout of a
// quad (see quantized_int8.cpp) and the reductions whose order every kernel keeps, so that a
// token's product has the same bits whichever kernel computed it. Include it after hwy/highway.h
// inside a file that uses foreach_target.h, and put the code that calls Dot4 between
// ORVIK_INT8_BEGIN and ORVIK_INT8_END.

// Outside the include guard: set anew for each target.
#undef ORVIK_INT8_BEGIN
#undef ORVIK_INT8_END
#if HWY_TARGET == HWY_AVX3_DL && !defined(__clang__)
// The AVX-512 form of VNNI, which this Highway's AVX3_DL target leaves out (see Dot4).
#define ORVIK_INT8_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512vnni\")")
#define ORVIK_INT8_END _Pragma("GCC pop_options")
#else
#define ORVIK_INT8_BEGIN
#define ORVIK_INT8_END
#endif

#undef ORVIK_INT8_KERNELS
#if HWY_HAVE_SCALABLE || HWY_TARGET == HWY_SCALAR
#define ORVIK_INT8_KERNELS 0 // lanes of four bytes need fixed vectors of at least 16 bytes
#else
#define ORVIK_INT8_KERNELS 1
#endif

#if defined(ORVIK_KERNELS_QUANTIZED_INT8_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVIK_KERNELS_QUANTIZED_INT8_INL_H_
#undef ORVIK_KERNELS_QUANTIZED_INT8_INL_H_
#else
#define ORVIK_KERNELS_QUANTIZED_INT8_INL_H_
#endif

#include "kernels/quantized.h"
#include "kernels/quantized_common-inl.h"

#include <cstdint>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if ORVIK_INT8_KERNELS
ORVIK_INT8_BEGIN

using DQ = hn::CappedTag<float, 16>; // a 64-byte run at most
using DQH = hn::CappedTag<float, 8>; // a 32-byte run at most

constexpr int64_t kQuadBytes = 256;

// Quads per row: 2-bit lanes cover 16 columns, so four of them would span two input blocks.
inline int64_t QuadsOf(int bits, int64_t rowBytes) {
    return bits == 2 ? 0 : rowBytes / kQuadBytes;
}

// The first column, within its quad, of lane L = 4i + k of the transposed vectors: run k, byte 16i.
template <int kBits> constexpr int64_t QuadLaneColumn(int64_t lane) {
    return (lane % 4) * (512 / kBits) + (lane / 4) * 16 * (8 / kBits);
}

// Transposes the 32-bit lanes of a, b, c, e in 4 x 4 blocks within each 128-bit block.
template <class DU, class V> HWY_INLINE void Transpose4(DU du, V& a, V& b, V& c, V& e) {
    const hn::Repartition<uint64_t, DU> d64;
    const auto ab0 = hn::BitCast(d64, hn::InterleaveLower(du, a, b)),
               ab1 = hn::BitCast(d64, hn::InterleaveUpper(du, a, b));
    const auto ce0 = hn::BitCast(d64, hn::InterleaveLower(du, c, e)),
               ce1 = hn::BitCast(d64, hn::InterleaveUpper(du, c, e));
    a = hn::BitCast(du, hn::InterleaveLower(d64, ab0, ce0));
    b = hn::BitCast(du, hn::InterleaveUpper(d64, ab0, ce0));
    c = hn::BitCast(du, hn::InterleaveLower(d64, ab1, ce1));
    e = hn::BitCast(du, hn::InterleaveUpper(d64, ab1, ce1));
}

// acc + the sum of the four products w * x in each 32-bit lane, in 16-bit products: |255 * -128|
// fits, so nothing saturates.
template <class VI32, class VU8, class VI8> HWY_INLINE VI32 Dot4Widened(VI32 acc, VU8 w, VI8 x) {
    const hn::DFromV<VI32> di;
    const hn::Repartition<int16_t, decltype(di)> d16;
    const hn::Repartition<uint16_t, decltype(di)> du16;
    const auto x16 = hn::BitCast(d16, x);
    const auto wEven = hn::BitCast(d16, hn::And(hn::BitCast(du16, w), hn::Set(du16, 0xFF)));
    const auto wOdd = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, w)));
    const auto even = hn::BitCast(di, hn::Mul(wEven, hn::ShiftRight<8>(hn::ShiftLeft<8>(x16))));
    const auto odd = hn::BitCast(di, hn::Mul(wOdd, hn::ShiftRight<8>(x16)));
    const auto low =
        hn::Add(hn::ShiftRight<16>(hn::ShiftLeft<16>(even)), hn::ShiftRight<16>(hn::ShiftLeft<16>(odd)));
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
#define ORVIK_DOT4_PAIRS(VEC, PREFIX, AND)                                                                   \
    template <int kBits>                                                                                     \
    HWY_INLINE hn::VEC<int32_t> Dot4(hn::VEC<int32_t> acc, hn::VEC<uint8_t> w, hn::VEC<int8_t> x) {          \
        const auto one = PREFIX##_set1_epi16(1);                                                             \
        if constexpr (kBits == 8) {                                                                          \
            const auto mask = PREFIX##_set1_epi8(0x0F);                                                      \
            const auto low = PREFIX##_maddubs_epi16(AND(w.raw, mask), x.raw);                                \
            const auto high = PREFIX##_maddubs_epi16(AND(PREFIX##_srli_epi16(w.raw, 4), mask), x.raw);       \
            const auto sum = PREFIX##_add_epi32(PREFIX##_madd_epi16(low, one),                               \
                                                PREFIX##_madd_epi16(high, PREFIX##_set1_epi16(16)));         \
            return hn::VEC<int32_t>{PREFIX##_add_epi32(acc.raw, sum)};                                       \
        } else {                                                                                             \
            const auto pairs = PREFIX##_maddubs_epi16(w.raw, x.raw);                                         \
            return hn::VEC<int32_t>{PREFIX##_add_epi32(acc.raw, PREFIX##_madd_epi16(pairs, one))};           \
        }                                                                                                    \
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
template <int kBits, class VI32, class VU8, class VI8> HWY_INLINE VI32 Dot4(VI32 acc, VU8 w, VI8 x) {
    return Dot4Widened(acc, w, x);
}
#endif

// The 128-bit blocks of v added together.
template <class D> HWY_INLINE hn::Vec<hn::CappedTag<float, 4>> FoldBlocks(D d, hn::Vec<D> v) {
    if constexpr (hn::MaxLanes(D()) <= 4) {
        (void)d;
        return v;
    } else {
        const hn::Half<D> dh;
        return FoldBlocks(dh, hn::Add(hn::LowerHalf(dh, v), hn::UpperHalf(dh, v)));
    }
}

// out[i] += the sum of the lanes of v[i], for the R x T accumulators of a block, four at a time:
// the four are folded together so the whole reduction takes a few shuffles per vector. Every
// accumulator is summed in the same order, however many share its fold.
template <class D, int R, int T>
HWY_INLINE void AddSums(D d, const hn::Vec<D> (&v)[R][T], float (&out)[R][T]) {
    const hn::Repartition<double, D> d64;
    constexpr int kCount = R * T;
    HWY_UNROLL(4)
    for (int i = 0; i < kCount; i += 4) {
        hn::Vec<D> q[4];
        HWY_UNROLL(4)
        for (int j = 0; j < 4; ++j)
            q[j] = i + j < kCount ? v[(i + j) / T][(i + j) % T] : hn::Zero(d);
        // Within each 128-bit block: lanes of q0 and q1 in pairs, then the pairs of all four.
        const auto s01 = hn::Add(hn::InterleaveLower(d, q[0], q[1]), hn::InterleaveUpper(d, q[0], q[1]));
        const auto s23 = hn::Add(hn::InterleaveLower(d, q[2], q[3]), hn::InterleaveUpper(d, q[2], q[3]));
        const auto a = hn::BitCast(d64, s01), b = hn::BitCast(d64, s23);
        auto t = hn::Add(hn::BitCast(d, hn::InterleaveLower(d64, a, b)),
                         hn::BitCast(d, hn::InterleaveUpper(d64, a, b)));
        // Then the 128-bit blocks.
        float lanes[4];
        hn::StoreU(FoldBlocks(d, t), hn::CappedTag<float, 4>(), lanes);
        for (int j = 0; j < 4 && i + j < kCount; ++j)
            out[(i + j) / T][(i + j) % T] += lanes[j];
    }
}

// kCount group scales or biases from `at` on, read in their stored type and widened to floats in
// the low lanes of a vector; nothing past them is touched, so a matrix's last row needs no care.
template <ScalarType kType, int kCount> HWY_INLINE hn::Vec<DQ> GroupFloats(const void* src, int64_t at) {
    const DQ d;
    if constexpr (kCount > int(hn::MaxLanes(DQ()))) {
        (void)src, (void)at;
        return hn::Zero(d); // never taken: such rows take their scales through lane tables
    } else {
        const hn::CappedTag<float, kCount> dn;
        const auto v = LoadAsFloats<kType>(dn, src, at);
        if constexpr (kCount == int(hn::MaxLanes(DQ()))) {
            return v;
        } else if constexpr (2 * kCount == int(hn::MaxLanes(DQ()))) {
            return hn::ZeroExtendVector(d, v);
        } else {
            const hn::Half<DQ> dh;
            return hn::ZeroExtendVector(d, hn::ZeroExtendVector(dh, v));
        }
    }
}

ORVIK_INT8_END
#endif // ORVIK_INT8_KERNELS

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#endif
