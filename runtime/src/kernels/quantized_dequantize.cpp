// Packed MLX-layout weights and dense rows as floats, compiled for every SIMD target Highway knows
// and dispatched at run time.

// Dequantization must round exactly like the reference (a multiply, then an add); fused
// multiply-adds are written out where they are wanted.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quantized_dequantize.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "kernels/quantized_common-inl.h"
#include "kernels/quantized_kernels.h"
#include "kernels/vector_ops-inl.h"

#include <vector>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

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
    const uint8_t* p =
        reinterpret_cast<const uint8_t*>(w.packed) + row * (w.cols * kBits / 8) + c0 * kBits / 8;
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
void QuantizedDequantizeTile(const QuantizedMatrix& w, int64_t r0, int64_t rows, int64_t c0, int64_t c1,
                             float* tile) {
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

void DenseRowImpl(const DenseMatrix& w, int64_t row, float* out) {
    ToFloats(w.data, w.type, row * w.cols, w.cols, out);
}

void DenseRowRange(const DenseMatrix& w, int64_t row, int64_t c0, int64_t count, float* out) {
    ToFloats(w.data, w.type, row * w.cols + c0, count, out);
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik::kernels {

HWY_EXPORT(QuantizedDequantizeRowImpl);
HWY_EXPORT(QuantizedDequantizeTile);
HWY_EXPORT(DenseRowImpl);
HWY_EXPORT(DenseRowRange);

void quantizedDequantizeRow(const QuantizedMatrix& w, int64_t row, float* out) {
    HWY_DYNAMIC_DISPATCH(QuantizedDequantizeRowImpl)(w, row, out);
}
void quantizedDequantizeTile(const QuantizedMatrix& w, int64_t r0, int64_t rows, int64_t c0, int64_t c1,
                             float* tile) {
    HWY_DYNAMIC_DISPATCH(QuantizedDequantizeTile)(w, r0, rows, c0, c1, tile);
}
void denseRow(const DenseMatrix& w, int64_t row, float* out) {
    HWY_DYNAMIC_DISPATCH(DenseRowImpl)(w, row, out);
}
void denseRowRange(const DenseMatrix& w, int64_t row, int64_t c0, int64_t count, float* out) {
    HWY_DYNAMIC_DISPATCH(DenseRowRange)(w, row, c0, count, out);
}

} // namespace orvik::kernels
#endif // HWY_ONCE
