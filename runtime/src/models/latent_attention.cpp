/*
 * Turns a step's hidden rows into attention output while keeping one compressed row per position.
 * The constructor binds the projections and takes the rotation frequencies from the config;
 * forward() then builds the queries, stores the new rows, moves each head's query into latent
 * space, attends there and maps the result back out. Storing has to come before attending, since
 * the new positions also attend to themselves through the chunks. The object holds just weights
 * and settings, so what carries over between calls lives in the chunks passed in.
 */
#include "models/latent_attention.h"

#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

LatentAttention::LatentAttention(WeightBinder& bind, const std::string& prefix, const ModelConfig& config)
    : c_(config.latent), hidden_(config.hiddenSize), heads_(config.numHeads),
      scale_(float(config.attentionScale)), positionScale_(config.rope.positionScale()),
      amplitude_(config.rope.attentionFactor) {
    const int64_t H = hidden_, qHead = c_.nopeDim + c_.ropeDim;
    // A positive rank binds a factored query projection with a norm between its two matrices, zero
    // a single direct one. forward() branches on the same field, so it touches just the members
    // bound here.
    if (c_.queryRank > 0) {
        qA_ = bind.linear(prefix + "q_a_proj", c_.queryRank, H, c_.bias);
        qANorm_ = bind.vector(prefix + "q_a_layernorm.weight", c_.queryRank);
        qB_ = bind.linear(prefix + "q_b_proj", heads_ * qHead, c_.queryRank, false);
    } else {
        q_ = bind.linear(prefix + "q_proj", heads_ * qHead, H, false);
    }
    // One product yields a whole cached row, latent channels first and the ropeDim key channels
    // after them. forward() depends on that order when it norms the front and rotates the rest.
    kvA_ = bind.linear(prefix + "kv_a_proj_with_mqa", c_.latentRank + c_.ropeDim, H, c_.bias);
    kvANorm_ = bind.vector(prefix + "kv_a_layernorm.weight", c_.latentRank);
    embedQ_ = bind.stacked(prefix + "embed_q", heads_, c_.latentRank, c_.nopeDim, false);
    unembedOut_ = bind.stacked(prefix + "unembed_out", heads_, c_.valueDim, c_.latentRank, false);
    // The per-head products are small next to the rest of the layer; rounding their inputs to
    // 8 bits would add the most error of any product in it, so they take them exactly.
    for (Linear& l : embedQ_)
        l.setActivations(ActivationPrecision::Float);
    for (Linear& l : unembedOut_)
        l.setActivations(ActivationPrecision::Float);
    o_ = bind.linear(prefix + "o_proj", H, heads_ * c_.valueDim, c_.bias);
    frequencies_ = config.rope.inverseFrequencies(c_.ropeDim);
}

size_t LatentAttention::weightBytes() const {
    size_t bytes =
        qA_.weightBytes() + qB_.weightBytes() + q_.weightBytes() + kvA_.weightBytes() + o_.weightBytes();
    for (const Linear& l : embedQ_)
        bytes += l.weightBytes();
    for (const Linear& l : unembedOut_)
        bytes += l.weightBytes();
    return bytes;
}

void LatentAttention::rope(float* v, int64_t position) const {
    for (size_t i = 0; i < frequencies_.size(); ++i) {
        // The angle is formed in double so that large positions keep their phase. Keys and queries
        // both pass through here, so their products depend on the distance between positions, and
        // amplitude_ enters them squared.
        const double angle = double(position) * positionScale_ * double(frequencies_[i]);
        const float c = float(amplitude_ * std::cos(angle)), s = float(amplitude_ * std::sin(angle));
        const float a = v[2 * i], b = v[2 * i + 1];
        v[2 * i] = a * c - b * s;
        v[2 * i + 1] = b * c + a * s;
    }
}

void LatentAttention::forward(const float* x, int64_t n, int64_t start, uint16_t* const* chunks, bool single,
                              float* out, ThreadPool* pool) const {
    const int64_t nh = heads_, R = c_.latentRank, P = c_.ropeDim, N = c_.nopeDim, V = c_.valueDim;
    const int64_t qHead = N + P, D = cacheWidth(c_);
    const float eps = float(c_.latentNormEps);
    // The last argument shrinks as an item gets more costly: a width of 1024 gives 32 items, 65536
    // gives 0 and is raised to 1. The inner max keeps a zero width from dividing.
    auto each = [&](int64_t count, int64_t width, auto&& fn) {
        pool->parallelFor(
            count,
            [&](int64_t b, int64_t e) {
                for (int64_t i = b; i < e; ++i)
                    fn(i);
            },
            std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
    };

    std::vector<float> q(size_t(n * nh * qHead)), kv(size_t(n * D));
    if (c_.queryRank > 0) {
        std::vector<float> a(size_t(n * c_.queryRank));
        qA_.apply(x, n, a.data(), pool);
        const float qEps = float(c_.queryNormEps);
        for (int64_t t = 0; t < n; ++t)
            rmsNorm(a.data() + t * c_.queryRank, qANorm_.data(), a.data() + t * c_.queryRank, c_.queryRank,
                    qEps);
        qB_.apply(a.data(), n, q.data(), pool);
    } else {
        q_.apply(x, n, q.data(), pool);
    }
    kvA_.apply(x, n, kv.data(), pool);
    for (int64_t t = 0; t < n; ++t) {
        float* row = kv.data() + t * D;
        rmsNorm(row, kvANorm_.data(), row, R, eps);
        rope(row + R, start + t);
    }
    // The latent and the rotated key are the key, and the latent (with the key part beside it,
    // unread) the value, of one shared head.
    storeKeysValues(1, D, chunks, start, n, kv.data(), kv.data(), single);

    // Each head's query in latent space, its rotated part beside it.
    std::vector<float> absorbed(size_t(n * nh * D)), attended(size_t(n * nh * D)), values(size_t(n * nh * V));
    // Item i is position i / nh and head i % nh, so with 4 heads item 6 is position 1, head 2. The
    // result has the cached row's layout, which lets the two be multiplied directly.
    each(n * nh, R * N, [&](int64_t i) {
        const int64_t t = i / nh, h = i % nh;
        float* src = q.data() + i * qHead;
        float* dst = absorbed.data() + i * D;
        embedQ_[size_t(h)].applyRows(src, 0, R, dst);
        std::memcpy(dst + R, src + N, size_t(P) * sizeof(float));
        rope(dst + R, start + t);
    });
    // scale_ is passed in because D is not the width it belongs to: the config derives it from
    // nopeDim + ropeDim, before queries enter latent space.
    const AttentionParams params{nh, 1, D, scale_, 0, nullptr, single};
    attention(params, absorbed.data(), n, start, chunks, attended.data(), pool);
    each(n * nh, R * V, [&](int64_t i) {
        unembedOut_[size_t(i % nh)].applyRows(attended.data() + i * D, 0, V, values.data() + i * V);
    });
    o_.apply(values.data(), n, out, pool);
}

void LatentAttention::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    forward(x, step.n, step.start, step.cache->chunks(step.layer), step.cache->single(), out, step.pool);
}

} // namespace orvik
