#pragma once

// A reply by masked block diffusion (BlockDiffusionConfig), over a prompt cache.

#include "models/config.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <orvik/generation.h>
#include <span>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace orvik {

class Sampler;
class TransformerPromptCache;

struct BlockReply {
    int64_t generated = 0; // tokens of the reply, the stop token not among them
    StopReason reason = StopReason::stop;
    bool cancelled = false;
    std::optional<std::chrono::steady_clock::time_point> firstToken;
};

// Generates blocks after the cache's tokens; `logits` holds the causal logits after the last of
// them (vocabSize floats) and is used up. Each finished block, cut before a stop token or at
// `maxTokens`, goes to `onBlock` before the next one begins; the sampler observes its tokens.
// Every block but the last joins the cache, computed causally, so the cache holds what a
// prefill of the same tokens would. `stop` is looked at between steps.
BlockReply generateBlocks(TransformerPromptCache& cache, const BlockDiffusionConfig& config, Sampler& sampler,
                          std::vector<float>& logits, const std::unordered_set<int32_t>& stopTokens,
                          std::optional<int64_t> maxTokens, std::stop_token stop,
                          const std::function<void(std::span<const int32_t>)>& onBlock);

} // namespace orvik
