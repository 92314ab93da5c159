#pragma once

// The decoder of most architectures: embeddings, then layers of a mixer (attention of a kind, a
// recurrent mixer, or both side by side) and a feed-forward block (dense or experts), each block
// between the norms the config's block layout puts around it, then the final norm and the head.

#include "models/config.h"
#include "models/decoder.h"
#include "models/experts.h"
#include "models/feed_forward.h"
#include "models/norm.h"
#include "models/weights.h"

#include <memory>
#include <vector>

namespace orvik {

class PlainDecoder final : public Decoder {
public:
    // Binds the weights under `prefix`; throws ModelFormatError naming the file and tensor at fault.
    PlainDecoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& prefix);

    bool forward(const DecoderPiece& piece) const override;
    std::vector<LayerCache> layout() const override;
    size_t bytesPerToken() const override { return bytesPerToken_; }
    int64_t pieceBytesPerToken() const override;
    bool bidirectional() const override;

private:
    struct Layer {
        Norm inputNorm, postAttentionNorm, preFeedForwardNorm, postFeedForwardNorm;
        std::unique_ptr<const LayerMixer> mixer; // none: the feed-forward block alone, on the input norm
        std::unique_ptr<const DenseFeedForward> feedForward;
        std::shared_ptr<const ExpertsBlock> experts; // instead of the dense block
        LayerSpec spec;
        int64_t heads = 0, kvHeads = 0, headDim = 0; // the layer's own, resolved
    };

    ModelConfig c_;
    Linear embedding_, head_;
    std::vector<Layer> layers_;
    Norm finalNorm_, embeddingNorm_;
    std::vector<float> ones_;       // the second factor of a feed-forward block without a gate
    std::vector<float> headScales_; // with normalizedHead: 1 / the length of each row of the head
    int64_t qMax_ = 0, kvMax_ = 0;  // the widest layer's queries and keys, which the buffers take
    std::vector<float> globalFrequencies_, localFrequencies_;
    std::vector<float> globalLongFrequencies_, localLongFrequencies_; // longrope's, past the trained context
    float embeddingScale_ = 1, logitScale_ = 1;
    bool beside_ = false; // some layer has a second mixer beside its attention
    size_t bytesPerToken_ = 0;
};

std::unique_ptr<Decoder> makePlainDecoder(WeightBinder& bind, const ModelConfig& config,
                                          const WeightPrefix& prefix);

} // namespace orvik
