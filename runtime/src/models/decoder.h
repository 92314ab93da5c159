#pragma once

// A decoder computes the logits of a run of tokens from their embeddings through its layers,
// keeping what later positions need in the cache. Each architecture's description chooses one:
// the plain decoder of layers and blocks (plain_decoder.h), or one of its own.

#include "models/layer_mixer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace orvik {

class KVCache;
class Linear;
class ThreadPool;
class WeightBinder;
struct ModelConfig;

// One piece of a step: `n` tokens at positions from `start`.
struct DecoderPiece {
    const int32_t* tokens = nullptr;
    int64_t n = 0, start = 0;
    KVCache* cache = nullptr;
    // The last token's logits (vocabSize floats), or every token's with allLogits; null: none.
    float* logits = nullptr;
    bool allLogits = false;
    std::stop_token stop;
    // A step of one token is stopped only before its first layer when the model has recurrent
    // layers, so that their state is never lost; a longer one between any layers.
    bool stopAnywhere = false;
    bool bidirectional = false; // attention reaches the piece's later tokens too
    ThreadPool* pool = nullptr;
    bool* touched = nullptr; // set once a recurrent layer has moved the cache's state
};

// What the cache keeps of a layer.
struct LayerCache {
    KeyValueShape keysValues;
    size_t stateFloats = 0;
};

// Where a folder keeps the decoder's weights: `model` before the embeddings and the layers (e.g.
// "model." or "language_model.model."), `outer` before the output head ("" or "language_model.").
struct WeightPrefix {
    std::string model, outer;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Returns false when the piece's stop was requested between layers.
    virtual bool forward(const DecoderPiece& piece) const = 0;
    // Per layer, what the cache keeps.
    virtual std::vector<LayerCache> layout() const = 0;
    // Bytes of weights read for one decoded token.
    virtual size_t bytesPerToken() const = 0;
    // Bytes of buffers a piece takes per token.
    virtual int64_t pieceBytesPerToken() const = 0;
    // Whether forward() takes bidirectional pieces.
    virtual bool bidirectional() const { return false; }
};

using MakeDecoder = std::unique_ptr<Decoder> (*)(WeightBinder& bind, const ModelConfig& config,
                                                 const WeightPrefix& prefix);

// x[n][hidden] = the rows of `table` of the tokens, times `scale`.
void embedTokens(const Linear& table, const int32_t* tokens, int64_t n, float scale, float* x);
// logits[m][vocab] = head x for the normed rows x[m][hidden], times `scale` (and `rowScales[r]`
// for row r of the head when given), soft-capped at `softcap` when it is positive.
void headLogits(const Linear& head, const float* x, int64_t m, float* logits, int64_t vocab, float scale,
                const float* rowScales, float softcap, ThreadPool* pool);

// The prefix of the config's candidates under which the folder has the embeddings; throws
// ModelFormatError naming the first candidate's embeddings otherwise.
WeightPrefix findWeightPrefix(const WeightBinder& bind, const ModelConfig& config);
// The output head: the folder's own when it has one (some exports keep one beside tied
// embeddings), else the embeddings when the config ties them. `tied` says which.
Linear bindHead(WeightBinder& bind, const WeightPrefix& prefix, const ModelConfig& config,
                const Linear& embedding, bool& tied);

} // namespace orvik
