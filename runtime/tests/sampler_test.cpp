/*
 * Checks which token the sampler picks from a set of logits under temperature, top-p and
 * repetition penalty. Greedy cases have one right answer and are compared directly. Random cases
 * fix the seed and then either count which tokens turn up or compare each draw with SortedNucleus,
 * a plain reference that sorts the whole vocabulary. Sampling may rewrite the logits it is given,
 * so loops hand it a new copy for each draw.
 */
#include "generation/sampler.h"
#include "kernels/elementwise.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <random>
#include <set>

using namespace orvik;

namespace {

// Feeds the seen tokens, oldest first, to a new sampler and draws once, so no case affects
// another.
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
    // The penalty must lower a logit whatever its sign: 2.0 / 2 = 1.0 loses to 1.5, and -1.0 * 2 =
    // -2.0 loses to -1.5, while dividing -1.0 would raise it to -0.5 and let it win. In the last
    // case token 0 lies just outside the window and keeps 2.0; penalized it would be 0.5 and token
    // 1 would win.
    const Case cases[] = {
        {"temperature 0 is argmax", {.temperature = 0}, {0.1f, 3.0f, -1.0f, 2.9f}, {}, 1},
        {"negative temperature too", {.temperature = -1}, {5.0f, 3.0f}, {}, 0},
        {"tiny top-p keeps only the best",
         {.temperature = 5.0f, .topP = 0.01f, .seed = 3},
         {1.0f, 1.2f, 0.9f},
         {},
         1},
        {"penalty divides a positive logit",
         {.temperature = 0, .repetitionPenalty = 2.0f},
         {2.0f, 1.5f},
         {0},
         1},
        {"penalty multiplies a negative logit",
         {.temperature = 0, .repetitionPenalty = 2.0f},
         {-1.0f, -1.5f},
         {0},
         1},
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
    // More tokens would mean a nucleus that is too wide. Each of the 100 is expected about 40
    // times in 4000 draws, so a kept one is hardly ever missed.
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
    // Two of the three tokens hold only 2/3 of the weight, so top-p 0.9 still needs the third and
    // both settings must give the same set. Each token is expected about 1000 times, well above
    // the 800 asked for below.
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

namespace {

// Top-p as a sort of the whole vocabulary would do it: the tokens by falling weight (ties by
// token), the shortest head reaching topP of the total, and draws walking that head.
struct SortedNucleus {
    std::vector<int32_t> order;
    std::vector<float> w;
    // How many tokens at the front of order can be drawn.
    size_t kept = 0;
    // The summed weight of those tokens, which is the upper end of the range for draws.
    double cumulative = 0;
    SortedNucleus(const std::vector<float>& logits, float temperature, float topP)
        : order(logits.size()), w(logits.size()) {
        const float best = *std::max_element(logits.begin(), logits.end());
        const double total =
            expWeights(logits.data(), int64_t(logits.size()), best, 1.0f / temperature, w.data());
        std::iota(order.begin(), order.end(), 0);
        // A stable sort over ascending tokens leaves equal weights in token order, which settles
        // ties.
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return w[size_t(a)] > w[size_t(b)]; });
        // The token that crosses the threshold is kept as well: weights 0.5, 0.3 and 0.2 with
        // top-p 0.7 keep two, since 0.5 falls short and 0.8 does not. Tokens whose weight is zero
        // are never taken, even if the threshold has not been reached.
        while (kept < order.size() && w[size_t(order[kept])] > 0) {
            cumulative += w[size_t(order[kept++])];
            if (cumulative >= double(topP) * total)
                break;
        }
    }
    // Takes one random number per call and walks the kept tokens until their weights use it up. At
    // least one token must be kept.
    int32_t sample(std::mt19937_64& random) const {
        double target = std::uniform_real_distribution<double>(0.0, cumulative)(random);
        for (size_t i = 0; i < kept; ++i) {
            target -= w[size_t(order[i])];
            if (target <= 0)
                return order[i];
        }
        // Reached when rounding leaves a little of the target after the last weight.
        return order[kept - 1];
    }
};

TEST(Sampler, TopPDrawsWhatASortedNucleusDraws) {
    // Flat, peaked and two-peaked logits over a large vocabulary, at several thresholds: the
    // same seed gives the same tokens.
    std::mt19937 make(4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const int64_t vocab = 50000;
    std::vector<std::pair<const char*, std::vector<float>>> shapes;
    // The cast is spelled out because flat(size_t(vocab)) would declare a function. The other two
    // vectors copy flat for its size and are filled below.
    std::vector<float> flat(static_cast<size_t>(vocab)), peaked(flat), twoPeaks(flat);
    for (int64_t i = 0; i < vocab; ++i) {
        flat[size_t(i)] = noise(make);
        peaked[size_t(i)] = 3.0f * noise(make);
        twoPeaks[size_t(i)] = noise(make);
    }
    peaked[123] = 25.0f;
    // At temperature 0.7 the gap of 0.2 makes the first peak about 1.33 times as heavy as the
    // second, so it holds some 57% of the weight. Top-p 0.3 therefore keeps one token and 0.9
    // needs both. The heavier peak has the higher token, so weight order and token order differ.
    twoPeaks[40000] = 14.0f, twoPeaks[7] = 13.8f;
    shapes = {{"flat", flat}, {"peaked", peaked}, {"two peaks", twoPeaks}};
    for (const auto& [what, logits] : shapes)
        for (float topP : {0.3f, 0.9f, 0.95f, 0.999f}) {
            const GenerateParameters p{.temperature = 0.7f, .topP = topP, .seed = 21};
            Sampler s(p);
            const SortedNucleus reference(logits, 0.7f, topP);
            // Same seed as the sampler's. The two stay in step only while both use the random
            // numbers in the same way for each draw.
            std::mt19937_64 random(21);
            std::set<int32_t> drawn;
            for (int i = 0; i < 300; ++i) {
                auto l = logits;
                const int32_t expected = reference.sample(random);
                ASSERT_EQ(s.sample(l), expected) << what << " top-p " << topP << " draw " << i;
                drawn.insert(expected);
            }
            // Guards against a comparison that proves little: a nucleus of several tokens must
            // show at least two of them in 300 draws, and a nucleus of one must show just one.
            EXPECT_EQ(drawn.size() > 1, reference.kept > 1) << what << " top-p " << topP;
        }
}

TEST(Sampler, PenaltyCountsEachRecentTokenOnceAndForgetsOldOnes) {
    // Token 0 seen three times is divided once; once it leaves the window it is not at all.
    const GenerateParameters p{.temperature = 0, .repetitionPenalty = 1.5f, .repetitionContextSize = 3};
    Sampler s(p);
    for (int32_t t : {0, 0, 0})
        s.observe(t);
    std::vector<float> logits = {3.0f, 2.1f};
    EXPECT_EQ(s.sample(logits), 1); // 3 / 1.5 = 2 < 2.1
    // The penalized value is written back into the caller's logits. Dividing once per occurrence
    // would have left 3 / 1.5^3, about 0.89.
    EXPECT_FLOAT_EQ(logits[0], 2.0f);
    // Three more tokens fill the window of 3 and push out every 0.
    for (int32_t t : {1, 1, 1})
        s.observe(t);
    // Set again because the first draw changed them.
    logits = {3.0f, 2.1f};
    EXPECT_EQ(s.sample(logits), 0);
    // Now token 1 is the penalized one, 2.1 / 1.5 = 1.4, and token 0 wins with its full 3.0.
    EXPECT_FLOAT_EQ(logits[1], 1.4f);
}

} // namespace
