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
#include <hwy/highway.h>

#include "kernels/vector_ops-inl.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/quantized.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
    std::vector<float> scales(static_cast<size_t>(groups * 4)), biases(static_cast<size_t>(groups * 4));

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
    std::vector<float> q(static_cast<size_t>(w.cols)), scales(static_cast<size_t>(groups)), biases(static_cast<size_t>(groups));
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
    PreparedVector(const QuantizedMatrix& w, const float* input)
        : x(static_cast<size_t>(w.cols)), sums(static_cast<size_t>(w.cols / w.groupSize)) {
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

} // namespace

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    if (!supported(w))
        return reference::quantizedDequantizeRow(w, row, out);
    HWY_DYNAMIC_DISPATCH(QuantizedDequantizeRowImpl)(w, row, out);
}

void quantizedMatVec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool* pool) {
    if (!supported(w))
        return reference::quantizedMatVec(w, x, y);
    PreparedVector in(w, x);
    overRows(w.rows, pool, grainFor(w.cols * w.bits / 8), [&](int64_t r0, int64_t r1) { in.rows(w, r0, r1, y); });
}

void quantizedMatMul(const QuantizedMatrix& w, const float* x, int64_t m, float* y, ThreadPool* pool) {
    if (!supported(w))
        return reference::quantizedMatMul(w, x, m, y);
    if (m < 4) {
        for (int64_t t = 0; t < m; ++t)
            quantizedMatVec(w, x + t * w.cols, y + t * w.rows, pool);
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
