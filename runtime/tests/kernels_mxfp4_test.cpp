/*
 * Checks the MXFP4 kernels against the reference versions, first decoding rows bit for bit, then
 * multiplying matrices by vectors. A fixture owns the packed codes and scales that its matrix view
 * points to. The product test sends the same tokens through the single-vector, prepared-input and
 * whole-matrix calls, for float and 8-bit activations, and compares them with one reference
 * result.
 */
#include "core/thread_pool.h"
#include "kernels/mxfp4.h"
#include "kernels_test_support.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::testing;

namespace {

// Owns the storage behind w: eight 4-bit codes per word and one scale byte per 32 columns, so cols
// must be a multiple of 32. A 37x288 matrix takes 1332 words and 333 scales. w holds raw pointers
// into the vectors, so a copied fixture would still point at the source's buffers.
struct Mxfp4Fixture {
    std::vector<uint32_t> packed;
    std::vector<uint8_t> scales;
    Mxfp4Matrix w;
    Mxfp4Fixture(int64_t rows, int64_t cols)
        : packed(size_t(rows * cols / 8)), scales(size_t(rows * cols / 32)) {
        w.packed = packed.data();
        w.scales = scales.data();
        w.rows = rows;
        w.cols = cols;
    }
};

} // namespace

TEST(KernelsMxfp4, EveryCodeAtEveryScaleDequantizesExactly) {
    // Row s holds the 16 codes twice at scale s, for every finite e8m0 scale.
    Mxfp4Fixture f(255, 32);
    for (int64_t r = 0; r < 255; ++r) {
        // Codes fill a word from the lowest four bits up, so even words hold codes 0 to 7 and odd
        // words 8 to 15.
        for (int64_t i = 0; i < 4; ++i)
            f.packed[size_t(r * 4 + i)] = i % 2 ? 0xFEDCBA98u : 0x76543210u;
        f.scales[size_t(r)] = uint8_t(r);
    }
    std::vector<float> got(32), want(32);
    for (int64_t r = 0; r < 255; ++r) {
        mxfp4DequantizeRow(f.w, r, got.data());
        reference::mxfp4DequantizeRow(f.w, r, want.data());
        // Comparing bytes also tells -0.0 from 0.0, which float equality would not.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), 32 * sizeof(float)), 0) << "scale " << r;
    }
    // The definition itself, at scale 2^0: codes 0..7 and their negatives.
    reference::mxfp4DequantizeRow(f.w, 127, want.data());
    // The code's top bit is the sign: code 13 is 8 + 5, the negative of code 5, hence -3.
    const float expected[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(want[size_t(i)], expected[i]) << "code " << i;
}

TEST(KernelsMxfp4, ProductsMatchTheReferenceForBothInputPrecisions) {
    // Widths of whole vectors of groups and of groups after them on every target; token counts
    // of whole and partial blocks of inputs.
    struct Case {
        int64_t rows, cols, m;
    };
    for (const Case c : {Case{70, 96, 3}, Case{37, 288, 5}, Case{130, 2880, 2}}) {
        std::mt19937 rng(5);
        Mxfp4Fixture f(c.rows, c.cols);
        for (auto& word : f.packed)
            word = uint32_t(rng());
        // Every scale occurs, the smallest ones included.
        for (size_t i = 0; i < f.scales.size(); ++i)
            f.scales[i] = i % 17 == 0 ? uint8_t(i % 3) : uint8_t(120 + rng() % 8);
        const auto x = randomFloats(size_t(c.m * c.cols), rng, -2, 2);
        // Float sums of long rows round by a share of the products' magnitude.
        std::vector<float> magnitude(size_t(c.m * c.rows)), row(size_t(c.cols));
        // Sums |w x| for each output, laid out token by token like the results, so one index
        // serves both in the tolerance.
        for (int64_t r = 0; r < c.rows; ++r) {
            reference::mxfp4DequantizeRow(f.w, r, row.data());
            for (int64_t t = 0; t < c.m; ++t)
                for (int64_t k = 0; k < c.cols; ++k)
                    magnitude[size_t(t * c.rows + r)] +=
                        std::fabs(row[size_t(k)] * x[size_t(t * c.cols + k)]);
        }
        ThreadPool pool(3);
        forEachTarget([&](const std::string& target) {
            for (ActivationPrecision precision : {ActivationPrecision::Float, ActivationPrecision::Int8}) {
                // Set before any product or preparation, since they all take the precision from
                // f.w.
                f.w.activations = precision;
                std::vector<float> want(size_t(c.m * c.rows)), vec(want.size()), mat(want.size()),
                    rows(want.size());
                // One object is refilled for each token, so preparing it again must replace the
                // previous token's input.
                Mxfp4Input prepared;
                for (int64_t t = 0; t < c.m; ++t) {
                    reference::mxfp4MatVec(f.w, x.data() + t * c.cols, want.data() + t * c.rows);
                    mxfp4MatVec(f.w, x.data() + t * c.cols, vec.data() + t * c.rows, &pool);
                    // An input prepared once, its rows taken in uneven ranges.
                    prepareMxfp4Input(f.w, x.data() + t * c.cols, prepared);
                    ASSERT_TRUE(prepared.fits(f.w));
                    // The step equals the length of the range, so the ranges meet without gap or
                    // overlap: 0-1, 1-3, 3-7, 7-15, 15-18 and so on, the last one cut at the row
                    // count. The output pointer stays at the token's first row.
                    for (int64_t r0 = 0; r0 < c.rows; r0 += 1 + r0 % 13)
                        mxfp4MatVecRows(f.w, prepared, r0, std::min(c.rows, r0 + 1 + r0 % 13),
                                        rows.data() + t * c.rows);
                }
                mxfp4MatMul(f.w, x.data(), c.m, mat.data(), &pool);
                for (size_t i = 0; i < want.size(); ++i) {
                    // With a wanted value of 0 and a magnitude of 100 this allows 1e-5 + 2e-5 =
                    // 3e-5, leaving room for sums whose large terms cancel.
                    const float tolerance = 1e-5f * (1 + std::fabs(want[i])) + 2e-7f * magnitude[i];
                    ASSERT_NEAR(vec[i], want[i], tolerance)
                        << target << ", " << c.cols << " columns, output " << i;
                    ASSERT_NEAR(mat[i], want[i], tolerance)
                        << target << ", " << c.cols << " columns, output " << i;
                    // Exact, unlike the checks against the reference: splitting the rows must not
                    // change a single value.
                    ASSERT_EQ(rows[i], vec[i]) << target << ", " << c.cols << " columns, output " << i;
                }
            }
        });
    }
}
