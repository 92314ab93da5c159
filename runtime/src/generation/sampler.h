#pragma once

// Picking the next token from logits: repetition penalty, temperature, top-p.

#include <orvik/generation.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace orvik {

class Sampler {
public:
    explicit Sampler(const GenerateParameters& settings);

    // Remembers tokens the penalty looks back on (the prompt's tail, then each sampled token).
    void observe(int32_t token);
    // Picks a token; `logits` is changed in place.
    int32_t sample(std::span<float> logits);

private:
    void penalise(std::span<float> logits) const;

    GenerateParameters settings_;
    std::mt19937_64 random_;
    std::vector<int32_t> recent_;
    std::vector<std::pair<float, int32_t>> scratch_;
    std::vector<float> weights_;
    std::vector<double> runSums_;
};

} // namespace orvik
