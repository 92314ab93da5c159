#include "core/thread_pool.h"
#include "kernels/quantized.h"
#include "kernels/quantized_kernels.h"
#include "kernels_test_support.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::testing;

namespace {

const char* name(ScalarType t) {
    return t == ScalarType::F32 ? "f32" : t == ScalarType::BF16 ? "bf16" : "f16";
}

// |got - want| within a relative bound of the sum of absolute products, which is what float
// reordering can change.
void expectClose(const std::vector<float>& got, const std::vector<float>& want,
                 const std::vector<float>& magnitude, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-5f * magnitude[i] + 1e-6f) << what << " at " << i;
}

// Per row and input row, the sum over columns of |w x|, which bounds what reordering the sum can
// change.
std::vector<float> magnitudes(const std::function<void(int64_t, float*)>& row, int64_t rows, int64_t cols,
                              const std::vector<float>& x, int64_t m) {
    std::vector<float> out(static_cast<size_t>(rows * m)), w(static_cast<size_t>(cols));
    for (int64_t r = 0; r < rows; ++r) {
        row(r, w.data());
        for (int64_t t = 0; t < m; ++t) {
            double s = 0;
            for (int64_t c = 0; c < cols; ++c)
                s += std::fabs(double(w[size_t(c)]) * x[size_t(t * cols + c)]);
            out[size_t(t * rows + r)] = float(s);
        }
    }
    return out;
}

struct Shape {
    int64_t rows, cols;
};

} // namespace

TEST(KernelsQuantized, DequantizedRowsMatchTheReferenceExactly) {
    forEachTarget([](const std::string& target) {
        for (int bits : {2, 3, 4, 5, 6, 8})
            for (int group : {32, 64, 128})
                for (ScalarType type : {ScalarType::BF16, ScalarType::F16, ScalarType::F32}) {
                    QuantizedFixture f(3, 256, bits, group, type, uint32_t(bits * 1000 + group));
                    std::vector<float> got(256), want(256);
                    for (int64_t r = 0; r < 3; ++r) {
                        quantizedDequantizeRow(f.matrix, r, got.data());
                        reference::quantizedDequantizeRow(f.matrix, r, want.data());
                        ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * 256), 0)
                            << target << " bits " << bits << " group " << group << " " << name(type)
                            << " row " << r;
                    }
                }
    });
}

// Per row and input row, how far rounding the input to 8 bits can move the exact product:
// sum over columns of |s q + b| times half the column's block scale.
std::vector<float> roundingBounds(const QuantizedMatrix& w, const std::vector<float>& x, int64_t m) {
    std::vector<float> out(static_cast<size_t>(w.rows * m)), row(static_cast<size_t>(w.cols)), dx;
    std::vector<int8_t> q(kActivationBlock);
    for (int64_t t = 0; t < m; ++t)
        for (int64_t b = 0; b < w.cols / kActivationBlock; ++b)
            dx.push_back(quantizeActivationBlock(x.data() + t * w.cols + b * kActivationBlock, q.data()));
    const int64_t blocks = w.cols / kActivationBlock;
    for (int64_t r = 0; r < w.rows; ++r) {
        reference::quantizedDequantizeRow(w, r, row.data());
        for (int64_t t = 0; t < m; ++t) {
            double s = 0;
            for (int64_t c = 0; c < w.cols; ++c)
                s += std::fabs(double(row[size_t(c)])) * 0.5 * dx[size_t(t * blocks + c / kActivationBlock)];
            out[size_t(t * w.rows + r)] = float(s);
        }
    }
    return out;
}

TEST(KernelsQuantized, MatVecAndMatMulMatchTheReference) {
    ThreadPool pool(3);
    // Rows not a multiple of four, rows of whole 64-byte runs or ending in a 32-byte one, of whole
    // 256-byte quads only (a decoding step's shapes), and long enough for several tokens' products
    // to go over them in blocks.
    const Shape shapes[] = {{1, 128}, {5, 256},   {67, 384}, {7, 320},
                            {4, 96},  {13, 2176}, {9, 1024}, {9, 4608}};
    forEachTarget([&](const std::string& target) {
        for (ActivationPrecision precision : {ActivationPrecision::Float, ActivationPrecision::Int8})
            for (int bits : {2, 3, 4, 5, 6, 8})
                for (int group : {32, 64, 128})
                    for (size_t shape = 0; shape < std::size(shapes); ++shape) {
                        const Shape& s = shapes[shape];
                        if (s.cols % group)
                            continue;
                        // Even widths take every stored scale type in turn, so that each reaches the
                        // decoding kernel (the last two shapes) at more than one group size.
                        const ScalarType types[] = {ScalarType::BF16, ScalarType::F16, ScalarType::F32};
                        const ScalarType type =
                            bits % 2 ? ScalarType::F16 : types[(shape + size_t(group / 64)) % 3];
                        QuantizedFixture f(s.rows, s.cols, bits, group, type, uint32_t(s.rows * 7 + bits));
                        f.matrix.activations = precision;
                        const bool int8 = usesInt8Activations(f.matrix);
                        const std::string what = target + (int8 ? " int8" : " float") + " bits " +
                                                 std::to_string(bits) + " group " + std::to_string(group) +
                                                 " shape " + std::to_string(s.rows) + "x" +
                                                 std::to_string(s.cols);
                        std::mt19937 rng(uint32_t(s.cols + group));
                        for (int64_t m : {1, 3, 6}) {
                            const auto x = randomFloats(size_t(m * s.cols), rng);
                            const auto mag = magnitudes(
                                [&](int64_t r, float* out) {
                                    reference::quantizedDequantizeRow(f.matrix, r, out);
                                },
                                s.rows, s.cols, x, m);
                            std::vector<float> want(size_t(m * s.rows)), got(want.size(), NAN),
                                serial(want.size(), NAN);
                            reference::quantizedMatMul(f.matrix, x.data(), m, want.data());
                            if (m == 1) {
                                quantizedMatVec(f.matrix, x.data(), got.data(), &pool);
                                quantizedMatVec(f.matrix, x.data(), serial.data(), nullptr);
                            } else {
                                quantizedMatMul(f.matrix, x.data(), m, got.data(), &pool);
                                quantizedMatMul(f.matrix, x.data(), m, serial.data(), nullptr);
                            }
                            expectClose(got, want, mag, what + " m " + std::to_string(m));
                            expectClose(serial, want, mag, what + " serial m " + std::to_string(m));
                            if (int8) { // and the integer form is the exact product up to the input's
                                        // rounding
                                QuantizedMatrix exactMatrix = f.matrix;
                                exactMatrix.activations = ActivationPrecision::Float;
                                std::vector<float> exact(want.size());
                                reference::quantizedMatMul(exactMatrix, x.data(), m, exact.data());
                                const auto bound = roundingBounds(f.matrix, x, m);
                                for (size_t i = 0; i < exact.size(); ++i)
                                    ASSERT_NEAR(got[i], exact[i], bound[i] + 2e-5f * mag[i] + 1e-6f)
                                        << what << " at " << i;
                            }
                            if (::testing::Test::HasFatalFailure())
                                return;
                        }
                    }
    });
}

// Rows enough for the pool to hand parts of one product to other threads, which must read the
// caller's prepared input.
TEST(KernelsQuantized, ProductsSplitOverThePoolMatchTheSerialOnes) {
    ThreadPool pool(4);
    for (ActivationPrecision precision : {ActivationPrecision::Float, ActivationPrecision::Int8})
        for (int bits : {4, 5}) {
            QuantizedFixture f(4096, 256, bits, 64, ScalarType::BF16, uint32_t(bits));
            f.matrix.activations = precision;
            std::mt19937 rng(5);
            const auto x = randomFloats(256, rng);
            std::vector<float> pooled(4096, NAN), serial(4096, NAN);
            quantizedMatVec(f.matrix, x.data(), pooled.data(), &pool);
            quantizedMatVec(f.matrix, x.data(), serial.data(), nullptr);
            EXPECT_EQ(pooled, serial)
                << "bits " << bits << (precision == ActivationPrecision::Int8 ? " int8" : " float");
        }
}

// A block of tokens that ends in one token takes that token alone, as a decoding step does: its
// products are the same bits as a single product of it, read from its own place in the input.
TEST(KernelsQuantized, TheLoneLastTokenOfABlockIsASingleProduct) {
    ThreadPool pool(3);
    const int64_t rows = 9, cols = 1024, m = 129; // blocks of 128 tokens at this width
    QuantizedFixture f(rows, cols, 4, 64, ScalarType::BF16, 21);
    std::mt19937 rng(4);
    const auto x = randomFloats(size_t(m * cols), rng);
    std::vector<float> all(size_t(m * rows), NAN), last(size_t(rows), NAN), want(size_t(rows), 0.0f);
    quantizedMatMul(f.matrix, x.data(), m, all.data(), &pool);
    quantizedMatVec(f.matrix, x.data() + (m - 1) * cols, last.data(), &pool);
    reference::quantizedMatVec(f.matrix, x.data() + (m - 1) * cols, want.data());
    EXPECT_EQ(std::vector<float>(all.end() - rows, all.end()), last);
    const auto mag =
        magnitudes([&](int64_t r, float* out) { reference::quantizedDequantizeRow(f.matrix, r, out); }, rows,
                   cols, std::vector<float>(x.end() - cols, x.end()), 1);
    expectClose(last, want, mag, "last token");
}

// A prompt's products over 4-bit rows of whole quads (whose group scales fit one vector) go through
// a kernel of their own, which must give every token the bits a decoding step gives it, whatever the
// token's place, the tokens and rows beside it or the tiles the pool splits them into: a prompt read
// in pieces, or a reply decoded after it, then computes what one call would.
TEST(KernelsQuantized, PromptProductsGiveEachTokenItsDecodingBits) {
    ThreadPool pool(3);
    struct Case {
        int64_t rows, cols;
        int group;
        ScalarType type;
    };
    // Rows of every remainder of the register blocks and tiles; one quad, several, and many.
    const Case cases[] = {{1, 512, 64, ScalarType::BF16},   {2, 1024, 32, ScalarType::F16},
                          {7, 1536, 128, ScalarType::F32},  {100, 1024, 64, ScalarType::BF16},
                          {37, 4608, 32, ScalarType::BF16}, {13, 2048, 128, ScalarType::F16}};
    forEachTarget([&](const std::string& target) {
        for (const Case& c : cases) {
            QuantizedFixture f(c.rows, c.cols, 4, c.group, c.type, uint32_t(c.rows + c.cols));
            // Narrower vectors than a quad's group scales take the general kernels.
            if (!usesInt8Activations(f.matrix) || !kernels::int8GemmFits(f.matrix))
                continue;
            std::mt19937 rng(uint32_t(c.cols));
            for (int64_t m : {2, 3, 5, 8, 13, 261}) {
                const auto x = randomFloats(size_t(m * c.cols), rng, -2.0f, 2.0f);
                std::vector<float> all(size_t(m * c.rows), NAN), one(size_t(c.rows), NAN);
                quantizedMatMul(f.matrix, x.data(), m, all.data(), &pool);
                for (int64_t t = 0; t < m; ++t) {
                    quantizedMatVec(f.matrix, x.data() + t * c.cols, one.data(), &pool);
                    ASSERT_EQ(std::memcmp(all.data() + t * c.rows, one.data(), one.size() * sizeof(float)), 0)
                        << target << " " << c.rows << "x" << c.cols << " group " << c.group << " m " << m
                        << " token " << t;
                }
            }
        }
    });
}

// Matrices sharing an input take it prepared once, in pieces of rows (as the layers' fused
// projections do); the pieces must add up to the whole product, and an input prepared for one
// layout must not be taken for another.
TEST(KernelsQuantized, RowsFromAPreparedInputMatchTheWholeProduct) {
    for (ActivationPrecision precision :
         {ActivationPrecision::Int8, ActivationPrecision::Float, ActivationPrecision::RoundedFloat})
        for (int bits : {4, 5}) {
            QuantizedFixture f(300, 512, bits, 64, ScalarType::BF16, uint32_t(bits + 11));
            f.matrix.activations = precision;
            std::mt19937 rng(3);
            const auto x = randomFloats(512, rng);
            std::vector<float> whole(300, NAN), pieces(300, NAN);
            quantizedMatVec(f.matrix, x.data(), whole.data(), nullptr);
            PreparedInput in;
            prepareInput(f.matrix, x.data(), in);
            for (auto [r0, r1] : {std::pair<int64_t, int64_t>{0, 16}, {16, 200}, {200, 300}})
                quantizedMatVecRows(f.matrix, in, r0, r1, pieces.data());
            EXPECT_EQ(pieces, whole) << "bits " << bits << " precision " << int(precision);
            EXPECT_TRUE(in.fits(f.matrix));
            QuantizedMatrix other = f.matrix;
            other.bits = bits == 4 ? 8 : 4;
            EXPECT_FALSE(in.fits(other));
            other = f.matrix;
            other.cols = 256;
            EXPECT_FALSE(in.fits(other));
        }
}

// The model runs a long prompt's feed-forward in steps of tokens that start on multiples of four,
// which leaves its results as they were only if a token's products do not depend on the tokens
// of the other blocks of four.
TEST(KernelsQuantized, ProductsFromABlockOfFourTokensOnMatchTheWholeCall) {
    ThreadPool pool(3);
    for (ActivationPrecision precision : {ActivationPrecision::Float, ActivationPrecision::Int8})
        for (int bits : {4, 8}) {
            const int64_t rows = 200, cols = 512, m = 70, from = 12;
            QuantizedFixture f(rows, cols, bits, 64, ScalarType::BF16, uint32_t(bits));
            f.matrix.activations = precision;
            std::mt19937 rng(9);
            const auto x = randomFloats(size_t(m * cols), rng);
            std::vector<float> whole(size_t(m * rows), NAN), part(size_t((m - from) * rows), NAN);
            quantizedMatMul(f.matrix, x.data(), m, whole.data(), &pool);
            quantizedMatMul(f.matrix, x.data() + from * cols, m - from, part.data(), &pool);
            EXPECT_EQ(std::vector<float>(whole.begin() + from * rows, whole.end()), part)
                << "bits " << bits << (precision == ActivationPrecision::Int8 ? " int8" : " float");
        }
}

// A product's finish, which a bias or an activation rides on, must see every value of the output
// once, already final, whatever the path and however many tokens share the product.
TEST(KernelsQuantized, FinishSeesEveryOutputOnceAndComputed) {
    ThreadPool pool(3);
    for (ActivationPrecision precision :
         {ActivationPrecision::Int8, ActivationPrecision::Float, ActivationPrecision::RoundedFloat})
        for (int bits : {4, 5})
            for (int64_t m : {1, 6, 70}) {
                const int64_t rows = 200, cols = 512; // several tiles of rows
                QuantizedFixture f(rows, cols, bits, 64, ScalarType::BF16, uint32_t(bits + m));
                f.matrix.activations = precision;
                std::mt19937 rng{uint32_t(m)};
                const auto x = randomFloats(size_t(m * cols), rng);
                std::vector<float> plain(size_t(m * rows), NAN), y(plain.size(), NAN),
                    seen(plain.size(), NAN);
                std::vector<std::atomic<int>> visits(plain.size());
                const ProductFinish finish = [&](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                    for (int64_t t = t0; t < t1; ++t)
                        for (int64_t r = r0; r < r1; ++r) {
                            seen[size_t(t * rows + r)] = y[size_t(t * rows + r)];
                            visits[size_t(t * rows + r)]++;
                        }
                };
                quantizedMatMul(f.matrix, x.data(), m, plain.data(), &pool);
                quantizedMatMul(f.matrix, x.data(), m, y.data(), &pool, &finish);
                const std::string what = "precision " + std::to_string(int(precision)) + " bits " +
                                         std::to_string(bits) + " m " + std::to_string(m);
                EXPECT_EQ(seen, plain) << what;
                EXPECT_EQ(y, plain) << what;
                for (size_t i = 0; i < visits.size(); ++i)
                    ASSERT_EQ(visits[i].load(), 1) << what << " at " << i;
            }
}

TEST(KernelsQuantized, SharedProductsGiveEachMatrixItsOwnProduct) {
    // Matrices of one layout share the rounded input and one job; with a part of 8 bits, or on
    // exact input, each goes on its own. Rows that are no whole tile, and token counts of one
    // block of four, of a partial one and of two token blocks.
    struct Part {
        int64_t rows;
        int bits;
        bool finish;
    };
    struct Case {
        const char* what;
        std::vector<Part> parts;
        ActivationPrecision precision;
    };
    const std::vector<Case> cases = {
        {"one layout", {{100, 4, false}, {37, 4, true}, {64, 4, false}}, ActivationPrecision::Int8},
        {"other bits", {{70, 4, true}, {45, 8, false}}, ActivationPrecision::Int8},
        {"exact input", {{100, 4, true}, {37, 4, false}}, ActivationPrecision::Float},
    };
    ThreadPool pool(3);
    for (const Case& c : cases)
        for (int64_t m : {2, 7, 130}) {
            const int64_t cols = 512;
            std::mt19937 rng{uint32_t(m)};
            const auto x = randomFloats(size_t(m * cols), rng);
            std::vector<QuantizedFixture> fixtures;
            fixtures.reserve(c.parts.size());
            for (size_t p = 0; p < c.parts.size(); ++p) {
                fixtures.emplace_back(c.parts[p].rows, cols, c.parts[p].bits, 64, ScalarType::BF16,
                                      uint32_t(p + 1));
                fixtures.back().matrix.activations = c.precision;
            }
            std::vector<std::vector<float>> expected, got;
            std::vector<ProductFinish> finishes(c.parts.size());
            std::vector<MatMulPart> parts;
            for (size_t p = 0; p < c.parts.size(); ++p) {
                const int64_t rows = c.parts[p].rows;
                expected.emplace_back(size_t(m * rows), NAN);
                got.emplace_back(size_t(m * rows), NAN);
                float* y = got.back().data();
                finishes[p] = [y, rows](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                    for (int64_t t = t0; t < t1; ++t)
                        for (int64_t r = r0; r < r1; ++r)
                            y[t * rows + r] += float(r);
                };
                parts.push_back({&fixtures[p].matrix, y, c.parts[p].finish ? &finishes[p] : nullptr});
            }
            for (size_t p = 0; p < c.parts.size(); ++p)
                quantizedMatMul(fixtures[p].matrix, x.data(), m, expected[p].data(), &pool);
            quantizedMatMulShared(parts.data(), parts.size(), x.data(), m, &pool);
            for (size_t p = 0; p < c.parts.size(); ++p) {
                if (c.parts[p].finish)
                    for (int64_t t = 0; t < m; ++t)
                        for (int64_t r = 0; r < c.parts[p].rows; ++r)
                            expected[p][size_t(t * c.parts[p].rows + r)] += float(r);
                EXPECT_EQ(got[p], expected[p]) << c.what << " m " << m << " part " << p;
            }
        }
}

TEST(KernelsDense, MatVecMatMulAndRowsMatchTheReference) {
    ThreadPool pool(4);
    const Shape shapes[] = {{1, 7}, {9, 100}, {66, 1030}, {5, 2048}};
    forEachTarget([&](const std::string& target) {
        for (ScalarType type : {ScalarType::F32, ScalarType::BF16, ScalarType::F16})
            for (const Shape& s : shapes) {
                std::mt19937 rng(uint32_t(s.rows * 31 + s.cols));
                Scalars data(type, randomFloats(size_t(s.rows * s.cols), rng));
                const DenseMatrix w{data.bytes.data(), type, s.rows, s.cols};
                const std::string what =
                    target + " " + name(type) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols);
                std::vector<float> row(size_t(s.cols)), wantRow(size_t(s.cols));
                denseRow(w, s.rows - 1, row.data());
                reference::denseRow(w, s.rows - 1, wantRow.data());
                ASSERT_EQ(row, wantRow) << what;
                for (int64_t m : {1, 5}) {
                    const auto x = randomFloats(size_t(m * s.cols), rng);
                    const auto mag = magnitudes(
                        [&](int64_t r, float* out) { reference::denseRow(w, r, out); }, s.rows, s.cols, x, m);
                    std::vector<float> want(size_t(m * s.rows)), got(want.size(), NAN);
                    reference::denseMatMul(w, x.data(), m, want.data());
                    if (m == 1)
                        denseMatVec(w, x.data(), got.data(), &pool);
                    else
                        denseMatMul(w, x.data(), m, got.data(), &pool);
                    expectClose(got, want, mag, what + " m " + std::to_string(m));
                    if (::testing::Test::HasFatalFailure())
                        return;
                }
            }
    });
}
