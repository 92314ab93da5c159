#include "models/gemma4.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/rotary.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

// Each head's width / 2 frequencies: the first fraction * width / 2 turn, the rest stand still.
std::vector<float> frequencies(int64_t width, double theta, double fraction, double factor) {
    const int64_t half = width / 2, turning = int64_t(std::floor(fraction * double(width) / 2));
    std::vector<float> out(size_t(half), 0.0f);
    for (int64_t i = 0; i < std::min(turning, half); ++i)
        out[size_t(i)] = float(std::pow(theta, -2.0 * double(i) / double(width)) / factor);
    return out;
}

} // namespace

Gemma4Decoder::Gemma4Decoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& weightPrefix)
    : c_(config) {
    const std::string& prefix = weightPrefix.model;
    embedding_ = bind.linear(prefix + c_.names.embedding, c_.vocabSize, c_.hiddenSize, false);
    bool tied = false;
    head_ = bindHead(bind, weightPrefix, c_, embedding_, tied);
    const Gemma4Config& g = c_.gemma4;
    const int64_t H = c_.hiddenSize, L = c_.numLayers, P = g.perLayerHidden;
    if (P > 0) {
        perLayerEmbedding_ = bind.linear(prefix + "embed_tokens_per_layer", g.perLayerVocab, L * P, false);
        perLayerModelProjection_ = bind.linear(prefix + "per_layer_model_projection", L * P, H, false);
        perLayerProjectionNorm_ = bind.vector(prefix + "per_layer_projection_norm.weight", P);
        bytes_ += perLayerModelProjection_.weightBytes();
    }
    finalNorm_ = bind.vector(prefix + "norm.weight", H);
    bytes_ += head_.weightBytes();
    ExpertsLayout layout;
    layout.router = "router.proj";
    layout.stacked = "experts.switch_glu";
    layout.expertScale = "router.per_expert_scale";
    const int64_t firstShared = L - g.kvSharedLayers;
    for (int64_t i = 0; i < L; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        const LayerSpec& spec = c_.layers[size_t(i)];
        Layer layer;
        layer.sliding = spec.sliding;
        layer.heads = spec.heads ? spec.heads : c_.numHeads;
        layer.kvHeads = spec.kvHeads ? spec.kvHeads : c_.numKVHeads;
        layer.headDim = spec.headDim ? spec.headDim : c_.headDim;
        layer.intermediate = spec.intermediate ? spec.intermediate : c_.intermediateSize;
        layer.valuesAreKeys = g.valuesAreKeys && !spec.sliding;
        layer.source = i;
        if (i >= firstShared)
            for (int64_t j = 0; j < firstShared; ++j)
                if (c_.layers[size_t(j)].sliding == spec.sliding)
                    layer.source = j;
        const int64_t hd = layer.headDim, I = layer.intermediate, qDim = layer.heads * hd,
                      kvDim = layer.kvHeads * hd;
        layer.q = bind.linear(p + "self_attn.q_proj", qDim, H, c_.qkvBias);
        layer.o = bind.linear(p + "self_attn.o_proj", H, qDim, c_.outputBias);
        layer.qNorm = bind.vector(p + "self_attn.q_norm.weight", hd);
        if (layer.source == i) {
            layer.k = bind.linear(p + "self_attn.k_proj", kvDim, H, c_.qkvBias);
            if (!layer.valuesAreKeys)
                layer.v = bind.linear(p + "self_attn.v_proj", kvDim, H, c_.qkvBias);
            layer.kNorm = bind.vector(p + "self_attn.k_norm.weight", hd);
        } else {
            // Its keys and values are the source's: the same kind, so the same widths.
            layer.kvHeads = layers_[size_t(layer.source)].kvHeads;
        }
        layer.gate = bind.linear(p + "mlp.gate_proj", I, H, false);
        layer.up = bind.linear(p + "mlp.up_proj", I, H, false);
        layer.down = bind.linear(p + "mlp.down_proj", H, I, false);
        layer.inputNorm = bind.vector(p + "input_layernorm.weight", H);
        layer.postAttentionNorm = bind.vector(p + "post_attention_layernorm.weight", H);
        layer.preFeedForwardNorm = bind.vector(p + "pre_feedforward_layernorm.weight", H);
        layer.postFeedForwardNorm = bind.vector(p + "post_feedforward_layernorm.weight", H);
        if (spec.experts) {
            layer.experts = std::make_shared<ExpertsBlock>(bind, p, c_.experts, H, layout);
            layer.routerScale = bind.vector(p + "router.scale", H);
            layer.postFeedForwardNorm1 = bind.vector(p + "post_feedforward_layernorm_1.weight", H);
            layer.postFeedForwardNorm2 = bind.vector(p + "post_feedforward_layernorm_2.weight", H);
            layer.preFeedForwardNorm2 = bind.vector(p + "pre_feedforward_layernorm_2.weight", H);
            bytes_ += layer.experts->bytesPerToken();
        }
        if (P > 0) {
            layer.perLayerGate = bind.linear(p + "per_layer_input_gate", P, H, false);
            layer.perLayerProjection = bind.linear(p + "per_layer_projection", H, P, false);
            layer.postPerLayerNorm = bind.vector(p + "post_per_layer_input_norm.weight", H);
        }
        layer.scalar = bind.floats(p + "layer_scalar", {{1}, {}}).front();
        for (const Linear* l : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down,
                                &layer.perLayerGate, &layer.perLayerProjection})
            bytes_ += l->weightBytes();
        qMax_ = std::max(qMax_, qDim);
        kvMax_ = std::max(kvMax_, kvDim);
        iMax_ = std::max(iMax_, I);
        layers_.push_back(std::move(layer));
    }
    // Each kind of layer has one head width.
    for (bool sliding : {false, true}) {
        int64_t width = 0;
        for (const Layer& layer : layers_)
            if (layer.sliding == sliding) {
                if (width && width != layer.headDim)
                    throw ModelFormatError("Layers of one attention kind differ in head width");
                width = layer.headDim;
            }
        const RopeConfig& rope = sliding ? c_.localRope : c_.rope;
        frequencies_[sliding ? 1 : 0] =
            frequencies(width ? width : c_.headDim, rope.theta, sliding ? g.localFraction : g.globalFraction,
                        sliding ? g.localFactor : g.globalFactor);
    }
}

int64_t Gemma4Decoder::floatsPerToken() const {
    const int64_t H = c_.hiddenSize;
    return 7 * H + 2 * qMax_ + 2 * kvMax_ + 2 * iMax_ + c_.numLayers * c_.gemma4.perLayerHidden +
           int64_t(frequencies_[0].size() + frequencies_[1].size()) * 2;
}

std::vector<LayerCache> Gemma4Decoder::layout() const {
    // Layers that read an earlier layer's keys and values keep none of their own.
    std::vector<LayerCache> out(layers_.size());
    for (size_t i = 0; i < layers_.size(); ++i)
        out[i].keysValues = {layers_[i].source == int64_t(i), layers_[i].kvHeads, layers_[i].headDim};
    return out;
}

int64_t Gemma4Decoder::pieceBytesPerToken() const {
    return 4 * floatsPerToken();
}

bool Gemma4Decoder::forward(const DecoderPiece& piece) const {
    const int32_t* tokens = piece.tokens;
    const int64_t n = piece.n, start = piece.start;
    KVCache& cache = *piece.cache;
    float* logits = piece.logits;
    const bool allLogits = piece.allLogits;
    const std::stop_token& stop = piece.stop;
    ThreadPool* pool = piece.pool;
    const Gemma4Config& g = c_.gemma4;
    const int64_t H = c_.hiddenSize, L = c_.numLayers, P = g.perLayerHidden;
    const float eps = float(c_.rmsNormEps);
    // The piece's buffers come from the counted, reused blocks, as the other decoders' do.
    std::vector<std::shared_ptr<Buffer>> held;
    auto rows = [&held](int64_t count) {
        held.push_back(Buffer::allocate(size_t(std::max<int64_t>(count, 1)) * sizeof(float)));
        return held.back()->as<float>();
    };
    auto each = [&](int64_t count, int64_t width, auto&& fn) {
        pool->parallelFor(
            count,
            [&](int64_t b, int64_t e) {
                for (int64_t t = b; t < e; ++t)
                    fn(t);
            },
            std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
    };

    float *x = rows(n * H), *a = rows(n * H), *f = rows(n * H);
    const float embedScale = float(c_.embeddingMultiplier);
    auto embedded = [&](int32_t token) {
        const bool placeholder =
            std::find(g.placeholders.begin(), g.placeholders.end(), int64_t(token)) != g.placeholders.end();
        return placeholder ? int32_t(g.padToken) : token;
    };
    for (int64_t t = 0; t < n; ++t) {
        embedding_.row(embedded(tokens[t]), x + t * H);
        for (int64_t i = 0; i < H; ++i)
            x[t * H + i] *= embedScale;
    }
    // The per-layer inputs, [n][L][P].
    float *perLayer = rows(n * L * P), *small = rows(n * P);
    if (P > 0) {
        perLayerModelProjection_.apply(x, n, perLayer, pool);
        const float projectionScale = float(1.0 / std::sqrt(double(H))),
                    ownScale = float(std::sqrt(double(P))), half = float(1.0 / std::sqrt(2.0));
        each(n, L * P, [&](int64_t t) {
            std::vector<float> own(size_t(L * P));
            const int32_t token = embedded(tokens[t]);
            perLayerEmbedding_.row(token < g.perLayerVocab ? token : g.padToken, own.data());
            for (int64_t l = 0; l < L; ++l) {
                float* part = perLayer + (t * L + l) * P;
                for (int64_t i = 0; i < P; ++i)
                    part[i] *= projectionScale;
                rmsNorm(part, perLayerProjectionNorm_.data(), part, P, eps);
                for (int64_t i = 0; i < P; ++i)
                    part[i] = (part[i] + own[size_t(l * P + i)] * ownScale) * half;
            }
        });
    }

    // cos and sin per position of either kind, [n][width / 2].
    const RopeTable tables[2] = {RopeTable(frequencies_[0], start, n, 1.0),
                                 RopeTable(frequencies_[1], start, n, 1.0)};

    float *q = rows(n * qMax_), *k = rows(n * kvMax_), *v = rows(n * kvMax_), *attn = rows(n * qMax_);
    float *gate = rows(n * iMax_), *up = rows(n * iMax_);
    const bool anyExperts =
        std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return l.experts; });
    float *routed = rows(anyExperts ? n * H : 0), *routerIn = rows(anyExperts ? n * H : 0);
    const std::vector<float> ones(size_t(std::max(kvMax_, H)), 1.0f);

    for (int64_t li = 0; li < L; ++li) {
        if (stop.stop_requested())
            return false;
        const Layer& layer = layers_[size_t(li)];
        const Layer& source = layers_[size_t(layer.source)];
        const int64_t nh = layer.heads, nkv = layer.kvHeads, hd = layer.headDim, qDim = nh * hd,
                      kvDim = nkv * hd, I = layer.intermediate;
        const bool own = layer.source == li;
        each(n, H, [&](int64_t t) { rmsNorm(x + t * H, layer.inputNorm.data(), a + t * H, H, eps); });
        // Attention.
        uint16_t* const* chunks = cache.chunks(layer.source);
        if (n == 1 && own && !layer.valuesAreKeys)
            applyShared({{&layer.q, q}, {&layer.k, k}, {&layer.v, v}}, a, pool);
        else if (n == 1 && own)
            applyShared({{&layer.q, q}, {&layer.k, k}}, a, pool);
        else {
            layer.q.apply(a, n, q, pool);
            if (own)
                layer.k.apply(a, n, k, pool);
            if (own && !layer.valuesAreKeys)
                layer.v.apply(a, n, v, pool);
        }
        const RopeTable& table = tables[layer.sliding ? 1 : 0];
        each(n, qDim + kvDim, [&](int64_t t) {
            float* qt = q + t * qDim;
            for (int64_t i = 0; i < nh; ++i)
                rmsNorm(qt + i * hd, layer.qNorm.data(), qt + i * hd, hd, eps);
            rope(qt, nh, hd, table, t);
            if (!own)
                return;
            float *kt = k + t * kvDim, *vt = v + t * kvDim;
            if (layer.valuesAreKeys)
                std::memcpy(vt, kt, size_t(kvDim) * sizeof(float));
            for (int64_t i = 0; i < nkv; ++i) {
                rmsNorm(kt + i * hd, layer.kNorm.data(), kt + i * hd, hd, eps);
                rmsNorm(vt + i * hd, ones.data(), vt + i * hd, hd, eps);
            }
            rope(kt, nkv, hd, table, t);
            storeKeysValues(nkv, hd, chunks, start + t, 1, kt, vt, cache.single());
        });
        const AttentionParams params{
            nh, nkv, hd, 1.0f, source.sliding ? c_.slidingWindow : 0, nullptr, cache.single(), 0.0f};
        orvik::attention(params, q, n, start, chunks, attn, pool);
        layer.o.apply(attn, n, f, pool);
        each(n, H, [&](int64_t t) {
            float* ft = f + t * H;
            float* xt = x + t * H;
            rmsNorm(ft, layer.postAttentionNorm.data(), ft, H, eps);
            for (int64_t i = 0; i < H; ++i)
                xt[i] += ft[i];
            rmsNorm(xt, layer.preFeedForwardNorm.data(), a + t * H, H, eps);
        });
        // The dense feed-forward block, and the experts beside it.
        if (n == 1)
            applyShared({{&layer.gate, gate}, {&layer.up, up}}, a, pool);
        else {
            layer.gate.apply(a, n, gate, pool);
            layer.up.apply(a, n, up, pool);
        }
        each(n, I, [&](int64_t t) { geluTanhMul(gate + t * I, up + t * I, I); });
        layer.down.apply(gate, n, f, pool);
        if (layer.experts) {
            const float rootScale = float(1.0 / std::sqrt(double(H)));
            each(n, H, [&](int64_t t) {
                const float* xt = x + t * H;
                float* rt = routerIn + t * H;
                rmsNorm(xt, ones.data(), rt, H, eps);
                for (int64_t i = 0; i < H; ++i)
                    rt[i] *= layer.routerScale[size_t(i)] * rootScale;
                rmsNorm(xt, layer.preFeedForwardNorm2.data(), routed + t * H, H, eps);
            });
            layer.experts->apply(routed, n, routed, pool, routerIn);
            each(n, H, [&](int64_t t) {
                float* ft = f + t * H;
                float* et = routed + t * H;
                rmsNorm(ft, layer.postFeedForwardNorm1.data(), ft, H, eps);
                rmsNorm(et, layer.postFeedForwardNorm2.data(), et, H, eps);
                for (int64_t i = 0; i < H; ++i)
                    ft[i] += et[i];
            });
        }
        each(n, H, [&](int64_t t) {
            float* ft = f + t * H;
            float* xt = x + t * H;
            rmsNorm(ft, layer.postFeedForwardNorm.data(), ft, H, eps);
            for (int64_t i = 0; i < H; ++i)
                xt[i] += ft[i];
        });
        // The per-layer input.
        if (P > 0) {
            layer.perLayerGate.apply(x, n, small, pool);
            each(n, P, [&](int64_t t) { geluTanhMul(small + t * P, perLayer + (t * L + li) * P, P); });
            layer.perLayerProjection.apply(small, n, f, pool);
            each(n, H, [&](int64_t t) {
                float* ft = f + t * H;
                float* xt = x + t * H;
                rmsNorm(ft, layer.postPerLayerNorm.data(), ft, H, eps);
                for (int64_t i = 0; i < H; ++i)
                    xt[i] += ft[i];
            });
        }
        if (layer.scalar != 1.0f)
            for (int64_t i = 0; i < n * H; ++i)
                x[i] *= layer.scalar;
    }

    if (logits) {
        const int64_t first = allLogits ? 0 : n - 1, m = n - first;
        each(m, H, [&](int64_t t) { rmsNorm(x + (first + t) * H, finalNorm_.data(), a + t * H, H, eps); });
        head_.apply(a, m, logits, pool);
        finishLogits(logits, m, c_.vocabSize, 1.0f, nullptr, float(c_.finalLogitSoftcap), pool);
    }
    return true;
}

std::unique_ptr<Decoder> makeGemma4Decoder(WeightBinder& bind, const ModelConfig& config,
                                           const WeightPrefix& prefix) {
    return std::make_unique<Gemma4Decoder>(bind, config, prefix);
}

} // namespace orvik
