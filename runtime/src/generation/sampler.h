#pragma once

// Picking the next token from logits: repetition penalty, temperature, top-p.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <orvik/generation.h>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

namespace orvik {

// Throws ModelError with its sentence when the logits are no longer numbers: finite weights can
// still overflow in use, and sampling from what is left would stream one token until the limit.
void requireFinite(std::span<const float> logits);

class Sampler {
public:
    explicit Sampler(const GenerateParameters& settings);

    // Remembers tokens the penalty looks back on (the prompt's tail, then each sampled token).
    void observe(int32_t token);
    // Picks a token; `logits` is changed in place.
    int32_t sample(std::span<float> logits);

private:
    // A token in the order of falling weight (ties by token), with the sum of its weight and all
    // before it.
    struct Position {
        int32_t token = -1;
        double through = 0;
    };
    static constexpr int kBucketBits = 11;
    static constexpr uint32_t kBuckets = 1u << kBucketBits;

    void penalise(std::span<float> logits) const;
    int32_t sampleNucleus(double total);
    uint32_t topBucket(double amount, double& before) const;
    void gather(std::array<uint16_t, 4> ranges);
    std::span<const int32_t> tokensOf(uint32_t bucket);
    Position locate(std::span<const int32_t> tokens, uint32_t low, int shift, double before, double amount,
                    size_t depth);

    GenerateParameters settings_;
    std::mt19937_64 random_;
    std::deque<int32_t> recent_;
    std::unordered_map<int32_t, int> recentCounts_; // the distinct tokens of recent_
    std::vector<float> weights_;
    std::vector<double> runSums_;

    // Top-p buckets the weights by their float bits, which order positive floats: the coarsest
    // level holds every token, each finer one the tokens of one bucket of the level above.
    std::vector<uint16_t> buckets_;
    std::array<double, kBuckets> sums_{};
    std::vector<int32_t> gatheredRoom_;
    std::span<const int32_t> gathered_; // tokens of the coarsest buckets the nucleus and draw need
    std::array<uint16_t, 4> gatheredRanges_{};
    std::vector<int32_t> selected_;
    std::array<std::vector<int32_t>, 4> levels_; // the finer levels' tokens
};

} // namespace orvik
