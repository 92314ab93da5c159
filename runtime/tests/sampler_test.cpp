#include "generation/sampler.h"

#include <gtest/gtest.h>

#include <map>

using namespace orvik;

namespace {

int32_t pick(GenerateParameters p, std::vector<float> logits, const std::vector<int32_t>& seen = {}) {
    Sampler s(p);
    for (int32_t t : seen)
        s.observe(t);
    return s.sample(logits);
}

TEST(Sampler, PicksByTheRules) {
    struct Case {
        const char* what;
        GenerateParameters p;
        std::vector<float> logits;
        std::vector<int32_t> seen;
        int32_t expected;
    };
    const Case cases[] = {
        {"temperature 0 is argmax", {.temperature = 0}, {0.1f, 3.0f, -1.0f, 2.9f}, {}, 1},
        {"negative temperature too", {.temperature = -1}, {5.0f, 3.0f}, {}, 0},
        {"tiny top-p keeps only the best", {.temperature = 5.0f, .topP = 0.01f, .seed = 3}, {1.0f, 1.2f, 0.9f}, {}, 1},
        {"penalty divides a positive logit", {.temperature = 0, .repetitionPenalty = 2.0f}, {2.0f, 1.5f}, {0}, 1},
        {"penalty multiplies a negative logit", {.temperature = 0, .repetitionPenalty = 2.0f}, {-1.0f, -1.5f}, {0}, 1},
        {"penalty looks back only 20 tokens",
         {.temperature = 0, .repetitionPenalty = 4.0f},
         {2.0f, 1.9f, 0.0f},
         {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick(c.p, c.logits, c.seen), c.expected) << c.what;
}

TEST(Sampler, SeedGivesOneStreamAndTemperatureSpreadsIt) {
    const std::vector<float> logits = {1.0f, 1.1f, 0.9f, 1.05f};
    GenerateParameters p{.temperature = 1.0f, .seed = 9};
    Sampler a(p), b(p);
    std::map<int32_t, int> counts;
    for (int i = 0; i < 400; ++i) {
        auto la = logits, lb = logits;
        int32_t x = a.sample(la);
        EXPECT_EQ(x, b.sample(lb));
        ++counts[x];
    }
    EXPECT_EQ(counts.size(), 4u); // every token drawn at some point
}

} // namespace

namespace {

TEST(Sampler, TopPKeepsTheNucleusEvenWhenItIsWide) {
    // 200 equally likely tokens: top-p 0.5 keeps exactly 100 of them.
    const std::vector<float> flat(200, 0.0f);
    Sampler s(GenerateParameters{.temperature = 1.0f, .topP = 0.5f, .seed = 5});
    std::map<int32_t, int> seen;
    for (int i = 0; i < 4000; ++i) {
        auto logits = flat;
        ++seen[s.sample(logits)];
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace

namespace {

TEST(Sampler, LargeVocabularyDrawsOnlyItsLikelyTokensWhereverTheyLie) {
    // Three equally likely tokens in different thousand-token stretches; the rest never come up.
    std::vector<float> logits(3000, -1000.0f);
    const std::vector<int32_t> likely = {10, 1500, 2999};
    for (int32_t t : likely)
        logits[size_t(t)] = 2.0f;
    for (float topP : {1.0f, 0.9f}) {
        Sampler s(GenerateParameters{.temperature = 0.8f, .topP = topP, .seed = 11});
        std::map<int32_t, int> seen;
        for (int i = 0; i < 3000; ++i) {
            auto l = logits;
            ++seen[s.sample(l)];
        }
        ASSERT_EQ(seen.size(), likely.size()) << "top-p " << topP;
        for (int32_t t : likely)
            EXPECT_GT(seen[t], 800) << "token " << t << " top-p " << topP;
    }
}

} // namespace
