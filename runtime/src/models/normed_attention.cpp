/*
 * Projects the rows of a step to queries, keys and values, norms and rotates them row by row,
 * stores the keys and values in the cache and attends over what the cache holds. A layer that
 * reads another's keys and values binds only its query and output projections, leaves k and v
 * alone and takes the source's chunks. The source must therefore have run on the same positions
 * first, which holds because it is an earlier layer.
 */
#include "models/normed_attention.h"

#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/rotary.h"
#include "models/rows.h"

#include <cstring>

namespace orvik {

int64_t keyValueSource(const std::vector<LayerSpec>& layers, int64_t shared, int64_t i) {
    const int64_t firstShared = int64_t(layers.size()) - shared;
    // The scan goes upwards and overwrites, so the last match stays. With six layers, shared = 2
    // and sliding flags 1 1 0 1 1 0, firstShared is 4, layer 4 reads layer 3 and layer 5 reads
    // layer 2. Layers below firstShared keep themselves.
    int64_t source = i;
    if (shared > 0 && i >= firstShared)
        for (int64_t j = 0; j < firstShared; ++j)
            if (layers[size_t(j)].sliding == layers[size_t(i)].sliding)
                source = j;
    return source;
}

NormedAttention::NormedAttention(WeightBinder& bind, const std::string& p, const ModelConfig& c,
                                 const LayerSpec& spec, int64_t layer, int64_t source, int64_t kvHeads,
                                 bool valuesAreKeys)
    : heads_(spec.heads ? spec.heads : c.numHeads), kvHeads_(kvHeads),
      headDim_(spec.headDim ? spec.headDim : c.headDim), source_(source), own_(source == layer),
      valuesAreKeys_(valuesAreKeys), sliding_(spec.sliding), scale_(float(c.attentionScale)),
      eps_(float(c.rmsNormEps)), window_(spec.sliding ? c.slidingWindow : 0), ones_(size_t(headDim_), 1.0f) {
    const int64_t H = c.hiddenSize, hd = headDim_, qDim = heads_ * hd, kvDim = kvHeads_ * hd;
    q_ = bind.linear(p + "self_attn.q_proj", qDim, H, c.qkvBias);
    o_ = bind.linear(p + "self_attn.o_proj", H, qDim, c.outputBias);
    qNorm_ = bind.vector(p + "self_attn.q_norm.weight", hd);
    if (own_) {
        k_ = bind.linear(p + "self_attn.k_proj", kvDim, H, c.qkvBias);
        if (!valuesAreKeys_)
            v_ = bind.linear(p + "self_attn.v_proj", kvDim, H, c.qkvBias);
        kNorm_ = bind.vector(p + "self_attn.k_norm.weight", hd);
    }
}

size_t NormedAttention::weightBytes() const {
    return q_.weightBytes() + k_.weightBytes() + v_.weightBytes() + o_.weightBytes();
}

void NormedAttention::forward(const float* a, float* out, const MixerStep& step, const ProductFinish*) const {
    const int64_t n = step.n, start = step.start;
    ThreadPool* pool = step.pool;
    KVCache& cache = *step.cache;
    const int64_t nh = heads_, nkv = kvHeads_, hd = headDim_, qDim = nh * hd, kvDim = nkv * hd;
    float *q = step.buffers->q, *k = step.buffers->k, *v = step.buffers->v, *attn = step.buffers->out;
    // source_ is the layer itself when own_ is set, so the same chunks serve the store below and
    // the attention after it.
    uint16_t* const* chunks = cache.chunks(source_);
    if (n == 1 && own_ && !valuesAreKeys_)
        applyShared({{&q_, q}, {&k_, k}, {&v_, v}}, a, pool);
    else if (n == 1 && own_)
        applyShared({{&q_, q}, {&k_, k}}, a, pool);
    else {
        q_.apply(a, n, q, pool);
        if (own_)
            k_.apply(a, n, k, pool);
        if (own_ && !valuesAreKeys_)
            v_.apply(a, n, v, pool);
    }
    const RopeTable& table = sliding_ ? *step.localRope : *step.globalRope;
    eachRow(pool, n, qDim + kvDim, [&](int64_t t) {
        float* qt = q + t * qDim;
        for (int64_t i = 0; i < nh; ++i)
            rmsNorm(qt + i * hd, qNorm_.data(), qt + i * hd, hd, eps_);
        rope(qt, nh, hd, table, t);
        if (!own_)
            return;
        float *kt = k + t * kvDim, *vt = v + t * kvDim;
        // The values are copied before the keys are normed in place: values get the norm with ones
        // and no rotation, keys the learned scale and the rotation.
        if (valuesAreKeys_)
            std::memcpy(vt, kt, size_t(kvDim) * sizeof(float));
        for (int64_t i = 0; i < nkv; ++i) {
            rmsNorm(kt + i * hd, kNorm_.data(), kt + i * hd, hd, eps_);
            rmsNorm(vt + i * hd, ones_.data(), vt + i * hd, hd, eps_);
        }
        rope(kt, nkv, hd, table, t);
        // Attention gets the chunks, not k and v, so this step's rows must be stored before it
        // runs.
        storeKeysValues(nkv, hd, chunks, start + t, 1, kt, vt, cache.single());
    });
    const AttentionParams params{nh, nkv, hd, scale_, window_, nullptr, cache.single(), 0.0f};
    orvik::attention(params, q, n, start, chunks, attn, pool);
    o_.apply(attn, n, out, pool);
}

} // namespace orvik
