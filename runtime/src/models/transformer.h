#pragma once

// The decoder-only transformer behind every registered dense architecture; the differences
// between them are switches in ModelConfig.

#include "core/buffer.h"
#include "io/safetensors.h"
#include "models/config.h"
#include "models/weights.h"

#include <memory>
#include <stop_token>
#include <vector>

namespace orvik {

class ThreadPool;

// Keys and values of every layer for the positions processed so far. Grows on demand, so a
// conversation has no fixed length limit; memory is counted by the memory figures.
class KVCache {
public:
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim);

    int64_t length() const { return length_; }
    // Forgets positions from `length` on.
    void trim(int64_t length);
    void reserve(int64_t positions);

    // Stores keys and values ([n][kvHeads * headDim] each) of positions [at, at + n); room must
    // have been reserved.
    void write(int64_t layer, int64_t at, int64_t n, const float* keys, const float* values);
    // Keys of one head transposed: component d of position j at [d * keyStride() + j].
    const float* keysT(int64_t layer, int64_t kvHead) const {
        return keys_[size_t(layer)]->as<float>() + kvHead * headDim_ * keyStride();
    }
    // Rows a little longer than the capacity, so that they do not all fall into the same cache sets.
    int64_t keyStride() const { return capacity_ + 16; }
    // Values of one head: position j at [j * headDim].
    const float* values(int64_t layer, int64_t kvHead) const {
        return values_[size_t(layer)]->as<float>() + kvHead * capacity_ * headDim_;
    }
    void setLength(int64_t length) { length_ = length; }

private:
    int64_t kvHeads_, headDim_;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    std::vector<std::shared_ptr<Buffer>> keys_, values_;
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
        Linear q, k, v, o, gate, up, down;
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
