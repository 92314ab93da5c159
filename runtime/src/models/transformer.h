#pragma once

// The decoder-only transformer behind every registered dense architecture; the differences
// between them are switches in ModelConfig.

#include "core/buffer.h"
#include "io/safetensors.h"
#include "models/config.h"
#include "models/experts.h"
#include "models/recurrent_state.h"
#include "models/weights.h"

#include <array>
#include <memory>
#include <stop_token>
#include <vector>

namespace orvik {

class ThreadPool;
class ShortConv;
class GatedDeltaNet;
class Mamba1Mixer;
class Mamba2Mixer;
class LatentAttention;
class LightningAttention;
class AltUpDecoder;
class Gemma4Decoder;

// Keys and values of every layer for the positions processed so far, in half precision. Grows
// by whole chunks on demand, so a conversation has no fixed length limit and growing never
// copies; memory is counted by the memory figures. The chunks one growth adds to all layers
// share one block, large enough for the system to back with huge pages: attention streams the
// whole cache every token, and with small pages it spends a part of that on page walks.
//
// Models with recurrent layers also keep their state here. Going back then resumes from the
// latest of the state's checkpoints at or before the position asked for, so after trim() the
// length may be shorter than asked.
class KVCache {
public:
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim);
    // Keys and values only for the layers marked in `attention`, and recurrent state blocks of
    // `stateSizes` floats per layer; `single` keeps keys and values in single precision.
    // `layerKVHeads` and `layerHeadDims`, when given, hold each layer's own number of key and value
    // heads and their width.
    KVCache(std::vector<bool> attention, int64_t kvHeads, int64_t headDim,
            const std::vector<size_t>& stateSizes, bool single = false,
            std::vector<int64_t> layerKVHeads = {}, std::vector<int64_t> layerHeadDims = {});

    int64_t length() const { return length_; }
    // Forgets positions from `length` on.
    void trim(int64_t length);
    void reserve(int64_t positions);
    void setLength(int64_t length) { length_ = length; }
    // The chunks of one layer, in the layout of kernels/attention.h.
    uint16_t* const* chunks(int64_t layer) const { return pointers_[size_t(layer)].data(); }
    // Whether the chunks hold floats rather than halves.
    bool single() const { return single_; }
    // Bytes held for keys and values, and for recurrent state.
    size_t bytes() const;
    // The recurrent layers' state, or null for a model without them.
    RecurrentState* recurrent() { return recurrent_.get(); }

private:
    int64_t kvHeads_, headDim_;
    std::vector<int64_t> layerKVHeads_;  // empty: kvHeads_ in every layer
    std::vector<int64_t> layerHeadDims_; // empty: headDim_ in every layer
    bool single_ = false;
    int64_t length_ = 0;
    std::vector<bool> attention_;
    std::unique_ptr<RecurrentState> recurrent_;
    std::vector<std::shared_ptr<Buffer>> blocks_; // each holds the chunks one reserve() added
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
    size_t bytesPerToken() const { return bytesPerToken_; }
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
    // One piece of a step: `n` tokens at positions from `start`; the logits when `logits` is set.
    // `touched` is set once a recurrent layer has changed the state.
    // `bidirectional`: attention reaches the piece's later tokens too (see denoise).
    bool forwardPiece(const int32_t* tokens, int64_t n, int64_t start, bool stopAnywhere, KVCache& cache,
                      float* logits, bool allLogits, std::stop_token stop, ThreadPool* pool, bool& touched,
                      bool bidirectional = false) const;

    // A norm's scale and, for layer norms with biases, its bias; empty: no norm, a copy.
    struct Norm {
        std::vector<float> w, b;
        bool empty() const { return w.empty(); }
    };
    // g[n] = act(g) * u, the config's activation (xIELU with the layer's alpha_p, alpha_n, beta
    // and eps as applied).
    void activate(float* g, const float* u, int64_t n, const std::array<float, 4>& xielu) const;
    // y[H] = the norm of x; y may be x.
    void norm(const Norm& n, const float* x, float* y) const;
    // x[H] += residualMultiplier * y, then z = the norm of x: the residual add with the norm after it.
    void addNorm(float* x, float* y, const Norm& n, float* z) const;

    struct Layer {
        Norm inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm;
        std::vector<float> qNorm, kNorm;
        std::vector<float> attentionSubNorm, feedForwardSubNorm; // with the config's subNorms
        std::vector<float> sinks;        // per query head, when the config has attention sinks
        std::array<float, 4> xielu{};    // with the xIELU activation
        std::vector<float> convK, convV; // [kvHeads][2], with the config's keyValueConv
        Linear q, k, v, o, gate, up, down;
        Linear qkv;                                  // the grouped fused projection, split after the product
        Linear attentionGate;                        // with attentionGateProjection
        std::shared_ptr<const ExpertsBlock> experts; // instead of gate, up and down
        LayerSpec spec;
        int64_t heads = 0, kvHeads = 0, headDim = 0, intermediate = 0; // the layer's own, resolved
        int64_t valueDim = 0; // values' width per head, at most headDim (the cache pads them to it)
        float scale = 0;      // its attention scale
        std::shared_ptr<const ShortConv> shortConv;
        std::shared_ptr<const GatedDeltaNet> deltaNet;
        std::shared_ptr<const Mamba2Mixer> mamba; // the mixer, or beside attention (mambaBeside)
        std::shared_ptr<const Mamba1Mixer> mamba1;
        std::shared_ptr<const LatentAttention> latent;
        std::shared_ptr<const LightningAttention> lightning;
    };

    ModelConfig config_;
    SafetensorsArchive archive_; // keeps the mapped files alive
    std::vector<std::shared_ptr<Buffer>> copies_;
    Linear embedding_;
    Linear lmHead_;
    bool tied_ = false;
    std::vector<Layer> layers_;
    Norm finalNorm_;
    std::shared_ptr<const AltUpDecoder> altUp_;   // Gemma 3n's decoder, in place of layers_
    std::shared_ptr<const Gemma4Decoder> gemma4_; // Gemma 4's, likewise
    Norm embeddingNorm_;                          // when the config norms the embeddings
    std::vector<float> ones_;                     // the second factor of a feed-forward block without a gate
    std::vector<float> headScales_; // with normalizedHead: 1 / the length of each row of the head
    int64_t qMax_ = 0, kvMax_ = 0;  // the widest layer's queries and keys, which the buffers take
    std::vector<float> globalFrequencies_, localFrequencies_;
    std::vector<float> globalLongFrequencies_, localLongFrequencies_; // longrope's, past the trained context
    std::vector<size_t> stateSizes_;                                  // recurrent state floats per layer
    // The µP multipliers the weights do not already hold (see MupMultipliers).
    struct Multipliers {
        float embedding = 1, logits = 1, query = 1, key = 1, value = 1, attentionOut = 1, mambaOut = 1;
        float gate = 1, down = 1;
    } mult_;
    bool beside_ = false; // some layer has a Mamba-2 mixer beside its attention
    size_t bytesPerToken_ = 0;
    int64_t pieceBudget_ = int64_t(16) << 20;
};

} // namespace orvik
