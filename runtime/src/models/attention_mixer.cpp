#include "models/attention_mixer.h"

#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/norm.h"
#include "models/rotary.h"
#include "models/rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

AttentionMixer::AttentionMixer(WeightBinder& bind, const std::string& p, const ModelConfig& c,
                               const LayerSpec& spec, Scales scales)
    : heads_(spec.heads ? spec.heads : c.numHeads), kvHeads_(spec.kvHeads ? spec.kvHeads : c.numKVHeads),
      headDim_(spec.headDim ? spec.headDim : c.headDim), valueDim_(spec.valueDim ? spec.valueDim : headDim_),
      scale_(float(spec.attentionScale ? spec.attentionScale : c.attentionScale)), eps_(float(c.rmsNormEps)),
      window_(spec.sliding ? c.slidingWindow : 0), useRope_(spec.useRope), sliding_(spec.sliding),
      rotation_(c.interleavedRope    ? Rotation::interleaved
                : c.pairedHalvesRope ? Rotation::pairedHalves
                                     : Rotation::plain),
      scales_(scales), qkNormAcrossHeads_(c.qkNormAcrossHeads), qkNormAfterRope_(c.qkNormAfterRope),
      clip_(float(c.qkvClip)), softcap_(float(c.attentionSoftcap)), queryPositionBeta_(c.queryPositionBeta),
      queryPositionPeriod_(c.queryPositionPeriod), gatedQueries_(c.attentionOutputGate) {
    const ModuleNames& names = c.names;
    const int64_t H = c.hiddenSize, hd = headDim_, qDim = heads_ * hd, kvDim = kvHeads_ * hd;
    if (names.qkvGrouped) {
        qkv_ = bind.linear(p + names.qkv, qDim + 2 * kvDim, H, c.qkvBias);
    } else if (!names.qkv.empty()) {
        const Linear fused = bind.linear(p + names.qkv, qDim + 2 * kvDim, H, c.qkvBias);
        q_ = fused.rowRange(0, qDim);
        k_ = fused.rowRange(qDim, qDim + kvDim);
        v_ = fused.rowRange(qDim + kvDim, qDim + 2 * kvDim);
    } else {
        q_ = bind.linear(p + names.q, gatedQueries_ ? 2 * qDim : qDim, H, c.qkvBias);
        k_ = bind.linear(p + names.k, kvDim, H, c.qkvBias);
        v_ = bind.linear(p + names.v, kvHeads_ * valueDim_, H, c.qkvBias);
    }
    if (valueDim_ != hd && (!names.qkv.empty() || gatedQueries_))
        throw ModelFormatError("Values narrower than the heads need separate projections");
    o_ = bind.linear(p + names.o, H, heads_ * valueDim_, c.outputBias);
    if (c.attentionGateProjection)
        gate_ = bind.linear(p + names.attentionGate, qDim, H, false);
    if (c.subNorms)
        outputNorm_ = normWeight(bind, c, p + names.attentionSubNorm + ".weight", qDim);
    if (c.attentionSinks || spec.sinks)
        sinks_ = bind.vector(p + names.sinks, heads_);
    if (c.qkNorm) {
        qNorm_ = normWeight(bind, c, p + names.qNorm + ".weight", qkNormAcrossHeads_ ? qDim : hd);
        kNorm_ = normWeight(bind, c, p + names.kNorm + ".weight", qkNormAcrossHeads_ ? kvDim : hd);
    }
    if (c.keyValueConv) {
        // [1][1][kvHeads][1][2] as the model keeps them; the state is the last position's keys and
        // values before the convolution.
        convK_ = bind.floats(p + "self_attn.conv_k", {{1, 1, kvHeads_, 1, 2}, {kvHeads_, 2}});
        convV_ = bind.floats(p + "self_attn.conv_v", {{1, 1, kvHeads_, 1, 2}, {kvHeads_, 2}});
    }
}

size_t AttentionMixer::weightBytes() const {
    size_t bytes = 0;
    for (const Linear* l : {&q_, &k_, &v_, &qkv_, &o_, &gate_})
        bytes += l->weightBytes();
    return bytes;
}

void AttentionMixer::forward(const float* x, float* out, const MixerStep& step,
                             const ProductFinish* finish) const {
    const int64_t n = step.n, start = step.start;
    ThreadPool* pool = step.pool;
    KVCache& cache = *step.cache;
    const AttentionBuffers& b = *step.buffers;
    const int64_t nh = heads_, nkv = kvHeads_, hd = headDim_, qDim = nh * hd, kvDim = nkv * hd;
    float *q = b.q, *k = b.k, *v = b.v, *attn = b.out;
    float* qGated = gatedQueries_ ? b.gatedQueries : nullptr;
    float* outputGate = gatedQueries_ || gate_.rows() ? b.outputGate : nullptr;
    float* qOut = qGated ? qGated : q;
    if (qkv_.rows()) {
        // Per key-value head: its group of queries, then its key and its value.
        float* fused = b.fused;
        qkv_.apply(x, n, fused, pool);
        const int64_t group = nh / nkv, width = (group + 2) * hd;
        eachRow(pool, n, qDim + 2 * kvDim, [&](int64_t t) {
            for (int64_t g = 0; g < nkv; ++g) {
                const float* part = fused + t * nkv * width + g * width;
                const size_t bytes = size_t(hd) * sizeof(float);
                std::memcpy(q + t * qDim + g * group * hd, part, bytes * size_t(group));
                std::memcpy(k + t * kvDim + g * hd, part + group * hd, bytes);
                std::memcpy(v + t * kvDim + g * hd, part + (group + 1) * hd, bytes);
            }
        });
    } else if (gate_.rows()) {
        applyShared({{&q_, qOut}, {&k_, k}, {&v_, v}, {&gate_, outputGate}}, x, n, pool);
    } else {
        applyShared({{&q_, qOut}, {&k_, k}, {&v_, v}}, x, n, pool);
    }
    if (valueDim_ != hd)
        // Each head's values padded to the head width, as the cache keeps them; from the back, as
        // the padded rows lie at or past the projected ones.
        for (int64_t r = n * nkv - 1; r >= 0; --r) {
            std::memmove(v + r * hd, v + r * valueDim_, size_t(valueDim_) * sizeof(float));
            std::fill(v + r * hd + valueDim_, v + (r + 1) * hd, 0.0f);
        }
    if (!convK_.empty()) {
        // Each position's key and value become tap 0 times the previous position's plus tap 1
        // times its own; the state holds the last position's, for the next step.
        float* state = cache.recurrent()->layer(step.layer);
        auto convolve = [&](float* values, const std::vector<float>& w, float* last) {
            for (int64_t i = 0; i < kvDim; ++i) {
                const float before = w[size_t(2 * (i / hd))], now = w[size_t(2 * (i / hd) + 1)];
                float previous = last[i];
                for (int64_t t = 0; t < n; ++t) {
                    const float own = values[t * kvDim + i];
                    values[t * kvDim + i] = before * previous + now * own;
                    previous = own;
                }
                last[i] = previous;
            }
        };
        convolve(k, convK_, state);
        convolve(v, convV_, state + kvDim);
    }
    const RopeTable* table = !useRope_ ? nullptr : sliding_ ? step.localRope : step.globalRope;
    uint16_t* const* chunks = cache.chunks(step.layer);
    auto prepareToken = [&](int64_t t) {
        float* qt = q + t * qDim;
        float* kt = k + t * kvDim;
        if (qGated)
            for (int64_t i = 0; i < nh; ++i) {
                const float* part = qGated + (t * nh + i) * 2 * hd;
                std::memcpy(qt + i * hd, part, size_t(hd) * sizeof(float));
                std::memcpy(outputGate + t * qDim + i * hd, part + hd, size_t(hd) * sizeof(float));
            }
        if (clip_ > 0) {
            const float clip = clip_;
            auto clamp = [clip](float* values, int64_t size) {
                for (int64_t i = 0; i < size; ++i)
                    values[i] = std::clamp(values[i], -clip, clip);
            };
            clamp(qt, qDim);
            clamp(kt, kvDim);
            clamp(v + t * kvDim, kvDim);
        }
        auto normQK = [&] {
            if (!qNorm_.empty() && qkNormAcrossHeads_) {
                rmsNorm(qt, qNorm_.data(), qt, qDim, eps_);
                rmsNorm(kt, kNorm_.data(), kt, kvDim, eps_);
            } else if (!qNorm_.empty()) {
                for (int64_t i = 0; i < nh; ++i)
                    rmsNorm(qt + i * hd, qNorm_.data(), qt + i * hd, hd, eps_);
                for (int64_t i = 0; i < nkv; ++i)
                    rmsNorm(kt + i * hd, kNorm_.data(), kt + i * hd, hd, eps_);
            }
        };
        auto scale = [](float* values, int64_t size, float by) {
            if (by != 1.0f)
                for (int64_t i = 0; i < size; ++i)
                    values[i] *= by;
        };
        scale(qt, qDim, scales_.query);
        scale(kt, kvDim, scales_.key);
        scale(v + t * kvDim, kvDim, scales_.value);
        if (!qkNormAfterRope_)
            normQK();
        if (table && rotation_ == Rotation::interleaved) {
            ropeInterleaved(qt, nh, hd, *table, t);
            ropeInterleaved(kt, nkv, hd, *table, t);
        } else if (table && rotation_ == Rotation::pairedHalves) {
            ropePairedHalves(qt, nh, hd, *table, t);
            ropePairedHalves(kt, nkv, hd, *table, t);
        } else if (table) {
            rope(qt, nh, hd, *table, t);
            rope(kt, nkv, hd, *table, t);
        }
        if (qkNormAfterRope_)
            normQK();
        if (queryPositionBeta_ > 0)
            scale(qt, qDim,
                  float(1.0 + queryPositionBeta_ *
                                  std::log1p(std::floor(double(start + t) / queryPositionPeriod_))));
    };
    // A decoding token's keys and values are stored by attention's own jobs, head by head.
    const bool storeInAttention = n == 1 && !step.bidirectional;
    const NewKeysValues newKeysValues{chunks, k, v};
    // Otherwise tasks take whole blocks of the cache's transposed keys, whose cache lines hold a
    // component of 32 positions each: no two threads then write one line.
    const int64_t firstBlock = start / kKeyBlock, blocks = (start + n - 1) / kKeyBlock + 1 - firstBlock;
    if (storeInAttention)
        prepareToken(0);
    else
        pool->parallelFor(
            blocks,
            [&](int64_t b0, int64_t e0) {
                const int64_t from = std::max(start, (firstBlock + b0) * kKeyBlock),
                              to = std::min(start + n, (firstBlock + e0) * kKeyBlock);
                for (int64_t t = from - start; t < to - start; ++t)
                    prepareToken(t);
                storeKeysValues(nkv, hd, chunks, from, to - from, k + (from - start) * kvDim,
                                v + (from - start) * kvDim, cache.single());
            },
            std::max<int64_t>(1, 32768 / (kKeyBlock * (qDim + kvDim))));

    const AttentionParams attention{nh,
                                    nkv,
                                    hd,
                                    scale_,
                                    window_,
                                    sinks_.empty() ? nullptr : sinks_.data(),
                                    cache.single(),
                                    softcap_,
                                    step.bidirectional};
    orvik::attention(attention, q, n, start, chunks, attn, pool, storeInAttention ? &newKeysValues : nullptr);
    if (outputGate)
        eachRow(pool, n, qDim, [&](int64_t t) {
            float* a = attn + t * qDim;
            const float* gt = outputGate + t * qDim;
            for (int64_t i = 0; i < qDim; ++i)
                a[i] /= 1.0f + std::exp(-gt[i]);
        });
    if (!outputNorm_.empty())
        eachRow(pool, n, qDim, [&](int64_t t) {
            rmsNorm(attn + t * qDim, outputNorm_.data(), attn + t * qDim, qDim, eps_);
        });
    if (valueDim_ != hd)
        for (int64_t r = 0; r < n * nh; ++r) // the values' channels of each head, packed
            std::memmove(attn + r * valueDim_, attn + r * hd, size_t(valueDim_) * sizeof(float));
    o_.apply(attn, n, out, pool, finish);
}

} // namespace orvik
