// The products of many tokens over 4-bit rows on input rounded to 8 bits: a prompt's. A task
// unpacks its tile of rows once into a panel of bytes, the quads' lanes already transposed and
// split into low and high nibbles, with each lane's group scale beside them as floats, and then
// runs register blocks of rows by tokens over it: the panel is reused by every token, and the
// loop holds nothing but loads, the products and one scaling per lane and quad.
//
// A token's result takes exactly the arithmetic of the single-token kernel (Int8SingleQuads4 in
// quantized_int8.cpp): the same integer sums per lane, the same scaling in the same order, the
// same bias term and the same reduction, so a token has the same bits whether it was decoded or
// read as part of a prompt, and whatever tokens or rows shared its block.

// Fused multiply-adds are written out where they are wanted; the compiler adds none.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quantized_int8_gemm.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
// clang-format on

#include "kernels/quantized_common-inl.h"
#include "kernels/quantized_int8-inl.h"
#include "kernels/quantized_kernels.h"

#include <algorithm>
#include <cstring>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if ORVIK_INT8_KERNELS
ORVIK_INT8_BEGIN

constexpr int64_t kLanes = int64_t(hn::MaxLanes(DQ()));

// Makes the compiler take v as computed here, so that it keeps it in a register rather than load it
// again for each use.
template <class V> HWY_INLINE void KeepInRegister(V& v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    asm("" : "+v"(v.raw));
#else
    (void)v;
#endif
}

// Dot4 with both inputs in registers: the compiler would take the input from memory for every row
// it multiplies, and the loads, not the products, would then bound the loop.
template <class VI32, class VU8, class VI8> HWY_INLINE VI32 Dot4Registers(VI32 acc, VU8 w, VI8 x) {
#if HWY_TARGET == HWY_AVX3_DL
    asm("vpdpbusd %2, %1, %0" : "+v"(acc.raw) : "v"(w.raw), "v"(x.raw));
    return acc;
#else
    return Dot4<4>(acc, w, x);
#endif
}
constexpr int64_t kParts = 64 / (4 * kLanes); // vectors of each run per quad
// A panel's slot for one row, quad and part: its four vectors of packed bytes transposed, whose low
// nibbles the input's vector 2j multiplies and high ones vector 2j + 1, then the lanes' group scales.
// Kept packed, the panel is half the size and half the stores to write.
constexpr int64_t kSlotBytes = 4 * 4 * kLanes + 4 * kLanes;

bool Int8GemmFits(const QuantizedMatrix& w) {
    const int64_t rowBytes = w.cols / 2, groupsPerQuad = 512 / w.groupSize;
    return w.bits == 4 && rowBytes % kQuadBytes == 0 && groupsPerQuad <= kLanes;
}

// Rows [r0, r0 + rows) unpacked: the slots row after row, and each row's bias vectors, the floats
// the single-token kernel multiplies the input's group sums by, at the sums' offsets `biasAt`.
struct Panel {
    std::vector<uint8_t> storage; // the slots, from its first cache line on
    uint8_t* slots = nullptr;
    std::vector<float> bias;
    std::vector<int64_t> biasAt;
    int64_t slotsPerRow = 0, biasPerRow = 0;

    const uint8_t* slotsOf(int64_t row) const { return slots + row * slotsPerRow * kSlotBytes; }
    const float* biasOf(int64_t row) const { return bias.data() + row * biasPerRow * kLanes; }
};

constexpr int64_t kPackAhead = 16384;

template <ScalarType kType, int kGroups>
void PackPanel(const QuantizedMatrix& w, int64_t r0, int64_t rows, Panel& panel) {
    const DQ d;
    const hn::RebindToUnsigned<DQ> du;
    const hn::Repartition<uint8_t, DQ> du8;
    const int64_t rowBytes = w.cols / 2, groups = w.cols / w.groupSize, quads = rowBytes / kQuadBytes;
    const int groupShift = w.groupSize == 32 ? 5 : w.groupSize == 64 ? 6 : 7;
    int32_t quadGroups[16];
    for (int64_t l = 0; l < 16; ++l)
        quadGroups[l] = int32_t(QuadLaneColumn<4>(l) >> groupShift);
    using Indices = decltype(hn::SetTableIndices(d, quadGroups));
    Indices idx[kParts];
    for (int64_t p = 0; p < kParts; ++p)
        idx[p] = hn::SetTableIndices(d, quadGroups + p * kLanes);
    panel.biasAt.clear();
    {
        int64_t g = 0;
        if constexpr (kGroups < kLanes)
            for (; g + kLanes <= groups; g += kLanes)
                panel.biasAt.push_back(g);
        for (; g < groups; g += kGroups)
            panel.biasAt.push_back(g);
    }
    panel.slotsPerRow = quads * kParts;
    panel.biasPerRow = int64_t(panel.biasAt.size());
    panel.storage.resize(size_t(rows * panel.slotsPerRow * kSlotBytes + 63));
    panel.slots = panel.storage.data() + (64 - reinterpret_cast<uintptr_t>(panel.storage.data()) % 64) % 64;
    panel.bias.resize(size_t(rows * panel.biasPerRow * kLanes));
    const auto* packed = reinterpret_cast<const uint8_t*>(w.packed);
    const uint8_t* end = packed + (r0 + rows) * rowBytes;
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t r = r0 + i;
        float* bias = panel.bias.data() + i * panel.biasPerRow * kLanes;
        for (int64_t b = 0; b < panel.biasPerRow; ++b) {
            const int64_t g = panel.biasAt[size_t(b)];
            const auto v = kGroups < kLanes && b < groups / kLanes
                               ? GroupFloats<kType, int(kLanes)>(w.biases, r * groups + g)
                               : GroupFloats<kType, kGroups>(w.biases, r * groups + g);
            hn::StoreU(v, d, bias + b * kLanes);
        }
        const uint8_t* row = packed + r * rowBytes;
        uint8_t* slot = panel.slots + i * panel.slotsPerRow * kSlotBytes;
        for (int64_t quad = 0; quad < quads; ++quad) {
            const auto groupScales = GroupFloats<kType, kGroups>(w.scales, r * groups + quad * kGroups);
            // The packed rows are read from memory once for all the tokens: fetch well ahead, so
            // that many lines are on their way at once.
            const uint8_t* ahead = row + quad * kQuadBytes + kPackAhead;
            if (ahead + kQuadBytes <= end)
                for (int64_t line = 0; line < kQuadBytes; line += 64)
                    hwy::Prefetch(ahead + line);
            for (int64_t part = 0; part < kParts; ++part, slot += kSlotBytes) {
                const uint8_t* at = row + quad * kQuadBytes + part * 4 * kLanes;
                auto a = hn::BitCast(du, hn::LoadU(du8, at)), b = hn::BitCast(du, hn::LoadU(du8, at + 64));
                auto c = hn::BitCast(du, hn::LoadU(du8, at + 128)),
                     e = hn::BitCast(du, hn::LoadU(du8, at + 192));
                Transpose4(du, a, b, c, e);
                const hn::Vec<decltype(du8)> v[4] = {hn::BitCast(du8, a), hn::BitCast(du8, b),
                                                     hn::BitCast(du8, c), hn::BitCast(du8, e)};
                for (int j = 0; j < 4; ++j)
                    hn::StoreU(v[j], du8, slot + j * 4 * kLanes);
                hn::StoreU(hn::TableLookupLanes(groupScales, idx[part]), d,
                           reinterpret_cast<float*>(slot + 4 * 4 * kLanes));
            }
        }
    }
}

template <ScalarType kType>
void PackPanelOf(const QuantizedMatrix& w, int64_t r0, int64_t rows, Panel& panel) {
    switch (512 / w.groupSize) { // groups in a quad
    case 16:
        return PackPanel<kType, 16>(w, r0, rows, panel);
    case 8:
        return PackPanel<kType, 8>(w, r0, rows, panel);
    default:
        return PackPanel<kType, 4>(w, r0, rows, panel);
    }
}

// out[t][r] for R panel rows from `row` and T tokens from `t`.
template <int R, int T>
HWY_INLINE void GemmBlock(const Panel& panel, int64_t row, const Int8Input& in, int64_t cols, int64_t t,
                          int64_t quads, float (&out)[T][R]) {
    const DQ d;
    const hn::RebindToSigned<DQ> di;
    const hn::Repartition<uint8_t, DQ> du8;
    const hn::Repartition<uint16_t, DQ> du16;
    const hn::Repartition<int8_t, DQ> di8;
    const auto low = hn::Set(du8, 0x0F);
    const uint8_t* w[R];
    const float* bias[R];
    hn::Vec<DQ> acc[R][T];
    HWY_UNROLL(4)
    for (int r = 0; r < R; ++r) {
        w[r] = panel.slotsOf(row + r);
        bias[r] = panel.biasOf(row + r);
        HWY_UNROLL(4)
        for (int j = 0; j < T; ++j)
            acc[r][j] = hn::Zero(d);
    }
    // The bias term, the blocks' chains side by side.
    for (int64_t b = 0; b < panel.biasPerRow; ++b) {
        hn::Vec<DQ> sums[T];
        HWY_UNROLL(4)
        for (int j = 0; j < T; ++j)
            sums[j] = hn::LoadU(d, in.sums + (t + j) * in.groups + panel.biasAt[size_t(b)]);
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r) {
            const auto v = hn::LoadU(d, bias[r] + b * kLanes);
            HWY_UNROLL(4)
            for (int j = 0; j < T; ++j)
                acc[r][j] = hn::MulAdd(v, sums[j], acc[r][j]);
        }
    }
    const int8_t* xq[T];
    const float* xs[T];
    HWY_UNROLL(4)
    for (int j = 0; j < T; ++j) {
        xq[j] = in.q + (t + j) * cols;
        xs[j] = in.scales + (t + j) * in.lanes;
    }
    for (int64_t quad = 0; quad < quads; ++quad) {
        HWY_UNROLL(2)
        for (int64_t part = 0; part < kParts; ++part) {
            const int64_t slot = (quad * kParts + part) * kSlotBytes, xAt = quad * 512 + part * 4 * kLanes;
            hn::Vec<decltype(di)> sum[R][T];
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                HWY_UNROLL(4)
                for (int j = 0; j < T; ++j)
                    sum[r][j] = hn::Zero(di);
            }
            HWY_UNROLL(8)
            for (int i = 0; i < 8; ++i) {
                hn::Vec<decltype(di8)> x[T];
                HWY_UNROLL(4)
                for (int j = 0; j < T; ++j) {
                    x[j] = hn::LoadU(di8, xq[j] + xAt + i * 64);
                    KeepInRegister(x[j]);
                }
                HWY_UNROLL(4)
                for (int r = 0; r < R; ++r) {
                    const auto packed = hn::LoadU(du8, w[r] + slot + i / 2 * 4 * kLanes);
                    const auto v =
                        i % 2 ? hn::And(hn::BitCast(du8, hn::ShiftRight<4>(hn::BitCast(du16, packed))), low)
                              : hn::And(packed, low);
                    HWY_UNROLL(4)
                    for (int j = 0; j < T; ++j)
                        sum[r][j] = Dot4Registers(sum[r][j], v, x[j]);
                }
            }
            hn::Vec<DQ> scale[T];
            HWY_UNROLL(4)
            for (int j = 0; j < T; ++j)
                scale[j] = hn::LoadU(d, xs[j] + quad * 64 + part * kLanes);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                const auto s = hn::LoadU(d, reinterpret_cast<const float*>(w[r] + slot + 4 * 4 * kLanes));
                HWY_UNROLL(4)
                for (int j = 0; j < T; ++j)
                    acc[r][j] = hn::MulAdd(hn::ConvertTo(d, sum[r][j]), hn::Mul(s, scale[j]), acc[r][j]);
            }
        }
    }
    // Reduced token by token, so that each token's rows come out side by side as y holds them; an
    // accumulator's sum does not depend on the others it is folded with.
    hn::Vec<DQ> byToken[T][R];
    HWY_UNROLL(4)
    for (int j = 0; j < T; ++j) {
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r)
            byToken[j][r] = acc[r][j];
    }
    AddSums(d, byToken, out);
}

constexpr int kBlockRows = 3, kBlockTokens = 4;

template <int R, int T>
HWY_INLINE void GemmOut(const Panel& panel, int64_t row, int64_t r, const Int8Input& in, int64_t cols,
                        int64_t t, int64_t quads, float* y, int64_t yStride) {
    float out[T][R] = {};
    GemmBlock<R, T>(panel, row, in, cols, t, quads, out);
    for (int j = 0; j < T; ++j)
        std::memcpy(y + (t + j) * yStride + r, out[j], sizeof(out[j]));
}

// Rows [r, r + R) over tokens [t0, t1), the last block of fewer tokens.
template <int R>
HWY_INLINE void GemmRows(const Panel& panel, int64_t row, int64_t r, const Int8Input& in, int64_t cols,
                         int64_t t0, int64_t t1, int64_t quads, float* y, int64_t yStride) {
    int64_t t = t0;
    for (; t + kBlockTokens <= t1; t += kBlockTokens)
        GemmOut<R, kBlockTokens>(panel, row, r, in, cols, t, quads, y, yStride);
    switch (t1 - t) {
    case 3:
        return GemmOut<R, 3>(panel, row, r, in, cols, t, quads, y, yStride);
    case 2:
        return GemmOut<R, 2>(panel, row, r, in, cols, t, quads, y, yStride);
    case 1:
        return GemmOut<R, 1>(panel, row, r, in, cols, t, quads, y, yStride);
    default:
        return;
    }
}

// Byte ranges of the rows a task takes next, fetched into the core's cache a share at a time while
// this one computes: packed at the start of the next task, they would otherwise come from memory
// as a burst too short for the hardware's own fetching to get going.
struct Fetch {
    const uint8_t* at[3] = {};
    int64_t bytes[3] = {}, done[3] = {};

    explicit Fetch(const kernels::UpcomingRows& next) {
        if (!next.w)
            return;
        const QuantizedMatrix& w = *next.w;
        const int64_t rowBytes = w.cols * w.bits / 8;
        const int64_t scaleBytes = w.cols / w.groupSize * (w.scaleType == ScalarType::F32 ? 4 : 2);
        at[0] = reinterpret_cast<const uint8_t*>(w.packed) + next.r0 * rowBytes;
        at[1] = static_cast<const uint8_t*>(w.scales) + next.r0 * scaleBytes;
        at[2] = static_cast<const uint8_t*>(w.biases) + next.r0 * scaleBytes;
        bytes[0] = (next.r1 - next.r0) * rowBytes;
        bytes[1] = bytes[2] = (next.r1 - next.r0) * scaleBytes;
    }
    // Share `part` of `parts` of every range.
    void share(int64_t part, int64_t parts) {
        for (int k = 0; k < 3; ++k)
            for (const int64_t until = bytes[k] * (part + 1) / parts; done[k] < until; done[k] += 64)
                __builtin_prefetch(at[k] + done[k], 0, 2);
    }
};

void Int8Gemm(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0, int64_t r1,
              float* y, int64_t yStride, const kernels::UpcomingRows& next) {
    thread_local Panel panel;
    switch (w.scaleType) {
    case ScalarType::BF16:
        PackPanelOf<ScalarType::BF16>(w, r0, r1 - r0, panel);
        break;
    case ScalarType::F16:
        PackPanelOf<ScalarType::F16>(w, r0, r1 - r0, panel);
        break;
    default:
        PackPanelOf<ScalarType::F32>(w, r0, r1 - r0, panel);
        break;
    }
    const int64_t quads = w.cols / 2 / kQuadBytes;
    // Tokens outermost: a block's input stays in the nearest cache while the panel streams past.
    Fetch fetch(next);
    const int64_t blocks = (t1 - t0 + kBlockTokens - 1) / kBlockTokens;
    for (int64_t t = t0; t < t1; t += kBlockTokens) {
        const int64_t t2 = std::min(t1, t + kBlockTokens);
        // Over the second half, so that the rows are still in cache when wanted.
        if (const int64_t block = (t - t0) / kBlockTokens; block >= blocks / 2)
            fetch.share(block - blocks / 2, blocks - blocks / 2);
        int64_t r = r0;
        for (; r + kBlockRows <= r1; r += kBlockRows)
            GemmRows<kBlockRows>(panel, r - r0, r, in, w.cols, t, t2, quads, y, yStride);
        if (r1 - r == 2)
            GemmRows<2>(panel, r - r0, r, in, w.cols, t, t2, quads, y, yStride);
        else if (r1 - r == 1)
            GemmRows<1>(panel, r - r0, r, in, w.cols, t, t2, quads, y, yStride);
    }
}

ORVIK_INT8_END
#else
bool Int8GemmFits(const QuantizedMatrix&) {
    return false;
}
void Int8Gemm(const QuantizedMatrix&, const Int8Input&, int64_t, int64_t, int64_t, int64_t, float*, int64_t,
              const kernels::UpcomingRows&) {}
#endif // ORVIK_INT8_KERNELS

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik::kernels {

HWY_EXPORT(Int8GemmFits);
HWY_EXPORT(Int8Gemm);

bool int8GemmFits(const QuantizedMatrix& w) {
    return HWY_DYNAMIC_DISPATCH(Int8GemmFits)(w);
}
void int8Gemm(const QuantizedMatrix& w, const Int8Input& in, int64_t t0, int64_t t1, int64_t r0, int64_t r1,
              float* y, int64_t yStride, const kernels::UpcomingRows& next) {
    HWY_DYNAMIC_DISPATCH(Int8Gemm)(w, in, t0, t1, r0, r1, y, yStride, next);
}

} // namespace orvik::kernels
#endif // HWY_ONCE
