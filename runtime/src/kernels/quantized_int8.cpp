// Integer products over packed MLX-layout weights and input rounded to 8 bits, compiled for every
// SIMD target Highway knows and dispatched at run time.

// Fused multiply-adds are written out where they are wanted; the compiler adds none.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quantized_int8.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
// clang-format on

#include "kernels/quantized_common-inl.h"
#include "kernels/quantized_int8-inl.h"
#include "kernels/quantized_kernels.h"
#include "kernels/vector_ops-inl.h"

#include <algorithm>
#include <iterator>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------------------------------------
// Integer products over input rounded to 8 bits
//
// A packed row is read in runs of 64 bytes (the last one may hold 32). Taken as 32-bit lanes, a
// run's lane L covers columns [4L * 8 / bits, (4L + 4) * 8 / bits) of the run in every plane, so
// the input, stored plane after plane per run, multiplies it lane by lane: four unsigned weight
// bytes with four signed input bytes into one 32-bit sum. Each lane lies in one input block and
// one group, so a lane's sum times (group scale * block scale) is accumulated in float.
//
// 4- and 8-bit rows are read in quads of four runs first. Their lanes are transposed in blocks of
// 4 x 4 within each 128-bit block, so that lane 4i + k of the j-th vector holds lane 4i + j of run
// k: over the four vectors a lane covers 16 bytes of one run, which lie in one input block. A
// lane's integer sum then spans four vectors before it is scaled, a quarter of the float work.
// The input of a quad is stored in that order: vector j, plane p at (j * planes + p) * 64; its lane
// scales take the quad's first 16 of its 64 slots.

bool Int8Available() {
    return ORVIK_INT8_KERNELS;
}

#if ORVIK_INT8_KERNELS
ORVIK_INT8_BEGIN

// Plane kPlane of packed bytes, one value per byte.
template <int kBits, int kPlane, class VU8> HWY_INLINE VU8 PlaneBytes(VU8 v) {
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
    // The rounded values are integers of at most 127 in size, so their sums over a block are exact
    // in any order: each block's is taken as its values are stored.
    thread_local std::vector<float> blockSums;
    blockSums.assign(size_t(blocks), 0.0f);
    // Plain pointers: each use of a thread_local vector would go through the thread's storage.
    float* const blockSum = blockSums.data();
    const float* const inverses = inverse.data();
    auto put = [&](hn::Vec<decltype(d)> v, int64_t column, int8_t* out) {
        const auto inv = hn::Set(d, inverses[column / kActivationBlock]);
        const auto r = hn::Min(hn::Max(hn::Sub(hn::Add(hn::Mul(v, inv), magic), magic), lo), hi);
        hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, r)), d8, out);
        return r;
    };
    auto count = [&](hn::Vec<decltype(d)> r, int64_t column) {
        blockSum[column / kActivationBlock] += hn::GetLane(hn::SumOfLanes(d, r));
    };
    for (int64_t run = 0; run < rowBytes; run += 64) {
        const int64_t bytes = std::min<int64_t>(64, rowBytes - run), c0 = run * kPlanes;
        int8_t* out = q + c0;
        for (int64_t i = 0; i < bytes; i += N) {
            const float* xi = x + c0 + kPlanes * i;
            if constexpr (kPlanes == 1) {
                count(put(hn::LoadU(d, xi), c0 + i, out + i), c0 + i);
            } else if constexpr (kPlanes == 2) {
                const auto v0 = hn::LoadU(d, xi), v1 = hn::LoadU(d, xi + N);
                const auto r0 = put(hn::ConcatEven(d, v1, v0), c0 + 2 * i, out + i);
                count(hn::Add(r0, put(hn::ConcatOdd(d, v1, v0), c0 + 2 * i, out + bytes + i)), c0 + 2 * i);
            } else {
                const auto v0 = hn::LoadU(d, xi), v1 = hn::LoadU(d, xi + N);
                const auto v2 = hn::LoadU(d, xi + 2 * N), v3 = hn::LoadU(d, xi + 3 * N);
                const auto a = hn::ConcatEven(d, v1, v0), b = hn::ConcatEven(d, v3, v2);
                const auto c = hn::ConcatOdd(d, v1, v0), e = hn::ConcatOdd(d, v3, v2);
                const auto r0 = put(hn::ConcatEven(d, b, a), c0 + 4 * i, out + i);
                const auto r1 = put(hn::ConcatEven(d, e, c), c0 + 4 * i, out + bytes + i);
                const auto r2 = put(hn::ConcatOdd(d, b, a), c0 + 4 * i, out + 2 * bytes + i);
                const auto r3 = put(hn::ConcatOdd(d, e, c), c0 + 4 * i, out + 3 * bytes + i);
                count(hn::Add(hn::Add(r0, r1), hn::Add(r2, r3)), c0 + 4 * i);
            }
        }
    }
    constexpr int64_t kLanesPerBlock = kActivationBlock / (4 * kPlanes);
    for (int64_t b = 0; b < blocks; ++b)
        for (int64_t l = 0; l < kLanesPerBlock; ++l)
            laneScales[b * kLanesPerBlock + l] = scale[size_t(b)];
    // Quads in their transposed order, the lanes of each plane's four runs transposed as the
    // kernels transpose the weights.
    const hn::CappedTag<uint32_t, 16> du;
    const hn::Repartition<uint8_t, decltype(du)> du8;
    const int64_t part = int64_t(hn::Lanes(du8));
    for (int64_t quad = 0; quad < QuadsOf(kBits, rowBytes); ++quad) {
        auto* base = reinterpret_cast<uint8_t*>(q + quad * kQuadBytes * kPlanes);
        for (int64_t p = 0; p < kPlanes; ++p)
            for (int64_t at = 0; at < 64; at += part) {
                uint8_t* v[4];
                for (int64_t k = 0; k < 4; ++k)
                    v[k] = base + (k * kPlanes + p) * 64 + at;
                auto a = hn::BitCast(du, hn::LoadU(du8, v[0])), b = hn::BitCast(du, hn::LoadU(du8, v[1]));
                auto c = hn::BitCast(du, hn::LoadU(du8, v[2])), e = hn::BitCast(du, hn::LoadU(du8, v[3]));
                Transpose4(du, a, b, c, e);
                hn::StoreU(hn::BitCast(du8, a), du8, v[0]);
                hn::StoreU(hn::BitCast(du8, b), du8, v[1]);
                hn::StoreU(hn::BitCast(du8, c), du8, v[2]);
                hn::StoreU(hn::BitCast(du8, e), du8, v[3]);
            }
        for (int64_t lane = 0; lane < 16; ++lane)
            laneScales[quad * 64 + lane] =
                scale[size_t((quad * 2048 / kBits + QuadLaneColumn<kBits>(lane)) / kActivationBlock)];
    }
    // The bias term multiplies the same rounded input as the scales do: sum_c (s q_c + b) x~_c.
    // Against the exact sum it would leave b * sum_c (x~_c - x_c) in, which the centred weights
    // (b about -s * 2^(bits-1)) make larger than the rounding's own error.
    const int64_t blocksPerGroup = groupSize / kActivationBlock;
    for (int64_t g = 0; g < cols / groupSize; ++g) {
        float sum = 0;
        for (int64_t b = g * blocksPerGroup; b < (g + 1) * blocksPerGroup; ++b)
            sum += scale[size_t(b)] * blockSums[size_t(b)];
        sums[g] = sum;
    }
}

// Rows and tokens of one register block.
template <int R, int T> struct Int8Block {
    const uint8_t* w[R];  // packed rows
    const float* ws[R];   // their group scales as floats, followed by 16 more
    const int8_t* xq[T];  // input rows in kernel order
    const float* xs[T];   // their lane scales
    const float* wb[R];   // their group biases as floats, read to paddedGroups
    const float* xsum[T]; // the inputs' group sums, padded with zeros
    const float* wq[R];   // where a quad's group scales do not fit a vector: each quad lane's, 16 a quad
    const int32_t* quadGroups = nullptr; // the group of each quad lane within its quad
    int64_t paddedGroups = 0;
    int64_t ahead = 0; // with one token: bytes past the rows to fetch into cache meanwhile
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
    // The block's loops are unrolled so the accumulators stay in registers; left as loops, GCC
    // keeps them on the stack and every product waits on a store and a load.
    hn::Vec<D> acc[R][T];
    HWY_UNROLL(4)
    for (int r = 0; r < R; ++r) {
        HWY_UNROLL(4)
        for (int t = 0; t < T; ++t) {
            acc[r][t] = hn::Zero(d);
            for (int64_t g = 0; bias && g < k.paddedGroups; g += N)
                acc[r][t] = hn::MulAdd(hn::LoadU(d, k.wb[r] + g), hn::LoadU(d, k.xsum[t] + g), acc[r][t]);
        }
    }
    for (int64_t b = b0; b < b1; b += 4 * N) {
        const int64_t runStart = b / 64 * 64;
        const int64_t xOffset = runStart * kPlanes + (b - runStart);
        const int64_t g0 = (b * kPlanes) >> groupShift;
        hn::Vec<D> xs[T];
        HWY_UNROLL(4)
        for (int t = 0; t < T; ++t)
            xs[t] = hn::LoadU(d, k.xs[t] + b / 4);
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r) {
            if constexpr (T == 1)
                if (k.ahead)
                    hwy::Prefetch(k.w[r] + b + k.ahead);
            const auto v = hn::LoadU(du8, k.w[r] + b);
            const auto s =
                spans ? hn::TableLookupLanes(hn::LoadU(d, k.ws[r] + g0), idx) : hn::Set(d, k.ws[r][g0]);
            const auto p0 = PlaneBytes<kBits, 0>(v);
            const auto p1 = PlaneBytes<kBits, 1>(v);
            const auto p2 = PlaneBytes<kBits, 2>(v);
            const auto p3 = PlaneBytes<kBits, 3>(v);
            HWY_UNROLL(4)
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
    AddSums(d, acc, k.out);
}

// Adds the products over the first `quads` quads of the rows (see the top of this part), the
// accumulators starting from the bias term as in Int8Run. Rows go in pairs whose sums advance side
// by side, and a single token's sums are split by vector: the products' latency is four times their
// spacing, so at least eight independent sums are in flight.
template <int kBits, int R, int T>
HWY_INLINE void Int8Quads(Int8Block<R, T>& k, int64_t quads, int64_t groupSize) {
    constexpr int64_t kPlanes = 8 / kBits;
    constexpr int kPair = R == 1 ? 1 : 2;
    constexpr int kSplit = T == 1 ? 4 : 1; // partial sums per row and token
    // With the AVX-512 form of VNNI, whose sums do not saturate, a single token's high nibbles go
    // in unshifted: their products are 16 times the true ones, summed apart and shifted back.
    constexpr bool kHighNibbles = kBits == 4 && T == 1 && HWY_TARGET == HWY_AVX3_DL;
    const DQ d;
    const hn::RebindToSigned<DQ> di;
    const hn::RebindToUnsigned<DQ> du;
    const hn::Repartition<uint8_t, DQ> du8;
    const hn::Repartition<int8_t, DQ> di8;
    constexpr int64_t N = int64_t(hn::MaxLanes(DQ()));
    constexpr int64_t kParts = 64 / (4 * N); // vectors of each run per quad and plane
    const int64_t groupsPerQuad = 2048 / kBits / groupSize;
    // Where a quad's group scales fit one vector, each part's lane scales are a table look-up in
    // it; otherwise they come from each lane's scale, kept per row (k.wq).
    const bool lookup = groupsPerQuad <= N;
    using Indices = decltype(hn::SetTableIndices(d, k.quadGroups));
    Indices idx[kParts];
    for (int64_t p = 0; lookup && p < kParts; ++p)
        idx[p] = hn::SetTableIndices(d, k.quadGroups + p * N);
    hn::Vec<DQ> acc[R][T];
    HWY_UNROLL(4)
    for (int r = 0; r < R; ++r) {
        HWY_UNROLL(4)
        for (int t = 0; t < T; ++t) {
            acc[r][t] = hn::Zero(d);
            for (int64_t g = 0; g < k.paddedGroups; g += N)
                acc[r][t] = hn::MulAdd(hn::LoadU(d, k.wb[r] + g), hn::LoadU(d, k.xsum[t] + g), acc[r][t]);
        }
    }
    for (int64_t quad = 0; quad < quads; ++quad) {
        for (int64_t part = 0; part < 64; part += 4 * N) { // bytes of each run
            const int64_t wAt = quad * kQuadBytes + part, xAt = quad * kQuadBytes * kPlanes + part;
            const int64_t sAt = quad * 64 + part / 4;
            HWY_UNROLL(2)
            for (int r0 = 0; r0 < R; r0 += kPair) {
                hn::Vec<decltype(du8)> v[kPair][4];
                HWY_UNROLL(2)
                for (int i = 0; i < kPair; ++i) {
                    const uint8_t* wr = k.w[r0 + i] + wAt;
                    if constexpr (T == 1)
                        for (int64_t line = 0; part == 0 && line < kQuadBytes && k.ahead; line += 64)
                            hwy::Prefetch(wr + k.ahead + line);
                    auto a = hn::BitCast(du, hn::LoadU(du8, wr)),
                         b = hn::BitCast(du, hn::LoadU(du8, wr + 64));
                    auto c = hn::BitCast(du, hn::LoadU(du8, wr + 128)),
                         e = hn::BitCast(du, hn::LoadU(du8, wr + 192));
                    Transpose4(du, a, b, c, e);
                    v[i][0] = hn::BitCast(du8, a), v[i][1] = hn::BitCast(du8, b);
                    v[i][2] = hn::BitCast(du8, c), v[i][3] = hn::BitCast(du8, e);
                }
                hn::Vec<decltype(di)> sum[kPair][T][kSplit];
                HWY_UNROLL(2)
                for (int i = 0; i < kPair; ++i) {
                    HWY_UNROLL(4)
                    for (int t = 0; t < T; ++t) {
                        HWY_UNROLL(4)
                        for (int h = 0; h < kSplit; ++h)
                            sum[i][t][h] = hn::Zero(di);
                    }
                }
                HWY_UNROLL(4)
                for (int j = 0; j < 4; ++j) {
                    HWY_UNROLL(2)
                    for (int p = 0; p < kPlanes; ++p) {
                        HWY_UNROLL(2)
                        for (int i = 0; i < kPair; ++i) {
                            const auto plane = p == 0         ? PlaneBytes<kBits, 0>(v[i][j])
                                               : kHighNibbles ? hn::And(v[i][j], hn::Set(du8, 0xF0))
                                                              : PlaneBytes<kBits, kPlanes - 1>(v[i][j]);
                            HWY_UNROLL(4)
                            for (int t = 0; t < T; ++t) {
                                auto& s = sum[i][t][kHighNibbles ? j % 2 + 2 * p : j % kSplit];
                                s = Dot4<kBits>(s, plane,
                                                hn::LoadU(di8, k.xq[t] + xAt + (j * kPlanes + p) * 64));
                            }
                        }
                    }
                }
                HWY_UNROLL(2)
                for (int i = 0; i < kPair; ++i) {
                    const int r = r0 + i;
                    const hn::Vec<DQ> s =
                        lookup ? hn::TableLookupLanes(hn::LoadU(d, k.ws[r] + quad * groupsPerQuad),
                                                      idx[part / (4 * N)])
                               : hn::LoadU(d, k.wq[r] + quad * 16 + part / 4);
                    HWY_UNROLL(4)
                    for (int t = 0; t < T; ++t) {
                        auto total = sum[i][t][0];
                        if constexpr (kHighNibbles) {
                            total = hn::Add(hn::Add(total, sum[i][t][1]),
                                            hn::ShiftRight<4>(hn::Add(sum[i][t][2], sum[i][t][3])));
                        } else {
                            HWY_UNROLL(4)
                            for (int h = 1; h < kSplit; ++h)
                                total = hn::Add(total, sum[i][t][h]);
                        }
                        acc[r][t] = hn::MulAdd(hn::ConvertTo(d, total),
                                               hn::Mul(s, hn::LoadU(d, k.xs[t] + sAt)), acc[r][t]);
                    }
                }
            }
        }
    }
    AddSums(d, acc, k.out);
}

template <int kBits, int R, int T>
HWY_INLINE void Int8Tile(Int8Block<R, T>& k, int64_t rowBytes, int64_t groupSize) {
    const int64_t quads = QuadsOf(kBits, rowBytes), from = quads * kQuadBytes, full = rowBytes / 64 * 64;
    if (quads)
        Int8Quads<kBits, R, T>(k, quads, groupSize);
    if (from < full)
        Int8Run<kBits, R, T>(DQ(), k, from, full, 64, groupSize, quads == 0);
    if (full < rowBytes)
        Int8Run<kBits, R, T>(DQH(), k, full, rowBytes, 32, groupSize, full == 0);
}

// Without VNNI, the eight products of a part's lanes (four runs, two nibbles) go through pmaddubsw
// into 16-bit pair sums, added in 16 bits before one widening: 8 x 2 x 15 x 128 fits in 16 bits.
#undef ORVIK_PAIR_SUMS
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2 && HWY_TARGET != HWY_AVX3_DL
#define ORVIK_PAIR_SUMS 1
#define ORVIK_SUM_PAIRS(VEC, PREFIX, AND)                                                                    \
    /* Both nibbles of four-byte lanes against their inputs, in 16-bit pair sums. */                         \
    HWY_INLINE hn::VEC<int16_t> NibblePairs16(hn::VEC<uint8_t> v, hn::VEC<int8_t> xLow,                      \
                                              hn::VEC<int8_t> xHigh) {                                       \
        const auto mask = PREFIX##_set1_epi8(0x0F);                                                          \
        const auto low = AND(v.raw, mask), high = AND(PREFIX##_srli_epi16(v.raw, 4), mask);                  \
        return hn::VEC<int16_t>{PREFIX##_add_epi16(PREFIX##_maddubs_epi16(low, xLow.raw),                    \
                                                   PREFIX##_maddubs_epi16(high, xHigh.raw))};                \
    }                                                                                                        \
    HWY_INLINE hn::VEC<int32_t> WidenPairs(hn::VEC<int16_t> v) {                                             \
        return hn::VEC<int32_t>{PREFIX##_madd_epi16(v.raw, PREFIX##_set1_epi16(1))};                         \
    }
ORVIK_SUM_PAIRS(Vec256, _mm256, _mm256_and_si256)
#if HWY_TARGET <= HWY_AVX3
ORVIK_SUM_PAIRS(Vec512, _mm512, _mm512_and_si512)
#endif
#undef ORVIK_SUM_PAIRS
#else
#define ORVIK_PAIR_SUMS 0
template <class VU8, class VI8> HWY_INLINE VU8 NibblePairs16(VU8 v, VI8, VI8) {
    return v;
}
template <class V> HWY_INLINE V WidenPairs(V v) {
    return v;
}
#endif

// One token over R 4-bit rows made of whole quads whose group scales fit one vector: the product a
// decoding step spends its time in. The same sums as Int8Quads, with the input of each part loaded
// once for all R rows and each row's integer sums in two chains (low and high nibbles), so the
// loop holds nothing but the products. A row's result does not depend on R.
// The rows' group scales and biases are read where they are stored, kGroups (a quad's groups) at a
// time: a block of rows then costs nothing beyond its products, which matters for the short rows
// of small models (two quads a row at 1,024 columns).
template <int R, ScalarType kType, int kGroups>
HWY_INLINE void Int8SingleQuads4(const uint8_t* w, int64_t rowBytes, const void* scales, const void* biases,
                                 int64_t groups, const Int8Input& in, int64_t quads,
                                 const int32_t* quadGroups, int64_t ahead, float* y) {
    constexpr bool kHighNibbles = HWY_TARGET == HWY_AVX3_DL; // see Int8Quads
    constexpr bool kPairSums = ORVIK_PAIR_SUMS;
    const DQ d;
    const hn::RebindToSigned<DQ> di;
    const hn::RebindToUnsigned<DQ> du;
    const hn::Repartition<uint8_t, DQ> du8;
    const hn::Repartition<int8_t, DQ> di8;
    constexpr int64_t N = int64_t(hn::MaxLanes(DQ()));
    constexpr int64_t kParts = 64 / (4 * N);
    using Indices = decltype(hn::SetTableIndices(d, quadGroups));
    Indices idx[kParts];
    for (int64_t p = 0; p < kParts; ++p)
        idx[p] = hn::SetTableIndices(d, quadGroups + p * N);
    const auto low = hn::Set(du8, 0x0F), high = hn::Set(du8, 0xF0);
    hn::Vec<DQ> acc[R][1];
    HWY_UNROLL(4)
    for (int r = 0; r < R; ++r) {
        acc[r][0] = hn::Zero(d);
        int64_t g = 0;
        if constexpr (kGroups < N)
            for (; g + N <= groups; g += N)
                acc[r][0] = hn::MulAdd(GroupFloats<kType, int(N)>(biases, r * groups + g),
                                       hn::LoadU(d, in.sums + g), acc[r][0]);
        for (; g < groups; g += kGroups) // the input's sums are padded with zeros past the groups
            acc[r][0] = hn::MulAdd(GroupFloats<kType, kGroups>(biases, r * groups + g),
                                   hn::LoadU(d, in.sums + g), acc[r][0]);
    }
    for (int64_t quad = 0; quad < quads; ++quad) {
        if (ahead) {
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                const uint8_t* next = w + r * rowBytes + quad * kQuadBytes + ahead;
                hwy::Prefetch(next);
                hwy::Prefetch(next + 64);
                hwy::Prefetch(next + 128);
                hwy::Prefetch(next + 192);
            }
        }
        HWY_UNROLL(2)
        for (int64_t part = 0; part < kParts; ++part) {
            const int64_t wAt = quad * kQuadBytes + part * 4 * N, xAt = quad * kQuadBytes * 2 + part * 4 * N;
            const auto xs = hn::LoadU(d, in.scales + quad * 64 + part * N);
            hn::Vec<decltype(di8)> x[8];
            HWY_UNROLL(8)
            for (int i = 0; i < 8; ++i)
                x[i] = hn::LoadU(di8, in.q + xAt + i * 64);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                const uint8_t* wr = w + r * rowBytes + wAt;
                auto a = hn::BitCast(du, hn::LoadU(du8, wr)), b = hn::BitCast(du, hn::LoadU(du8, wr + 64));
                auto c = hn::BitCast(du, hn::LoadU(du8, wr + 128)),
                     e = hn::BitCast(du, hn::LoadU(du8, wr + 192));
                Transpose4(du, a, b, c, e);
                const hn::Vec<decltype(du8)> v[4] = {hn::BitCast(du8, a), hn::BitCast(du8, b),
                                                     hn::BitCast(du8, c), hn::BitCast(du8, e)};
                hn::Vec<decltype(di)> total;
                if constexpr (kPairSums) {
                    auto pairs = NibblePairs16(v[0], x[0], x[1]);
                    HWY_UNROLL(3)
                    for (int j = 1; j < 4; ++j)
                        pairs = hn::Add(pairs, NibblePairs16(v[j], x[2 * j], x[2 * j + 1]));
                    total = WidenPairs(pairs);
                } else {
                    auto lo = hn::Zero(di), hi = hn::Zero(di);
                    HWY_UNROLL(4)
                    for (int j = 0; j < 4; ++j) {
                        lo = Dot4<4>(lo, hn::And(v[j], low), x[2 * j]);
                        hi = Dot4<4>(hi, kHighNibbles ? hn::And(v[j], high) : PlaneBytes<4, 1>(v[j]),
                                     x[2 * j + 1]);
                    }
                    total = hn::Add(lo, kHighNibbles ? hn::ShiftRight<4>(hi) : hi);
                }
                const auto scale = hn::TableLookupLanes(
                    GroupFloats<kType, kGroups>(scales, r * groups + quad * kGroups), idx[part]);
                acc[r][0] = hn::MulAdd(hn::ConvertTo(d, total), hn::Mul(scale, xs), acc[r][0]);
            }
        }
    }
    float out[R][1] = {};
    AddSums(d, acc, out);
    for (int r = 0; r < R; ++r)
        y[r] = out[r][0];
}

// Fetches into cache the group scales and biases of rows [r, r + 4), whose weights a block of
// single-token products fetches meanwhile.
inline void PrefetchRowScales(const QuantizedMatrix& w, int64_t r) {
    const int64_t groups = w.cols / w.groupSize, scaleBytes = w.scaleType == ScalarType::F32 ? 4 : 2;
    const auto* scales = static_cast<const uint8_t*>(w.scales) + r * groups * scaleBytes;
    const auto* biases = static_cast<const uint8_t*>(w.biases) + r * groups * scaleBytes;
    for (int64_t b = 0; b < 4 * groups * scaleBytes; b += 64) {
        hwy::Prefetch(scales + b);
        hwy::Prefetch(biases + b);
    }
}

// y[r0, r1) of one token over 4-bit rows of whole quads whose group scales fit one vector, four
// rows at a time, each block fetching the rows about `ahead` rows on.
template <ScalarType kType, int kGroups>
void Int8SingleRows4(const QuantizedMatrix& w, const Int8Input& x, int64_t r0, int64_t r1, int64_t ahead,
                     const int32_t* quadGroups, float* y) {
    constexpr int64_t kScaleBytes = kType == ScalarType::F32 ? 4 : 2;
    const int64_t rowBytes = w.cols / 2, groups = w.cols / w.groupSize, quads = rowBytes / kQuadBytes;
    const auto* packed = reinterpret_cast<const uint8_t*>(w.packed);
    const auto* scales = static_cast<const uint8_t*>(w.scales);
    const auto* biases = static_cast<const uint8_t*>(w.biases);
    for (int64_t r = r0; r < r1; r += 4) {
        const int64_t rows = std::min<int64_t>(4, r1 - r);
        const bool fetch = r + 4 + ahead <= w.rows;
        if (fetch)
            PrefetchRowScales(w, r + ahead);
        const uint8_t* rowsAt = packed + r * rowBytes;
        const uint8_t* s = scales + r * groups * kScaleBytes;
        const uint8_t* b = biases + r * groups * kScaleBytes;
        if (rows == 4)
            Int8SingleQuads4<4, kType, kGroups>(rowsAt, rowBytes, s, b, groups, x, quads, quadGroups,
                                                fetch ? ahead * rowBytes : 0, y + r);
        else
            for (int64_t i = 0; i < rows; ++i)
                Int8SingleQuads4<1, kType, kGroups>(
                    rowsAt + i * rowBytes, rowBytes, s + i * groups * kScaleBytes,
                    b + i * groups * kScaleBytes, groups, x, quads, quadGroups, 0, y + r + i);
    }
}

template <ScalarType kType>
void Int8SingleRows4Of(const QuantizedMatrix& w, const Int8Input& x, int64_t r0, int64_t r1, int64_t ahead,
                       const int32_t* quadGroups, float* y) {
    switch (512 / w.groupSize) { // groups in a quad
    case 16:
        return Int8SingleRows4<kType, 16>(w, x, r0, r1, ahead, quadGroups, y);
    case 8:
        return Int8SingleRows4<kType, 8>(w, x, r0, r1, ahead, quadGroups, y);
    default:
        return Int8SingleRows4<kType, 4>(w, x, r0, r1, ahead, quadGroups, y);
    }
}

// Group scales and biases of rows as floats, row after row and followed by 16 zeros, and where a
// quad's group scales do not fit one vector each quad lane's group scale, 16 a quad.
struct RowScales {
    std::vector<float> scales, biases, quad;
};

// y[t * yStride + r] for tokens [t0, t1) and rows [r0, r1). A single token streams the weights
// once, four rows at a time. More tokens go four at a time against pairs of rows, the tokens
// outermost: the tile's rows stay in cache while each block of input is read from the nearest one.
template <int kBits>
void Int8ProductBits(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0,
                     int64_t r1, float* y, int64_t yStride) {
    const int64_t rowBytes = w.cols * kBits / 8, groups = w.cols / w.groupSize;
    const int64_t quads = QuadsOf(kBits, rowBytes), groupsPerQuad = 2048 / kBits / w.groupSize;
    // Vectors too narrow to hold a quad's group scales take each lane's scale from a table.
    const bool laneTable = groupsPerQuad > int64_t(hn::MaxLanes(DQ()));
    const int groupShift = w.groupSize == 32 ? 5 : w.groupSize == 64 ? 6 : 7;
    int32_t quadGroups[16];
    for (int64_t l = 0; l < 16; ++l)
        quadGroups[l] = int32_t(QuadLaneColumn<kBits>(l) >> groupShift);
    const auto* packed = reinterpret_cast<const uint8_t*>(w.packed);
    const bool single = t0 + 1 == t1;
    const int64_t ahead = std::max<int64_t>(4, (8192 + rowBytes - 1) / rowBytes);
    // A single token over 4-bit rows of whole quads takes the kernel of its own.
    if (single && kBits == 4 && rowBytes % kQuadBytes == 0 && !laneTable) {
        const Int8Input x{in.q + t0 * w.cols, in.scales + t0 * in.lanes, in.sums + t0 * in.groups, in.lanes,
                          in.groups};
        float* out = y + t0 * yStride;
        switch (w.scaleType) {
        case ScalarType::BF16:
            return Int8SingleRows4Of<ScalarType::BF16>(w, x, r0, r1, ahead, quadGroups, out);
        case ScalarType::F16:
            return Int8SingleRows4Of<ScalarType::F16>(w, x, r0, r1, ahead, quadGroups, out);
        default:
            return Int8SingleRows4Of<ScalarType::F32>(w, x, r0, r1, ahead, quadGroups, out);
        }
    }
    thread_local RowScales rs;
    // Rows [r, r + n) into the slots from `slot` on, in one sweep. The kernels read past a row's
    // groups only where the input's sums are zero or their table selects nothing, and the last
    // row is followed by zeros.
    auto convert = [&](int64_t r, int64_t n, int64_t slot) {
        ToFloats(w.scales, w.scaleType, r * groups, n * groups, rs.scales.data() + slot * groups);
        ToFloats(w.biases, w.scaleType, r * groups, n * groups, rs.biases.data() + slot * groups);
        for (int64_t i = 0; laneTable && i < n; ++i)
            for (int64_t l = 0; l < quads * 16; ++l)
                rs.quad[size_t((slot + i) * quads * 16 + l)] =
                    rs.scales[size_t((slot + i) * groups + l / 16 * groupsPerQuad + quadGroups[l % 16])];
    };
    const int64_t slots = single ? 4 : r1 - r0;
    rs.scales.assign(size_t(slots * groups + 16), 0.0f);
    rs.biases.assign(size_t(slots * groups + 16), 0.0f);
    if (laneTable)
        rs.quad.resize(size_t(slots * quads * 16));
    // One register block: rows from r (in slots from `slot`), tokens from t.
    auto run = [&]<int R, int T>(int64_t r, int64_t slot, int64_t t) {
        Int8Block<R, T> k;
        for (int i = 0; i < R; ++i) {
            k.w[i] = packed + (r + i) * rowBytes;
            k.ws[i] = rs.scales.data() + (slot + i) * groups;
            k.wb[i] = rs.biases.data() + (slot + i) * groups;
            k.wq[i] = laneTable ? rs.quad.data() + (slot + i) * quads * 16 : nullptr;
        }
        for (int j = 0; j < T; ++j) {
            k.xq[j] = in.q + (t + j) * w.cols;
            k.xs[j] = in.scales + (t + j) * in.lanes;
            k.xsum[j] = in.sums + (t + j) * in.groups;
        }
        k.paddedGroups = in.groups;
        k.quadGroups = quadGroups;
        // A single input streams the weights once: fetch rows about 8 KiB ahead while these run.
        if (single && R == 4 && r + 4 + ahead <= w.rows)
            k.ahead = ahead * rowBytes;
        Int8Tile<kBits>(k, rowBytes, w.groupSize);
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < T; ++j)
                y[(t + j) * yStride + r + i] = k.out[i][j];
    };
    if (single) {
        for (int64_t r = r0; r < r1; r += 4) {
            const int64_t rows = std::min<int64_t>(4, r1 - r);
            if (r + 4 + ahead <= w.rows)
                PrefetchRowScales(w, r + ahead);
            convert(r, rows, 0);
            if (rows == 4)
                run.template operator()<4, 1>(r, 0, t0);
            else
                for (int64_t i = 0; i < rows; ++i)
                    run.template operator()<1, 1>(r + i, i, t0);
        }
        return;
    }
    convert(r0, r1 - r0, 0);
    int64_t t = t0;
    // Four tokens' input of a long row does not stay in the nearest cache while every row pair of
    // the tile reads it, so such rows go in blocks of quads, each block over all the pairs. The
    // blocks follow from the row length alone, so a token's result still does not depend on the
    // other tokens.
    constexpr int64_t kBlockQuads = 8; // four tokens' input of a block: 24 KiB at 4 bits
    if (quads > kBlockQuads && quads * kQuadBytes == rowBytes) {
        const int64_t blocks = (quads + kBlockQuads - 1) / kBlockQuads;
        thread_local std::vector<float> sums;
        // Rows [r, r + R) over quads [q0, q1) of four tokens from t, added to into[R][4].
        auto part = [&]<int R>(int64_t r, int64_t slot, int64_t q0, int64_t q1, float* into) {
            Int8Block<R, 4> k;
            for (int i = 0; i < R; ++i) {
                k.w[i] = packed + (r + i) * rowBytes + q0 * kQuadBytes;
                k.ws[i] = rs.scales.data() + (slot + i) * groups + q0 * groupsPerQuad;
                k.wb[i] = rs.biases.data() + (slot + i) * groups;
                k.wq[i] = laneTable ? rs.quad.data() + ((slot + i) * quads + q0) * 16 : nullptr;
            }
            for (int j = 0; j < 4; ++j) {
                k.xq[j] = in.q + (t + j) * w.cols + q0 * kQuadBytes * (8 / kBits);
                k.xs[j] = in.scales + (t + j) * in.lanes + q0 * 64;
                k.xsum[j] = in.sums + (t + j) * in.groups;
            }
            k.paddedGroups = q0 == 0 ? in.groups : 0; // the bias term goes with the first block
            k.quadGroups = quadGroups;
            Int8Quads<kBits, R, 4>(k, q1 - q0, w.groupSize);
            for (int i = 0; i < R; ++i)
                for (int j = 0; j < 4; ++j)
                    into[i * 4 + j] += k.out[i][j];
        };
        for (; t + 4 <= t1; t += 4) {
            sums.assign(size_t((r1 - r0) * 4), 0.0f);
            for (int64_t b = 0; b < blocks; ++b) {
                const int64_t q0 = quads * b / blocks, q1 = quads * (b + 1) / blocks;
                int64_t r = r0;
                for (; r + 2 <= r1; r += 2)
                    part.template operator()<2>(r, r - r0, q0, q1, sums.data() + (r - r0) * 4);
                if (r < r1)
                    part.template operator()<1>(r, r - r0, q0, q1, sums.data() + (r - r0) * 4);
            }
            for (int64_t r = r0; r < r1; ++r)
                for (int64_t j = 0; j < 4; ++j)
                    y[(t + j) * yStride + r] = sums[size_t((r - r0) * 4 + j)];
        }
    }
    for (; t + 4 <= t1; t += 4) {
        int64_t r = r0;
        for (; r + 2 <= r1; r += 2)
            run.template operator()<2, 4>(r, r - r0, t);
        if (r < r1)
            run.template operator()<1, 4>(r, r - r0, t);
    }
    for (; t < t1; ++t) {
        int64_t r = r0;
        for (; r + 4 <= r1; r += 4)
            run.template operator()<4, 1>(r, r - r0, t);
        for (; r < r1; ++r)
            run.template operator()<1, 1>(r, r - r0, t);
    }
}

ORVIK_INT8_END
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

void Int8Product(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0,
                 int64_t r1, float* y, int64_t yStride) {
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

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik::kernels {

HWY_EXPORT(Int8Available);
HWY_EXPORT(Int8Product);
HWY_EXPORT(Int8QuantizeRow);

bool int8Available() {
    return HWY_DYNAMIC_DISPATCH(Int8Available)();
}
void int8QuantizeRow(const QuantizedMatrix& w, const float* x, int8_t* q, float* laneScales, float* sums) {
    HWY_DYNAMIC_DISPATCH(Int8QuantizeRow)(w, x, q, laneScales, sums);
}
void int8Product(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0,
                 int64_t r1, float* y, int64_t yStride) {
    HWY_DYNAMIC_DISPATCH(Int8Product)(w, in, t0, t1, r0, r1, y, yStride);
}

} // namespace orvik::kernels
#endif // HWY_ONCE
