// MXFP4 products, compiled for every SIMD target Highway knows and dispatched at run time.
//
// A group of 32 columns is 16 packed bytes: byte k holds column 2k in its low nibble and column
// 2k + 1 in its high one. A byte table look-up turns the nibbles of a whole vector into weights,
// so the input is stored in the same order: per vector of groups, the even columns of each group
// and then the odd ones.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/mxfp4.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "kernels/mxfp4.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifndef ORVIK_MXFP4_ONCE
#define ORVIK_MXFP4_ONCE
namespace orvik::mxfp4 {

// Twice the e2m1 values, which makes them integers.
constexpr int8_t kDoubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
// The same plus 12, so that they multiply as unsigned bytes; the 12 is taken away again through
// the input's sums.
constexpr uint8_t kOffset = 12;

// 2^(s - 127) built from its bits; s = 0 is the subnormal 2^-127.
inline float e8m0(uint8_t s) {
    const uint32_t bits = s == 0 ? 0x00400000u : uint32_t(s) << 23;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The input of one product in the kernels' order. Each 32-bit lane of a vector of weights covers
// eight inputs of one group: four of the even columns and the four odd columns beside them.
struct Input {
    std::vector<int8_t> q;       // Int8: [m][cols], rounded per block of 32
    std::vector<int32_t> offset; // Int8: [m][cols / 8], -kOffset times the lane's eight inputs summed
    std::vector<float> scale;    // Int8: [m][cols / 8], half the block's scale
    std::vector<float> x;        // Float: [m][cols]
};

} // namespace orvik::mxfp4
#endif

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef ORVIK_MXFP4_KERNELS
#if HWY_HAVE_SCALABLE || HWY_TARGET == HWY_SCALAR
#define ORVIK_MXFP4_KERNELS 0 // the byte table look-up needs fixed vectors of at least 16 bytes
#else
#define ORVIK_MXFP4_KERNELS 1
#endif

#if ORVIK_MXFP4_KERNELS

using DU8 = hn::ScalableTag<uint8_t>;
using DU8Group = hn::CappedTag<uint8_t, 16>; // one group, for the groups after the last whole vector

// acc + the sums of four products w * x per 32-bit lane (w unsigned, at most 24; x signed).
#if HWY_TARGET == HWY_AVX3_DL
// Highway's AVX3_DL target leaves out the AVX-512 form of VNNI, which every CPU it runs on has:
// GCC enables it for the kernels; for clang, which does not combine the two target attributes,
// the instruction is written out.
#if defined(__clang__)
HWY_INLINE hn::Vec512<int32_t> Dot4(hn::Vec512<int32_t> acc, hn::Vec512<uint8_t> w, hn::Vec512<int8_t> x) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc.raw) : "v"(w.raw), "v"(x.raw));
    return acc;
}
#else
#pragma GCC push_options
#pragma GCC target("avx512vnni")
HWY_INLINE hn::Vec512<int32_t> Dot4(hn::Vec512<int32_t> acc, hn::Vec512<uint8_t> w, hn::Vec512<int8_t> x) {
    return hn::Vec512<int32_t>{_mm512_dpbusd_epi32(acc.raw, w.raw, x.raw)};
}
#endif
#endif
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// pmaddubsw: pairs of u8 x i8 products in 16 bits, which 2 * 24 * 127 fits.
#define ORVIK_MXFP4_DOT4(VEC, PREFIX)                                                                        \
    HWY_INLINE hn::VEC<int32_t> Dot4(hn::VEC<int32_t> acc, hn::VEC<uint8_t> w, hn::VEC<int8_t> x) {          \
        const auto pairs = PREFIX##_maddubs_epi16(w.raw, x.raw);                                             \
        return hn::VEC<int32_t>{                                                                             \
            PREFIX##_add_epi32(acc.raw, PREFIX##_madd_epi16(pairs, PREFIX##_set1_epi16(1)))};                \
    }
ORVIK_MXFP4_DOT4(Vec128, _mm)
#if HWY_TARGET <= HWY_AVX2
ORVIK_MXFP4_DOT4(Vec256, _mm256)
#endif
#if HWY_TARGET <= HWY_AVX3 && HWY_TARGET != HWY_AVX3_DL
ORVIK_MXFP4_DOT4(Vec512, _mm512)
#endif
#undef ORVIK_MXFP4_DOT4
#else
template <class VI32, class VU8, class VI8> HWY_INLINE VI32 Dot4(VI32 acc, VU8 w, VI8 x) {
    const hn::DFromV<VI32> di;
    const hn::Repartition<int16_t, decltype(di)> d16;
    const hn::Repartition<uint16_t, decltype(di)> du16;
    const auto x16 = hn::BitCast(d16, x);
    const auto wEven = hn::BitCast(d16, hn::And(hn::BitCast(du16, w), hn::Set(du16, 0xFF)));
    const auto wOdd = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, w)));
    const auto pairs = hn::Add(hn::Mul(wEven, hn::ShiftRight<8>(hn::ShiftLeft<8>(x16))),
                               hn::Mul(wOdd, hn::ShiftRight<8>(x16)));
    const auto p32 = hn::BitCast(di, pairs);
    return hn::Add(acc, hn::Add(hn::ShiftRight<16>(hn::ShiftLeft<16>(p32)), hn::ShiftRight<16>(p32)));
}
#endif

// The low and high nibbles of v through the byte table.
template <class D>
HWY_INLINE void Nibbles(D d, hn::Vec<D> table, hn::Vec<D> v, hn::Vec<D>& lo, hn::Vec<D>& hi) {
    const hn::Repartition<uint16_t, D> d16;
    const auto mask = hn::Set(d, uint8_t(15));
    lo = hn::TableLookupBytes(table, hn::And(v, mask));
    hi = hn::TableLookupBytes(table, hn::And(hn::BitCast(d, hn::ShiftRight<4>(hn::BitCast(d16, v))), mask));
}

// The scales of the vector's groups s[0, lanes / 4) as floats, one per 32-bit lane.
template <class DF> HWY_INLINE hn::Vec<DF> GroupScales(DF df, const uint8_t* s) {
    const hn::RebindToUnsigned<DF> du;
    const size_t groups = hn::Lanes(du) / 4;
    hn::Vec<decltype(du)> bytes;
    if (groups == 1) {
        bytes = hn::Set(du, s[0]);
    } else {
        uint32_t word = 0;
        std::memcpy(&word, s, groups);
        const auto shifts = hn::ShiftLeft<3>(hn::ShiftRight<2>(hn::Iota(du, 0)));
        bytes = hn::And(hn::Set(du, word) >> shifts, hn::Set(du, 0xFFu));
    }
    // 2^(s - 127) from its bits; s = 0 is the subnormal 2^-127.
    return hn::BitCast(df, hn::Max(hn::ShiftLeft<23>(bytes), hn::Set(du, 0x00400000u)));
}

// Widths in the input's order: whole vectors of `perVector` groups, then single groups.
struct Layout {
    int64_t groups, perVector, whole; // whole: groups in whole vectors
};

Layout LayoutFor(int64_t cols) {
    const int64_t perVector = int64_t(hn::Lanes(DU8())) / 16, groups = cols / kMxfp4Group;
    return {groups, perVector, groups / perVector * perVector};
}

// A group's 32 values in column order as the float kernel reads them: the even columns, then the
// odd ones.
void SplitGroup(const float* values, float* out) {
    for (int64_t k = 0; k < 16; ++k) {
        out[k] = values[2 * k];
        out[16 + k] = values[2 * k + 1];
    }
}

// A group of an input row rounded as quantizeActivationBlock rounds it, its even columns at `even`
// and its odd ones at `odd`; returns the block's scale.
HWY_INLINE float QuantizeGroup(const float* x, int8_t* even, int8_t* odd) {
    const hn::CappedTag<float, 16> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::Rebind<int8_t, decltype(d)> d8;
    const int64_t n = int64_t(hn::Lanes(d));
    auto m = hn::Zero(d);
    // x86's max gives its second operand where one is a NaN, so a NaN is passed over here as the
    // scalar form's std::max passes over it.
    for (int64_t i = 0; i < kMxfp4Group; i += n)
        m = hn::Max(hn::Abs(hn::LoadU(d, x + i)), m);
    const float amax = hn::GetLane(hn::MaxOfLanes(d, m));
    if (amax == 0) {
        std::memset(even, 0, kMxfp4Group / 2);
        std::memset(odd, 0, kMxfp4Group / 2);
        return 0;
    }
    const auto inv = hn::Set(d, 127.0f / amax), magic = hn::Set(d, 12582912.0f);
    const auto lo = hn::Set(d, -127.0f), hi = hn::Set(d, 127.0f);
    auto put = [&](hn::Vec<decltype(d)> v, int8_t* out) {
        const auto r = hn::Min(hn::Max(hn::Sub(hn::Add(hn::Mul(v, inv), magic), magic), lo), hi);
        hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, r)), d8, out);
    };
    for (int64_t i = 0; i < kMxfp4Group; i += 2 * n) {
        const auto v0 = hn::LoadU(d, x + i), v1 = hn::LoadU(d, x + i + n);
        put(hn::ConcatEven(d, v1, v0), even + i / 2);
        put(hn::ConcatOdd(d, v1, v0), odd + i / 2);
    }
    return amax / 127.0f;
}

void Prepare(const Mxfp4Matrix& w, const float* x, int64_t m, mxfp4::Input& in) {
    const Layout l = LayoutFor(w.cols);
    const int64_t cols = w.cols, lanes = cols / 8;
    if (w.activations != ActivationPrecision::Int8) {
        in.x.resize(size_t(m * cols));
        // One group at a time: its even columns, then its odd ones.
        for (int64_t t = 0; t < m; ++t)
            for (int64_t g = 0; g < l.groups; ++g)
                SplitGroup(x + t * cols + g * kMxfp4Group, in.x.data() + t * cols + g * kMxfp4Group);
        return;
    }
    in.q.resize(size_t(m * cols));
    in.offset.resize(size_t(m * lanes));
    in.scale.resize(size_t(m * lanes));
    for (int64_t t = 0; t < m; ++t) {
        for (int64_t g = 0; g < l.groups; ++g) {
            // `width` groups from g0 on share one vector: their even columns, then their odd ones.
            const bool whole = g < l.whole;
            const int64_t g0 = whole ? g - g % l.perVector : g, width = whole ? l.perVector : 1;
            int8_t* even = in.q.data() + t * cols + g0 * kMxfp4Group + (g - g0) * 16;
            int8_t* odd = even + width * 16;
            const float dx = QuantizeGroup(x + t * cols + g * kMxfp4Group, even, odd);
            // Lane j of the group's four covers columns 8j .. 8j + 7: evens and odds 4j .. 4j + 3.
            for (int64_t j = 0; j < 4; ++j) {
                int32_t sum = 0;
                for (int64_t i = 4 * j; i < 4 * j + 4; ++i)
                    sum += even[i] + odd[i];
                const size_t lane = size_t(t * lanes + g * 4 + j);
                in.offset[lane] = -int32_t(mxfp4::kOffset) * sum;
                in.scale[lane] = 0.5f * dx;
            }
        }
    }
}

// One vector of groups at g0 for kTokens inputs: total[t] += the groups' products.
template <size_t kTokens, class D>
HWY_INLINE void Int8Vector(D d, const uint8_t* packed, const uint8_t* scales, int64_t g0,
                           const mxfp4::Input& in, int64_t t0, int64_t cols,
                           hn::Vec<hn::Repartition<float, D>>* total) {
    const hn::Repartition<int8_t, D> d8;
    const hn::Repartition<int32_t, D> di;
    const hn::Repartition<float, D> df;
    static constexpr uint8_t kTable[16] = {12, 13, 14, 15, 16, 18, 20, 24, 12, 11, 10, 9, 8, 6, 4, 0};
    hn::Vec<D> lo, hi;
    Nibbles(d, hn::LoadDup128(d, kTable), hn::LoadU(d, packed + g0 * 16), lo, hi);
    const auto scale = GroupScales(df, scales + g0);
    const int64_t lanes = cols / 8, n = int64_t(hn::Lanes(d));
    for (size_t t = 0; t < kTokens; ++t) {
        const int8_t* q = in.q.data() + (t0 + int64_t(t)) * cols + g0 * kMxfp4Group;
        const int64_t lane = (t0 + int64_t(t)) * lanes + g0 * 4;
        auto acc = hn::LoadU(di, in.offset.data() + lane);
        acc = Dot4(acc, lo, hn::LoadU(d8, q));
        acc = Dot4(acc, hi, hn::LoadU(d8, q + n));
        total[t] = hn::MulAdd(hn::Mul(hn::ConvertTo(df, acc), hn::LoadU(df, in.scale.data() + lane)), scale,
                              total[t]);
    }
}

// y[t][r] for rows [r0, r1) and inputs [t0, t0 + kTokens), y[t * yStride + r].
template <size_t kTokens>
void Int8Rows(const Mxfp4Matrix& w, const mxfp4::Input& in, int64_t t0, int64_t r0, int64_t r1, float* y,
              int64_t yStride) {
    const DU8 d;
    const DU8Group dg;
    const hn::Repartition<float, DU8> df;
    const hn::Repartition<float, DU8Group> dfg;
    const Layout l = LayoutFor(w.cols);
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* packed = reinterpret_cast<const uint8_t*>(w.packed) + r * (w.cols / 2);
        const uint8_t* scales = w.scales + r * l.groups;
        hn::Vec<decltype(df)> total[kTokens];
        hn::Vec<decltype(dfg)> rest[kTokens];
        for (size_t t = 0; t < kTokens; ++t) {
            total[t] = hn::Zero(df);
            rest[t] = hn::Zero(dfg);
        }
        for (int64_t g = 0; g < l.whole; g += l.perVector)
            Int8Vector<kTokens>(d, packed, scales, g, in, t0, w.cols, total);
        for (int64_t g = l.whole; g < l.groups; ++g)
            Int8Vector<kTokens>(dg, packed, scales, g, in, t0, w.cols, rest);
        for (size_t t = 0; t < kTokens; ++t)
            y[(t0 + int64_t(t)) * yStride + r] =
                hn::GetLane(hn::SumOfLanes(df, total[t])) + hn::GetLane(hn::SumOfLanes(dfg, rest[t]));
    }
}

// Float input: each group's weights as floats times its scale.
void FloatRows(const Mxfp4Matrix& w, const mxfp4::Input& in, int64_t t, int64_t r0, int64_t r1, float* y,
               int64_t yStride) {
    const DU8Group dg;
    const hn::CappedTag<float, 16> df;
    const hn::Rebind<int8_t, decltype(df)> d8;
    const hn::Rebind<int32_t, decltype(df)> di;
    const int64_t n = int64_t(hn::Lanes(df)), groups = w.cols / kMxfp4Group;
    static constexpr uint8_t kTable[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, 255, 254, 253, 252, 250, 248, 244};
    const auto table = hn::LoadDup128(dg, kTable);
    const float* x = in.x.data() + t * w.cols;
    HWY_ALIGN int8_t values[kMxfp4Group];
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* packed = reinterpret_cast<const uint8_t*>(w.packed) + r * (w.cols / 2);
        auto total = hn::Zero(df);
        for (int64_t g = 0; g < groups; ++g) {
            hn::Vec<decltype(dg)> lo, hi;
            Nibbles(dg, table, hn::LoadU(dg, packed + g * 16), lo, hi);
            hn::StoreU(lo, dg, reinterpret_cast<uint8_t*>(values));
            hn::StoreU(hi, dg, reinterpret_cast<uint8_t*>(values) + 16);
            auto acc = hn::Zero(df);
            for (int64_t i = 0; i < kMxfp4Group; i += n)
                acc = hn::MulAdd(hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, values + i))),
                                 hn::LoadU(df, x + g * kMxfp4Group + i), acc);
            total = hn::MulAdd(acc, hn::Set(df, 0.5f * mxfp4::e8m0(w.scales[r * groups + g])), total);
        }
        y[t * yStride + r] = hn::GetLane(hn::SumOfLanes(df, total));
    }
}

#if HWY_TARGET == HWY_AVX3_DL && !defined(__clang__)
#pragma GCC pop_options
#endif
#endif // ORVIK_MXFP4_KERNELS

// False where the target has no kernels.
bool Product(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
#if ORVIK_MXFP4_KERNELS
    // Kept per thread, so no allocation per product; the workers read the caller's copy.
    thread_local mxfp4::Input input;
    mxfp4::Input& in = input;
    Prepare(w, x, m, in);
    const bool int8 = w.activations == ActivationPrecision::Int8;
    auto rows = [&](int64_t b, int64_t e) {
        // Rows in runs of eight, so a run of inputs is read from the cache for all of them.
        for (int64_t r = b; r < e; r += 8) {
            const int64_t r1 = std::min(e, r + 8);
            if (!int8) {
                for (int64_t t = 0; t < m; ++t)
                    FloatRows(w, in, t, r, r1, y, w.rows);
                continue;
            }
            int64_t t = 0;
            for (; t + 4 <= m; t += 4)
                Int8Rows<4>(w, in, t, r, r1, y, w.rows);
            switch (m - t) {
            case 3:
                Int8Rows<3>(w, in, t, r, r1, y, w.rows);
                break;
            case 2:
                Int8Rows<2>(w, in, t, r, r1, y, w.rows);
                break;
            case 1:
                Int8Rows<1>(w, in, t, r, r1, y, w.rows);
                break;
            default:
                break;
            }
        }
    };
    // About 64 KiB of weights per chunk.
    const int64_t grain = std::max<int64_t>(8, 65536 / std::max<int64_t>(w.cols / 2, 1));
    if (pool && w.rows > grain)
        pool->parallelFor(w.rows, rows, grain);
    else
        rows(0, w.rows);
    return true;
#else
    (void)w, (void)x, (void)m, (void)y, (void)pool;
    return false;
#endif
}

// A single input prepared for rows taken later, from any thread; false where the target has no
// kernels.
bool PrepareSingle(const Mxfp4Matrix& w, const float* x, mxfp4::Input& in) {
#if ORVIK_MXFP4_KERNELS
    Prepare(w, x, 1, in);
    return true;
#else
    (void)w, (void)x, (void)in;
    return false;
#endif
}

// y[r] for rows [r0, r1) from an input PrepareSingle made on this target.
void SingleRows(const Mxfp4Matrix& w, const mxfp4::Input& in, int64_t r0, int64_t r1, float* y) {
#if ORVIK_MXFP4_KERNELS
    if (w.activations == ActivationPrecision::Int8)
        Int8Rows<1>(w, in, 0, r0, r1, y, w.rows);
    else
        FloatRows(w, in, 0, r0, r1, y, w.rows);
#else
    (void)w, (void)in, (void)r0, (void)r1, (void)y;
#endif
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

namespace {

HWY_EXPORT(Product);
HWY_EXPORT(PrepareSingle);
HWY_EXPORT(SingleRows);

// Row r's codes as doubled integers and its scales halved (so code * scale is the value).
void decodeRow(const Mxfp4Matrix& w, int64_t r, int8_t* codes, float* scales) {
    const uint32_t* words = w.packed + r * (w.cols / 8);
    for (int64_t i = 0; i < w.cols / 8; ++i) {
        uint32_t word = packedWord(words, i);
        for (int j = 0; j < 8; ++j, word >>= 4)
            codes[i * 8 + j] = mxfp4::kDoubled[word & 15];
    }
    const uint8_t* s = w.scales + r * (w.cols / kMxfp4Group);
    for (int64_t g = 0; g < w.cols / kMxfp4Group; ++g)
        scales[g] = 0.5f * mxfp4::e8m0(s[g]);
}

// One value at a time, for targets without the kernels.
void scalarProduct(const Mxfp4Matrix& w, const float* x, int64_t m, float* y) {
    const int64_t cols = w.cols, groups = cols / kMxfp4Group;
    const bool int8 = w.activations == ActivationPrecision::Int8;
    std::vector<int8_t> xq(static_cast<size_t>(m * cols)), codes(static_cast<size_t>(cols));
    std::vector<float> dx(static_cast<size_t>(m * groups)), scales(static_cast<size_t>(groups));
    if (int8)
        for (int64_t t = 0; t < m; ++t)
            for (int64_t g = 0; g < groups; ++g)
                dx[size_t(t * groups + g)] = quantizeActivationBlock(x + t * cols + g * kMxfp4Group,
                                                                     xq.data() + t * cols + g * kMxfp4Group);
    for (int64_t r = 0; r < w.rows; ++r) {
        decodeRow(w, r, codes.data(), scales.data());
        for (int64_t t = 0; t < m; ++t) {
            float sum = 0;
            for (int64_t g = 0; g < groups; ++g) {
                const int8_t* c = codes.data() + g * kMxfp4Group;
                float acc = 0;
                if (int8) {
                    int32_t iacc = 0;
                    for (int64_t i = 0; i < kMxfp4Group; ++i)
                        iacc += int32_t(c[i]) * xq[size_t(t * cols + g * kMxfp4Group + i)];
                    acc = float(iacc) * dx[size_t(t * groups + g)];
                } else {
                    for (int64_t i = 0; i < kMxfp4Group; ++i)
                        acc += float(c[i]) * x[t * cols + g * kMxfp4Group + i];
                }
                sum += acc * scales[size_t(g)];
            }
            y[t * w.rows + r] = sum;
        }
    }
}

void product(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    if (!HWY_DYNAMIC_DISPATCH(Product)(w, x, m, y, pool))
        scalarProduct(w, x, m, y);
}

} // namespace

void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y, ThreadPool* pool) {
    product(w, x, 1, y, pool);
}

struct Mxfp4Input::Data {
    const float* x = nullptr;
    int64_t cols = 0;
    ActivationPrecision activations = ActivationPrecision::Int8;
    bool kernels = false; // prepared for the kernels; else rows take x as it is
    mxfp4::Input input;
};

Mxfp4Input::Mxfp4Input() : d_(std::make_unique<Data>()) {}
Mxfp4Input::~Mxfp4Input() = default;

bool Mxfp4Input::fits(const Mxfp4Matrix& w) const {
    return d_->x && d_->cols == w.cols && d_->activations == w.activations;
}

void prepareMxfp4Input(const Mxfp4Matrix& w, const float* x, Mxfp4Input& in) {
    Mxfp4Input::Data& d = *in.d_;
    d.x = x, d.cols = w.cols, d.activations = w.activations;
    d.kernels = HWY_DYNAMIC_DISPATCH(PrepareSingle)(w, x, d.input);
}

void mxfp4MatVecRows(const Mxfp4Matrix& w, const Mxfp4Input& in, int64_t r0, int64_t r1, float* y) {
    const Mxfp4Input::Data& d = *in.d_;
    if (d.kernels)
        return HWY_DYNAMIC_DISPATCH(SingleRows)(w, d.input, r0, r1, y);
    Mxfp4Matrix slice = w;
    slice.packed = w.packed + r0 * (w.cols / 8);
    slice.scales = w.scales + r0 * (w.cols / kMxfp4Group);
    slice.rows = r1 - r0;
    scalarProduct(slice, d.x, 1, y + r0);
}

void mxfp4MatMul(const Mxfp4Matrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    product(w, x, m, y, pool);
}

void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out) {
    // Code 8 is a negative zero.
    static constexpr float kValues[16] = {0,     0.5f,  1,  1.5f,  2,  3,  4,  6,
                                          -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
    const uint32_t* words = w.packed + row * (w.cols / 8);
    const uint8_t* s = w.scales + row * (w.cols / kMxfp4Group);
    for (int64_t i = 0; i < w.cols / 8; ++i) {
        const float scale = mxfp4::e8m0(s[i / 4]);
        uint32_t word = packedWord(words, i);
        for (int j = 0; j < 8; ++j, word >>= 4)
            out[i * 8 + j] = kValues[word & 15] * scale;
    }
}

namespace reference {

namespace {
double e2m1(unsigned code) {
    const unsigned e = (code >> 1) & 3, mant = code & 1;
    // Exponent 0 is subnormal: 0 or 0.5; otherwise 2^(e - 1) * (1 + mant / 2).
    const double magnitude = e == 0 ? 0.5 * mant : std::ldexp(1.0 + 0.5 * mant, int(e) - 1);
    return code & 8 ? -magnitude : magnitude;
}
} // namespace

void mxfp4DequantizeRow(const Mxfp4Matrix& w, int64_t row, float* out) {
    for (int64_t c = 0; c < w.cols; ++c) {
        const uint32_t word = packedWord(w.packed, row * (w.cols / 8) + c / 8);
        const unsigned code = (word >> (4 * (c % 8))) & 15;
        const int scale = w.scales[row * (w.cols / kMxfp4Group) + c / kMxfp4Group];
        out[c] = float(std::ldexp(e2m1(code), scale - 127));
    }
}

void mxfp4MatVec(const Mxfp4Matrix& w, const float* x, float* y) {
    std::vector<float> row(static_cast<size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        reference::mxfp4DequantizeRow(w, r, row.data());
        double sum = 0;
        if (w.activations == ActivationPrecision::Int8) {
            std::vector<int8_t> q(kMxfp4Group);
            for (int64_t g = 0; g < w.cols / kMxfp4Group; ++g) {
                const double dx = quantizeActivationBlock(x + g * kMxfp4Group, q.data());
                for (int64_t i = 0; i < kMxfp4Group; ++i)
                    sum += double(row[size_t(g * kMxfp4Group + i)]) * dx * q[size_t(i)];
            }
        } else {
            for (int64_t c = 0; c < w.cols; ++c)
                sum += double(row[size_t(c)]) * x[c];
        }
        y[r] = float(sum);
    }
}

} // namespace reference

} // namespace orvik
#endif // HWY_ONCE
