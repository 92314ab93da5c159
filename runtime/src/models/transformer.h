#pragma once

// The decoder-only transformer behind every registered dense architecture; the differences
// between them are switches in ModelConfig.

#include "core/buffer.h"
#include "io/safetensors.h"
#include "models/config.h"
#include "models/experts.h"
#include "models/weights.h"

#include <memory>
#include <stop_token>
#include <vector>

namespace orvik {

class ThreadPool;

// Keys and values of every layer for the positions processed so far, in half precision. Grows
// by whole chunks on demand, so a conversation has no fixed length limit and growing never
// copies; memory is counted by the memory figures.
class KVCache {
public:
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim);

    int64_t length() const { return length_; }
    // Forgets positions from `length` on.
    void trim(int64_t length);
    void reserve(int64_t positions);
    void setLength(int64_t length) { length_ = length; }
    // The chunks of one layer, in the layout of kernels/attention.h.
    uint16_t* const* chunks(int64_t layer) const { return pointers_[size_t(layer)].data(); }
    // Bytes held for keys and values.
    size_t bytes() const;

private:
    int64_t kvHeads_, headDim_;
    int64_t length_ = 0;
    std::vector<std::vector<std::shared_ptr<Buffer>>> buffers_;
    std::vector<std::vector<uint16_t*>> pointers_;
};

class Transformer {
public:
    // Binds the weights; throws ModelFormatError naming the file and tensor at fault.
    Transformer(ModelConfig config, SafetensorsArchive archive);

    const ModelConfig& config() const { return config_; }
    std::unique_ptr<KVCache> newCache() const;

    // Runs `n` tokens at the positions after the cache's, appending their keys and values.
    // Writes the logits of the last token to `logits` (vocabSize floats), or of every token
    // ([n][vocabSize]) when `allLogits`. Returns false, with the cache as it was, when `stop`
    // was requested between layers.
    bool forward(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, bool allLogits = false,
                 std::stop_token stop = {}, ThreadPool* pool = nullptr) const;

    // Bytes of weights read for one decoded token.
    size_t bytesPerToken() const { return bytesPerToken_; }

private:
    struct Layer {
        std::vector<float> inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm;
        std::vector<float> qNorm, kNorm;
        std::vector<float> sinks; // per query head, when the config has attention sinks
        Linear q, k, v, o, gate, up, down;
        std::shared_ptr<const ExpertsBlock> experts; // instead of gate, up and down
        LayerSpec spec;
    };

    ModelConfig config_;
    SafetensorsArchive archive_; // keeps the mapped files alive
    std::vector<std::shared_ptr<Buffer>> copies_;
    Linear embedding_;
    Linear lmHead_;
    bool tied_ = false;
    std::vector<Layer> layers_;
    std::vector<float> finalNorm_;
    std::vector<float> globalFrequencies_, localFrequencies_;
    size_t bytesPerToken_ = 0;
};

} // namespace orvik
