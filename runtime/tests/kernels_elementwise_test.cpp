/*
 * Checks the elementwise kernels against their formulas written out in double precision: RMS and
 * layer norms, gated activations, exponential sampling weights, and the scaling and capping of
 * logits. Each test runs through forEachTarget, draws inputs from a generator with a fixed seed,
 * calls the kernel and recomputes the outputs one by one. Where a kernel overwrites its input, the
 * test hands it a copy and keeps the original for the expected values. Tolerances absorb float
 * rounding, while a plain sum or a maximum must match exactly.
 */
#include "core/thread_pool.h"
#include "kernels/elementwise.h"
#include "kernels_test_support.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::testing;

namespace {

// Root mean square with eps added under the root, so an all-zero row gives sqrt(eps) rather than a
// zero divisor. x must not be empty, since the sum is divided by its size.
double rmsOf(const std::vector<float>& x, double eps) {
    double sum = 0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(sum / double(x.size()) + eps);
}

} // namespace

TEST(KernelsElementwise, NormsMatchTheFormulaAtEveryLength) {
    const float eps = 1e-6f;
    forEachTarget([&](const std::string& target) {
        // The odd lengths leave a tail after vectors of any even width, while 16 and 1024 are
        // powers of two.
        for (int64_t n : {1, 5, 16, 67, 1024, 2051}) {
            // Seeding by length gives every target the same inputs for a given n.
            std::mt19937 rng{uint32_t(n)};
            const auto x = randomFloats(size_t(n), rng, -3, 3), y = randomFloats(size_t(n), rng, -3, 3);
            const auto w = randomFloats(size_t(n), rng, 0.5f, 1.5f);

            std::vector<float> normed(x.size());
            rmsNorm(x.data(), w.data(), normed.data(), n, eps);
            const double rms = rmsOf(x, eps);
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_NEAR(normed[i], x[i] / rms * w[i], 2e-5) << target << " n " << n << " at " << i;

            // sum is both input and output: the kernel adds y into it and writes the normalised
            // result to out.
            std::vector<float> sum = x, out(x.size());
            addRmsNorm(sum.data(), y.data(), w.data(), out.data(), n, eps);
            std::vector<float> expected(x.size());
            for (size_t i = 0; i < x.size(); ++i)
                expected[i] = x[i] + y[i];
            const double rmsSum = rmsOf(expected, eps);
            for (size_t i = 0; i < x.size(); ++i) {
                // One float addition has one correctly rounded result, so the sum must be exact;
                // only the norm gets a tolerance.
                ASSERT_EQ(sum[i], expected[i]) << target << " n " << n << " at " << i;
                ASSERT_NEAR(out[i], expected[i] / rmsSum * w[i], 2e-5) << target << " n " << n << " at " << i;
            }

            // Layer norms with and without a bias, in place, and on a row far from zero, whose
            // mean must not swallow its spread.
            for (const float offset : {0.0f, 1000.0f})
                for (const bool biased : {false, true}) {
                    // The expectation starts from row as stored, so rounding caused by adding the
                    // offset is not charged to the kernel. Near 1000 adjacent floats are about
                    // 6e-5 apart.
                    std::vector<float> row(x.size());
                    for (size_t i = 0; i < x.size(); ++i)
                        row[i] = x[i] + offset;
                    double mean = 0, variance = 0;
                    for (float v : row)
                        mean += v;
                    mean /= double(n);
                    for (float v : row)
                        variance += (v - mean) * (v - mean);
                    // With n = 1 the variance is 0 and inv is about 1000, but row[i] - mean is 0
                    // too, so the expected output is just the bias or zero.
                    const double inv = 1 / std::sqrt(variance / double(n) + eps);
                    // This out hides the outer one and serves as source and destination of the
                    // call; row keeps the input for the check.
                    std::vector<float> out = row;
                    layerNorm(out.data(), w.data(), biased ? y.data() : nullptr, out.data(), n, eps);
                    for (size_t i = 0; i < x.size(); ++i)
                        ASSERT_NEAR(out[i], (row[i] - mean) * inv * w[i] + (biased ? y[i] : 0.0f), 1e-4)
                            << target << " n " << n << " offset " << offset << " at " << i;
                }
        }
    });
}

TEST(KernelsElementwise, GatedActivationsMatchTheFormulaIncludingLargeInputs) {
    forEachTarget([&](const std::string& target) {
        // Lengths start at 3 so that the special values at indices 0, 1 and n - 1 land on
        // different elements.
        for (int64_t n : {3, 16, 100}) {
            std::mt19937 rng{uint32_t(n)};
            auto g = randomFloats(size_t(n), rng, -8, 8);
            auto u = randomFloats(size_t(n), rng, -2, 2);
            // Inputs whose exponentials overflow float; an up value past gpt-oss's clamp.
            g[0] = -200.0f;
            g[size_t(n) - 1] = 150.0f;
            u[1] = -9.5f;
            // Each activation overwrites its first argument with the gated product, so each gets
            // its own copy of g.
            auto silu = g, gelu = g, swiglu = g;
            siluMul(silu.data(), u.data(), n);
            geluTanhMul(gelu.data(), u.data(), n);
            const double limit = 7.0, alpha = 1.702;
            clampedSwigluMul(swiglu.data(), u.data(), n, float(limit), float(alpha));
            for (size_t i = 0; i < g.size(); ++i) {
                const double x = g[i];
                const double wantSilu = x / (1 + std::exp(-x)) * u[i];
                const double wantGelu =
                    0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))) * u[i];
                // The bound is absolute below magnitude 1 and relative above it, so results near
                // zero do not demand impossible relative accuracy.
                ASSERT_NEAR(silu[i], wantSilu, 1e-5 * std::max(1.0, std::fabs(wantSilu)))
                    << target << " at " << x;
                ASSERT_NEAR(gelu[i], wantGelu, 1e-5 * std::max(1.0, std::fabs(wantGelu)))
                    << target << " at " << x;
                // The gate is limited only from above, the up value on both sides. An input of 150
                // becomes a gate of 7, and an up value of -9.5 becomes -7, which makes the factor
                // up + 1 equal to -6.
                const double gate = std::min(x, limit), up = std::clamp(double(u[i]), -limit, limit);
                const double wantSwiglu = (up + 1) * gate / (1 + std::exp(-alpha * gate));
                ASSERT_NEAR(swiglu[i], wantSwiglu, 1e-5 * std::max(1.0, std::fabs(wantSwiglu)))
                    << target << " at " << x << ", " << u[i];
            }
        }
    });
}

TEST(KernelsElementwise, SamplingWeightsAndTheirRunSums) {
    forEachTarget([&](const std::string& target) {
        for (int64_t n : {1, 5, 16, 1024, 1500, 2051}) {
            std::mt19937 rng{uint32_t(n)};
            auto x = randomFloats(size_t(n), rng, -30, 30);
            x[size_t(n) / 2] = 31.0f; // the largest, away from the ends
            // The other values stay within 30, so 31 is the unique maximum, and subtracting it
            // below keeps every weight at or under 1.
            const float best = maxValue(x.data(), n);
            ASSERT_EQ(best, 31.0f) << target << " n " << n;

            std::vector<float> w(x.size());
            // Rounded up, so a last run shorter than kWeightRun still has its own sum.
            std::vector<double> runs(size_t((n + kWeightRun - 1) / kWeightRun));
            // The lowest possible exponent is (-30 - 31) / 0.7, about -87.1, whose exponential of
            // about 1.4e-38 is still a normal float.
            const float scale = 1.0f / 0.7f;
            const double total = expWeights(x.data(), n, best, scale, w.data(), runs.data());
            double want = 0;
            std::vector<double> wantRuns(runs.size());
            for (size_t i = 0; i < x.size(); ++i) {
                // The exponent is computed in float and only then widened, so the check measures
                // the exponential and not the rounding of its argument.
                const double e = std::exp(double((x[i] - best) * scale));
                ASSERT_NEAR(w[i], e, 2e-6 * e + 1e-30) << target << " n " << n << " at " << i;
                want += e;
                wantRuns[i / size_t(kWeightRun)] += e;
            }
            EXPECT_NEAR(total, want, 1e-6 * want) << target << " n " << n;
            // Run sums are held to a share of the whole total, not of their own size, so a run of
            // tiny weights is not judged by its own relative error.
            for (size_t r = 0; r < runs.size(); ++r)
                EXPECT_NEAR(runs[r], wantRuns[r], 1e-6 * want) << target << " n " << n << " run " << r;
        }
    });
}

TEST(KernelsElementwise, FinishedLogitsAreScaledAndCappedInEveryColumnOfEveryRow) {
    ThreadPool pool(3);
    // Past one run of columns, with a tail shorter than a vector.
    const int64_t rows = 2, vocab = 8192 + 8192 + 5;
    // rowScales selects whether a vector with one factor per column, shared by all rows, is
    // passed; otherwise the kernel gets null. A cap of 0 means no cap.
    struct Case {
        float scale;
        bool rowScales;
        float cap;
    };
    forEachTarget([&](const std::string& target) {
        for (const Case& c :
             {Case{0.25f, false, 0}, Case{1.0f, true, 0}, Case{1.0f, false, 30.0f}, Case{0.5f, true, 5.0f}}) {
            std::mt19937 rng{7};
            auto logits = randomFloats(size_t(rows * vocab), rng, -60, 60);
            logits[3] = 1e4f, logits[size_t(vocab) + 1] = -1e4f; // saturate to the cap
            const auto scales = randomFloats(size_t(vocab), rng, 0.5f, 2.0f);
            auto got = logits;
            finishLogits(got.data(), rows, vocab, c.scale, c.rowScales ? scales.data() : nullptr, c.cap,
                         &pool);
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t i = 0; i < vocab; ++i) {
                    // The order matters because tanh is not linear: both scales apply before the
                    // cap. A logit of 40 with scale 0.5, column factor 1 and cap 5 becomes 20,
                    // then 5 * tanh(4), about 4.997.
                    double want = double(logits[size_t(r * vocab + i)]) * c.scale;
                    if (c.rowScales)
                        want *= scales[size_t(i)];
                    if (c.cap > 0)
                        want = c.cap * std::tanh(want / c.cap);
                    ASSERT_NEAR(got[size_t(r * vocab + i)], want, 2e-6 * std::max(1.0, std::fabs(want)))
                        << target << " scale " << c.scale << " cap " << c.cap << " row " << r << " column "
                        << i;
                }
        }
    });
}
