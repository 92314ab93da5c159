#pragma once

// The prompt cache of a transformer: its KV cache (with the recurrent state and checkpoints) and
// the tokens that state was computed from, kept in step.

#include "models/transformer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <orvik/prompt_cache.h>
#include <stop_token>
#include <vector>

namespace orvik {

class TransformerPromptCache final : public PromptCache {
public:
    // `owner` names the container whose model fills the cache.
    TransformerPromptCache(const Transformer& model, uint64_t owner);

    int64_t tokenCount() const override { return count_.load(); }
    size_t bytes() const override { return bytes_.load(); }
    uint64_t owner() const { return owner_; }
    // Only while no turn runs on the cache.
    const std::vector<int32_t>& tokens() const { return tokens_; }

    // Keeps the longest common prefix of the cached tokens and `prompt`, at most `limit` tokens
    // of it, and forgets the rest; a model with recurrent layers goes back to its latest
    // checkpoint within that prefix. Returns the tokens kept, which `prompt` starts with.
    int64_t adopt(const std::vector<int32_t>& prompt, size_t limit);

    // Runs tokens after the cached ones through the model, writing the last one's logits; false
    // when stopped (the cache then holds what the model kept, see Transformer::forward).
    bool run(const int32_t* tokens, size_t n, float* logits, std::stop_token stop);
    // Reads tokens after the cached ones bidirectionally without keeping them, writing every one's
    // logits (Transformer::denoise); false when stopped.
    bool denoise(const int32_t* tokens, size_t n, float* logits, std::stop_token stop);

private:
    void publish();

    const Transformer& model_;
    const uint64_t owner_;
    std::unique_ptr<KVCache> cache_;
    std::vector<int32_t> tokens_; // the tokens whose state the cache holds
    std::atomic<int64_t> count_{0};
    std::atomic<size_t> bytes_{0};
};

} // namespace orvik
