#pragma once

// Multi-head latent attention (deepseek_v3, glm4_moe_lite). A position is kept in the cache as
// its normed latent and its rotated key part, [latentRank + ropeDim] for all heads together. The
// heads' key and value projections of the latent ("embed_q" and "unembed_out", one matrix per
// head as MLX-format folders store them) are absorbed: each query head's non-rotated part is
// taken into latent space, attends over the latents like one shared key/value head, and the
// result is taken out to the head's values.

#include "models/config.h"
#include "models/layer_mixer.h"
#include "models/weights.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

class ThreadPool;

class LatentAttention final : public LayerMixer {
public:
    // Binds the tensors under `prefix` (e.g. "model.layers.3.self_attn."); throws ModelFormatError
    // naming the tensor at fault.
    LatentAttention(WeightBinder& bind, const std::string& prefix, const ModelConfig& config);

    // Width of one cached position.
    static int64_t cacheWidth(const LatentAttentionConfig& c) { return c.latentRank + c.ropeDim; }

    // out[n][hidden] = attention of x[n][hidden] at positions start.. over the cache's chunks (one
    // key/value head of cacheWidth, in floats when `single`, else halves), after storing the new
    // positions there. out may be x.
    void forward(const float* x, int64_t n, int64_t start, uint16_t* const* chunks, bool single, float* out,
                 ThreadPool* pool) const;

    size_t weightBytes() const override;

    // The same over the step's positions and the layer's chunks in the cache.
    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;
    KeyValueShape keysValues() const override { return {true, 1, cacheWidth(c_)}; }

private:
    // Rotates the pairs (2i, 2i + 1) of v[ropeDim] for `position`.
    void rope(float* v, int64_t position) const;

    LatentAttentionConfig c_;
    int64_t hidden_, heads_;
    float scale_;
    Linear qA_, qB_, q_, kvA_, o_;
    std::vector<float> qANorm_, kvANorm_;
    std::vector<Linear> embedQ_, unembedOut_; // per head
    std::vector<float> frequencies_;
    double positionScale_, amplitude_;
};

} // namespace orvik
