#include "generation/transformer_prompt_cache.h"

#include <algorithm>

namespace orvik {

TransformerPromptCache::TransformerPromptCache(const Transformer& model, uint64_t owner)
    : model_(model), owner_(owner), cache_(model.newCache()) {
    publish();
}

int64_t TransformerPromptCache::adopt(const std::vector<int32_t>& prompt, size_t limit) {
    const auto [cached, given] = std::mismatch(tokens_.begin(), tokens_.end(), prompt.begin(), prompt.end());
    const size_t common = std::min(size_t(cached - tokens_.begin()), limit);
    // Recurrent layers can only go back to a checkpoint, at or before the common prefix's end.
    cache_->trim(int64_t(common));
    tokens_.resize(size_t(cache_->length()));
    publish();
    return int64_t(tokens_.size());
}

bool TransformerPromptCache::run(const int32_t* tokens, size_t n, float* logits, std::stop_token stop) {
    bool done = false;
    try {
        done = model_.forward(tokens, int64_t(n), *cache_, logits, false, stop);
    } catch (...) {
        tokens_.resize(size_t(cache_->length()));
        publish();
        throw;
    }
    if (done)
        tokens_.insert(tokens_.end(), tokens, tokens + n);
    else
        tokens_.resize(size_t(cache_->length()));
    publish();
    return done;
}

bool TransformerPromptCache::denoise(const int32_t* tokens, size_t n, float* logits, std::stop_token stop) {
    const bool done = model_.denoise(tokens, int64_t(n), *cache_, logits, stop);
    publish(); // the room reserved for the tokens stays
    return done;
}

void TransformerPromptCache::publish() {
    count_.store(int64_t(tokens_.size()));
    bytes_.store(cache_->bytes());
}

} // namespace orvik
