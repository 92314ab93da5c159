#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace orvik;
using namespace orvik::testing;

TEST(KernelsAttention, MatchesTheReferenceForHeadsWindowsAndOffsets) {
    struct Case {
        int64_t heads, kvHeads, headDim, window, start, n;
    } cases[] = {
        {1, 1, 8, 0, 0, 1},    // a single position attends to itself only
        {4, 4, 16, 0, 0, 5},   // causal prefill from an empty cache
        {8, 2, 64, 0, 9, 3},   // grouped heads continuing a cache
        {16, 8, 128, 0, 40, 1}, // a decoding step at a Qwen3-like head shape
        {4, 1, 20, 4, 6, 7},   // sliding window shorter than the context, odd head size
        {2, 2, 32, 100, 3, 2}, // window longer than the context
    };
    ThreadPool pool(3);
    forEachTarget([&](const std::string& target) {
        for (const auto& c : cases) {
            std::mt19937 rng(uint32_t(c.heads * 100 + c.start));
            const AttentionParams p{c.heads, c.kvHeads, c.headDim, 1.0f / std::sqrt(float(c.headDim)), c.window};
            const int64_t positions = c.start + c.n;
            const auto q = randomFloats(size_t(c.n * c.heads * c.headDim), rng, -2, 2);
            const auto k = randomFloats(size_t(positions * c.kvHeads * c.headDim), rng, -2, 2);
            const auto v = randomFloats(size_t(positions * c.kvHeads * c.headDim), rng);
            std::vector<float> want(q.size()), got(q.size(), NAN);
            reference::attention(p, q.data(), c.n, c.start, k.data(), v.data(), want.data());
            attention(p, q.data(), c.n, c.start, k.data(), v.data(), got.data(), &pool);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], 1e-5f) << target << " heads " << c.heads << "/" << c.kvHeads << " window "
                                                    << c.window << " at " << i;
        }
    });
}

TEST(KernelsAttention, OnlyPositionsInsideTheWindowCount) {
    // One head, head size 1: values are the position numbers, keys all equal, so the output is
    // the mean of the positions attended to.
    const AttentionParams p{1, 1, 1, 1.0f, 3};
    std::vector<float> q(1, 1.0f), k(10, 1.0f), v(10), out(1);
    for (int i = 0; i < 10; ++i)
        v[size_t(i)] = float(i);
    attention(p, q.data(), 1, 9, k.data(), v.data(), out.data(), nullptr);
    EXPECT_FLOAT_EQ(out[0], 8.0f); // positions 7, 8, 9
    attention(AttentionParams{1, 1, 1, 1.0f, 0}, q.data(), 1, 9, k.data(), v.data(), out.data(), nullptr);
    EXPECT_FLOAT_EQ(out[0], 4.5f);
}
