#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels_test_support.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace orvik;
using namespace orvik::testing;

namespace {

// A cache with room for `positions` positions, the first `stored` of them (all unless said) filled
// from float rows ([positions][kvHeads * headDim]), in halves or, when `single`, floats; the rest
// holds NaNs, which must never reach an output.
struct CacheFixture {
    std::vector<std::vector<uint16_t>> storage;
    std::vector<uint16_t*> chunks;
    CacheFixture(int64_t kvHeads, int64_t headDim, int64_t positions, const std::vector<float>& keys,
                 const std::vector<float>& values, bool single = false, int64_t stored = -1) {
        for (int64_t at = 0; at < positions; at += kKVChunk) {
            // 0x7fc0 0x7fc0 is a float NaN, 0x7e00 a half one.
            storage.emplace_back(size_t(kvChunkElements(kvHeads, headDim) * (single ? 2 : 1)),
                                 uint16_t(single ? 0x7fc0 : 0x7e00));
            chunks.push_back(storage.back().data());
        }
        storeKeysValues(kvHeads, headDim, chunks.data(), 0, stored < 0 ? positions : stored, keys.data(),
                        values.data(), single);
    }
};

// Values that half precision holds exactly, so the reference sees what the cache stores.
std::vector<float> halfExact(size_t n, std::mt19937& rng) {
    std::uniform_int_distribution<int> dist(-1024, 1024);
    std::vector<float> v(n);
    for (auto& f : v)
        f = float(dist(rng)) / 256.0f;
    return v;
}

} // namespace

TEST(KernelsAttention, MatchesTheReferenceForHeadsWindowsAndOffsets) {
    struct Case {
        int64_t heads, kvHeads, headDim, window, start, n;
        bool sinks = false;         // a learned logit per head in every softmax
        bool bidirectional = false; // the new tokens see each other both ways
    } cases[] = {
        {1, 1, 8, 0, 0, 1},       // a single position attends to itself only
        {4, 4, 16, 0, 0, 5},      // causal prefill from an empty cache
        {8, 2, 64, 0, 9, 3},      // grouped heads continuing a cache
        {16, 8, 128, 0, 40, 1},   // a decoding step at a Qwen3-like head shape
        {4, 1, 20, 4, 6, 7},      // sliding window shorter than the context, odd head size
        {2, 2, 32, 100, 3, 2},    // window longer than the context
        {14, 2, 64, 0, 0, 40},    // seven heads per group, several query tiles
        {4, 2, 16, 0, 250, 20},   // new positions across a chunk boundary
        {8, 2, 64, 0, 700, 1},    // a long context, its keys split between jobs
        {8, 2, 64, 0, 700, 5},    // a short step over a long context: several tokens' splits
        {32, 8, 128, 0, 3000, 1}, // an 8B model's decoding step, four query heads per group
        {4, 1, 32, 50, 300, 37},  // window across blocks and chunks, several tiles
        {4, 4, 16, 0, 0, 5, true},
        {4, 1, 20, 4, 6, 7, true},
        {8, 2, 64, 0, 700, 1, true},         // sinks where split keys are merged
        {8, 2, 64, 0, 40, 16, false, true},  // a block read both ways over a cache
        {4, 1, 32, 0, 250, 37, false, true}, // across a chunk boundary, several tiles
        {8, 2, 64, 0, 700, 5, false, true},  // one tile over split keys
    };
    ThreadPool pool(3);
    // Half-precision caches hold values they store exactly; single-precision ones any floats,
    // which rounding them to halves would move far past the bound.
    forEachTarget([&](const std::string& target) {
        for (const auto& c : cases)
            for (const bool single : {false, true}) {
                std::mt19937 rng(uint32_t(c.heads * 100 + c.start));
                const auto sinks = randomFloats(size_t(c.heads), rng, -2, 2);
                const AttentionParams p{c.heads,        c.kvHeads,
                                        c.headDim,      1.0f / std::sqrt(float(c.headDim)),
                                        c.window,       c.sinks ? sinks.data() : nullptr,
                                        single,         0.0f,
                                        c.bidirectional};
                const int64_t positions = c.start + c.n;
                const auto q = randomFloats(size_t(c.n * c.heads * c.headDim), rng, -2, 2);
                const size_t elements = size_t(positions * c.kvHeads * c.headDim);
                const auto k = single ? randomFloats(elements, rng, -4, 4) : halfExact(elements, rng);
                const auto v = single ? randomFloats(elements, rng, -4, 4) : halfExact(elements, rng);
                CacheFixture cache(c.kvHeads, c.headDim, positions, k, v, single);
                std::vector<float> want(q.size());
                reference::attention(p, q.data(), c.n, c.start, k.data(), v.data(), want.data());
                for (ThreadPool* on : {&pool, static_cast<ThreadPool*>(nullptr)}) {
                    std::vector<float> got(q.size(), NAN);
                    attention(p, q.data(), c.n, c.start, cache.chunks.data(), got.data(), on);
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_NEAR(got[i], want[i], 1e-5f)
                            << target << " heads " << c.heads << "/" << c.kvHeads << " window " << c.window
                            << " start " << c.start << " n " << c.n << (c.sinks ? " sinks" : "")
                            << (c.bidirectional ? " bidirectional" : "") << (single ? " single" : "")
                            << " at " << i << (on ? " pooled" : " inline");
                    if (c.n != 1 || c.bidirectional)
                        continue;
                    // A decoding step that leaves its own keys and values for attention to store
                    // gives the same output and leaves the same cache.
                    CacheFixture before(c.kvHeads, c.headDim, positions, k, v, single, c.start);
                    const size_t row = size_t(c.start * c.kvHeads * c.headDim);
                    const NewKeysValues store{before.chunks.data(), k.data() + row, v.data() + row};
                    std::vector<float> stored(q.size(), NAN);
                    attention(p, q.data(), 1, c.start, before.chunks.data(), stored.data(), on, &store);
                    EXPECT_EQ(stored, got) << target << " start " << c.start << (single ? " single" : "");
                    EXPECT_EQ(before.storage, cache.storage) << target << " start " << c.start;
                }
            }
    });
}

TEST(KernelsAttention, OnlyPositionsInsideTheWindowCount) {
    // One head, head size 1: values are the position numbers, keys all equal, so the output is
    // the mean of the positions attended to.
    std::vector<float> q(1, 1.0f), k(10, 1.0f), v(10), out(1);
    for (int i = 0; i < 10; ++i)
        v[size_t(i)] = float(i);
    CacheFixture cache(1, 1, 10, k, v);
    attention(AttentionParams{1, 1, 1, 1.0f, 3}, q.data(), 1, 9, cache.chunks.data(), out.data(), nullptr);
    EXPECT_FLOAT_EQ(out[0], 8.0f); // positions 7, 8, 9
    attention(AttentionParams{1, 1, 1, 1.0f, 0}, q.data(), 1, 9, cache.chunks.data(), out.data(), nullptr);
    EXPECT_FLOAT_EQ(out[0], 4.5f);
}

TEST(KernelsAttention, BidirectionalTokensAlsoSeeTheNewTokensAfterThem) {
    // Values are the position numbers and keys all equal: each output is the mean of the
    // positions attended to. Three new tokens at positions 7, 8 and 9.
    std::vector<float> q(3, 1.0f), k(10, 1.0f), v(10), out(3);
    for (int i = 0; i < 10; ++i)
        v[size_t(i)] = float(i);
    CacheFixture cache(1, 1, 10, k, v);
    AttentionParams p{1, 1, 1, 1.0f};
    for (const bool bidirectional : {false, true}) {
        p.bidirectional = bidirectional;
        attention(p, q.data(), 3, 7, cache.chunks.data(), out.data(), nullptr);
        EXPECT_FLOAT_EQ(out[0], bidirectional ? 4.5f : 3.5f);
        EXPECT_FLOAT_EQ(out[1], bidirectional ? 4.5f : 4.0f);
        EXPECT_FLOAT_EQ(out[2], 4.5f);
    }
}

TEST(KernelsAttention, MagnitudesBeyondHalfPrecisionSaturateInsteadOfBecomingInfinite) {
    std::vector<float> q(4, 1.0f), k(4, 1e6f), v = {1e6f, -1e6f, 3.0f, -2.0f}, out(4);
    CacheFixture cache(1, 4, 1, k, v);
    attention(AttentionParams{1, 1, 4, 1.0f, 0}, q.data(), 1, 0, cache.chunks.data(), out.data(), nullptr);
    EXPECT_EQ(out, (std::vector<float>{65504.0f, -65504.0f, 3.0f, -2.0f}));
}
