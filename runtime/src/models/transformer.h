#pragma once

// A model's decoder over its mapped weights, as generation uses it: steps of any length, split
// into pieces that bound the buffers, with the cache kept consistent when a step stops or fails.
// What the layers compute is the decoder's that the architecture's description chooses.

#include "core/buffer.h"
#include "io/safetensors.h"
#include "models/config.h"
#include "models/decoder.h"
#include "models/kv_cache.h"

#include <memory>
#include <stop_token>
#include <vector>

namespace orvik {

class ThreadPool;

class Transformer {
public:
    // Binds the weights; throws ModelFormatError naming the file and tensor at fault.
    Transformer(ModelConfig config, SafetensorsArchive archive);
    ~Transformer();

    const ModelConfig& config() const { return config_; }
    std::unique_ptr<KVCache> newCache() const;

    // Runs `n` tokens at the positions after the cache's, appending their keys and values.
    // Writes the logits of the last token to `logits` (vocabSize floats), or of every token
    // ([n][vocabSize]) when `allLogits`. Returns false when `stop` was requested between layers,
    // with the cache as it was or, once recurrent layers have moved their state, shortened to
    // the state's latest checkpoint at or before its length (KVCache::trim's rule).
    bool forward(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, bool allLogits = false,
                 std::stop_token stop = {}, ThreadPool* pool = nullptr) const;

    // Runs `n` tokens at the positions after the cache's with attention over the cache and all
    // `n` of them (each token also sees those after it), writing every token's logits
    // ([n][vocabSize]). The cache keeps its length: what the tokens stored past it is not counted.
    // Only for decoders of plain attention layers; the `n` tokens go through in one piece. Returns
    // false when `stop` was requested between layers.
    bool denoise(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, std::stop_token stop = {},
                 ThreadPool* pool = nullptr) const;

    // Bytes of weights read for one decoded token.
    size_t bytesPerToken() const { return decoder_->bytesPerToken(); }
    // The mapped weight files.
    const SafetensorsArchive& archive() const { return archive_; }
    // Bytes of weights held in copies of their own, for tensors misaligned in the files.
    size_t copiedBytes() const {
        size_t bytes = 0;
        for (const auto& copy : copies_)
            bytes += copy->size();
        return bytes;
    }

    // The tokens of each piece a prompt of `n` goes through the layers in: as many as keep the
    // buffers of a piece within the piece budget (16 MiB unless set), and at least 64.
    int64_t pieceTokens(int64_t n) const;
    void setPieceBudget(int64_t bytes) { pieceBudget_ = bytes; }

private:
    ModelConfig config_;
    SafetensorsArchive archive_; // keeps the mapped files alive
    std::vector<std::shared_ptr<Buffer>> copies_;
    std::unique_ptr<const Decoder> decoder_;
    int64_t pieceBudget_ = int64_t(16) << 20;
};

} // namespace orvik
