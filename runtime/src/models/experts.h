#pragma once

// Mixture-of-experts feed-forward blocks. A router picks a few experts for each token, whose gated
// feed-forward outputs are summed with the router's weights, plus an optional shared expert that
// every token goes through. The experts of a layer are stored stacked per projection, as
// MLX-format folders keep them: "<prefix>switch_mlp.gate_proj.weight" holds [experts][intermediate]
// [hidden] (packed like any other matrix when quantized).
//
// Decoding a token computes only its chosen experts' rows, as one job for the pool; a block of
// tokens is grouped by expert, so each expert's weights are read once per block, and the experts
// of a block are shared out over the pool whole.

#include "models/config.h"
#include "models/weights.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

class ThreadPool;

// The experts one token goes to, best first, and their weights. A tie goes to the expert with the
// lower index. logits: [config.count] router outputs; correctionBias: [config.count], added to the
// sigmoid scores for choosing only, or null; experts and weights: [config.perToken].
void routeToken(const ExpertsConfig& config, const float* logits, const float* correctionBias,
                int32_t* experts, float* weights);

class ExpertsBlock {
public:
    // Binds the block's tensors; throws ModelFormatError naming the tensor at fault (an expert
    // count that differs from config.count shows as a stacked tensor of the wrong shape).
    ExpertsBlock(WeightBinder& bind, const std::string& prefix, const ExpertsConfig& config, int64_t hidden,
                 const ExpertsLayout& layout = {});

    // out[n][hidden] = the block applied to x[n][hidden]; out may be x. The router reads
    // `routerInput` ([n][hidden]) when given, else x.
    void apply(const float* x, int64_t n, float* out, ThreadPool* pool,
               const float* routerInput = nullptr) const;

    // Bytes of weights read for one token: the router, perToken experts and the shared expert.
    size_t bytesPerToken() const;

private:
    struct Expert {
        Linear gate, up, down;
    };
    void decode(const float* x, const int32_t* chosen, const float* weights, float* out,
                ThreadPool* pool) const;
    void prefill(const float* x, int64_t n, const int32_t* chosen, const float* weights, float* out,
                 ThreadPool* pool) const;
    void prefillBlock(const float* x, int64_t n, const int32_t* chosen, const float* weights, float* out,
                      ThreadPool* pool) const;
    void addShared(const float* x, int64_t n, float* out, ThreadPool* pool) const;

    ExpertsConfig config_;
    int64_t hidden_;
    Linear router_;
    std::vector<float> correctionBias_;
    std::vector<float> expertScale_; // per expert, on its routing weight; empty: none
    std::vector<Expert> experts_;
    bool hasShared_ = false, hasSharedGate_ = false;
    Expert shared_;
    Linear sharedGate_;
};

} // namespace orvik
