#include "core/thread_pool.h"
#include "io/safetensors.h"
#include "kernels/elementwise.h"
#include "model_test_support.h"
#include "models/weights.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <orvik/model_fixtures.h>
#include <random>

using namespace orvik;

namespace {

// A 4-bit, group-64 matrix of random values as a folder holds one, with bf16 scales near 0.01.
std::vector<fixtures::RawTensor> quantized(const std::string& name, int64_t rows, int64_t cols,
                                           std::mt19937& random) {
    std::vector<uint8_t> packed(size_t(rows * cols / 2)), scales(size_t(rows * cols / 64) * 2),
        biases(scales.size());
    for (auto& b : packed)
        b = uint8_t(random());
    for (size_t i = 0; i < scales.size(); i += 2) {
        scales[i] = uint8_t(random() & 0x3f), scales[i + 1] = 0x3c; // about 0.01
        biases[i] = uint8_t(random() & 0x7f), biases[i + 1] = 0xbd; // about -0.04
    }
    return {{name + ".weight", "U32", {rows, cols / 8}, packed},
            {name + ".scales", "BF16", {rows, cols / 64}, scales},
            {name + ".biases", "BF16", {rows, cols / 64}, biases}};
}

// The decoding step's gate and up products taken together, with the activation done by the task
// that computed each range of rows, give what the two products and one activation pass give, on
// every row once, however many threads share the job. Rows not a multiple of a block leave a
// short last range.
TEST(GatedPair, MatchesSeparateProductsAndOneActivationOnAnyPool) {
    std::mt19937 random(5);
    const int64_t rows = 200, cols = 256;
    std::vector<fixtures::RawTensor> tensors = quantized("gate", rows, cols, random);
    for (auto& t : quantized("up", rows, cols, random))
        tensors.push_back(std::move(t));
    tensors.push_back({"biased.bias", "F32", {rows}, std::vector<uint8_t>(size_t(rows) * 4, 0)});
    for (auto& t : quantized("biased", rows, cols, random))
        tensors.push_back(std::move(t));
    support::ScratchFolder scratch;
    fixtures::writeSafetensors(scratch.str() + "/model.safetensors", tensors);
    auto archive = SafetensorsArchive::openFolder(scratch.str());
    QuantizationConfig quantization;
    quantization.defaults = QuantSpec{};
    WeightBinder bind(archive, quantization);
    const Linear gate = bind.linear("gate", rows, cols, false), up = bind.linear("up", rows, cols, false);

    std::vector<float> x(static_cast<size_t>(cols));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (float& v : x)
        v = normal(random);
    std::vector<float> expected(static_cast<size_t>(rows)), upExpected(static_cast<size_t>(rows));
    gate.apply(x.data(), expected.data(), nullptr);
    up.apply(x.data(), upExpected.data(), nullptr);
    siluMul(expected.data(), upExpected.data(), rows);

    ThreadPool three(3), eight(8);
    for (ThreadPool* pool : {static_cast<ThreadPool*>(nullptr), &three, &eight}) {
        std::vector<float> g(size_t(rows), -1.0f), u(size_t(rows), -1.0f);
        auto finished = std::make_unique<std::atomic<int>[]>(size_t(rows));
        ASSERT_TRUE(applyGatedPair(
            gate, up, x.data(), g.data(), u.data(),
            [&](int64_t r0, int64_t r1) {
                siluMul(g.data() + r0, u.data() + r0, r1 - r0);
                for (int64_t r = r0; r < r1; ++r)
                    finished[size_t(r)]++;
            },
            pool));
        const int threads = pool ? pool->size() : 1;
        for (int64_t r = 0; r < rows; ++r) {
            EXPECT_EQ(finished[size_t(r)].load(), 1) << "row " << r << ", " << threads << " threads";
            EXPECT_EQ(g[size_t(r)], expected[size_t(r)]) << "row " << r << ", " << threads << " threads";
        }
    }

    // A bias would have to go in before the activation: such a pair is left to the plain products.
    const Linear biased = bind.linear("biased", rows, cols, true);
    std::vector<float> g(size_t(rows), -1.0f), u(size_t(rows), -1.0f);
    bool called = false;
    EXPECT_FALSE(applyGatedPair(
        biased, up, x.data(), g.data(), u.data(), [&](int64_t, int64_t) { called = true; }, &three));
    EXPECT_FALSE(called);
    EXPECT_EQ(g, std::vector<float>(size_t(rows), -1.0f));
}

} // namespace
