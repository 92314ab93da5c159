#include "models/altup.h"

#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/rotary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvik {

namespace {

// The standard normal's quantile of p, by Newton's steps on its distribution function.
double normalQuantile(double p) {
    double x = 0;
    for (int i = 0; i < 100; ++i) {
        const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
        const double density = std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi);
        const double step = (cdf - p) / density;
        x -= step;
        if (std::fabs(step) < 1e-15)
            break;
    }
    return x;
}

// y = x * target_rms / max(rms(x), sqrt(1e-5)): a stream scaled to the active one's size.
void matchMagnitude(float* y, int64_t n, double target) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += double(y[i]) * y[i];
    const double magnitude = std::sqrt(std::max(sum / double(n), 1e-5));
    const float scale = float(target / magnitude);
    for (int64_t i = 0; i < n; ++i)
        y[i] *= scale;
}

double rmsOf(const float* x, int64_t n) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    return std::sqrt(sum / double(n));
}

} // namespace

AltUpDecoder::AltUpDecoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& weightPrefix)
    : c_(config) {
    const std::string& prefix = weightPrefix.model;
    embedding_ = bind.linear(prefix + c_.names.embedding, c_.vocabSize, c_.hiddenSize, false);
    bool tied = false;
    head_ = bindHead(bind, weightPrefix, c_, embedding_, tied);
    const AltUpConfig& a = c_.altUp;
    const int64_t H = c_.hiddenSize, N = a.inputs, P = a.perLayerHidden, L = c_.numLayers, hd = c_.headDim;
    perLayerEmbedding_ = bind.linear(prefix + "embed_tokens_per_layer", a.perLayerVocab, L * P, false);
    perLayerModelProjection_ = bind.linear(prefix + "per_layer_model_projection", L * P, H, false);
    perLayerProjectionNorm_ = bind.vector(prefix + "per_layer_projection_norm.weight", P);
    finalNorm_ = bind.vector(prefix + "norm.weight", H);
    for (int64_t i = 1; i < N; ++i) {
        projections_.push_back(
            bind.linear(prefix + "altup_projections." + std::to_string(i - 1), H, H, false));
        unembedProjections_.push_back(
            bind.linear(prefix + "altup_unembed_projections." + std::to_string(i - 1), H, H, false));
    }
    bytes_ += perLayerModelProjection_.weightBytes() + head_.weightBytes();
    for (auto* list : {&projections_, &unembedProjections_})
        for (const Linear& l : *list)
            bytes_ += l.weightBytes();
    const int64_t firstShared = L - a.kvSharedLayers;
    for (int64_t i = 0; i < L; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        const LayerSpec& spec = c_.layers[size_t(i)];
        Layer layer;
        layer.sliding = spec.sliding;
        layer.intermediate = spec.intermediate ? spec.intermediate : c_.intermediateSize;
        layer.source = i;
        if (i >= firstShared && a.kvSharedLayers > 0)
            for (int64_t j = 0; j < firstShared; ++j)
                if (c_.layers[size_t(j)].sliding == spec.sliding)
                    layer.source = j;
        const int64_t qDim = c_.numHeads * hd, kvDim = c_.numKVHeads * hd, I = layer.intermediate;
        layer.q = bind.linear(p + "self_attn.q_proj", qDim, H, false);
        layer.o = bind.linear(p + "self_attn.o_proj", H, qDim, false);
        layer.qNorm = bind.vector(p + "self_attn.q_norm.weight", hd);
        if (layer.source == i) {
            layer.k = bind.linear(p + "self_attn.k_proj", kvDim, H, false);
            layer.v = bind.linear(p + "self_attn.v_proj", kvDim, H, false);
            layer.kNorm = bind.vector(p + "self_attn.k_norm.weight", hd);
        }
        layer.gate = bind.linear(p + "mlp.gate_proj", I, H, false);
        layer.up = bind.linear(p + "mlp.up_proj", I, H, false);
        layer.down = bind.linear(p + "mlp.down_proj", H, I, false);
        layer.inputNorm = bind.vector(p + "input_layernorm.weight", H);
        layer.postAttentionNorm = bind.vector(p + "post_attention_layernorm.weight", H);
        layer.preFeedForwardNorm = bind.vector(p + "pre_feedforward_layernorm.weight", H);
        layer.postFeedForwardNorm = bind.vector(p + "post_feedforward_layernorm.weight", H);
        layer.router = bind.linear(p + "altup.modality_router", N, H, false);
        layer.routerNorm = bind.vector(p + "altup.router_norm.weight", H);
        layer.correctOutputScale = bind.vector(p + "altup.correct_output_scale", H);
        layer.predictionCoefs = bind.floats(p + "altup.prediction_coefs.weight", {{N * N, N}});
        layer.correctionCoefs = bind.floats(p + "altup.correction_coefs.weight", {{N, N}});
        if (a.coefficientClip > 0)
            for (float& w : layer.correctionCoefs)
                w = std::clamp(w, -float(a.coefficientClip), float(a.coefficientClip));
        layer.laurelLeft = bind.linear(p + "laurel.linear_left", a.laurelRank, H, false);
        layer.laurelRight = bind.linear(p + "laurel.linear_right", H, a.laurelRank, false);
        layer.postLaurelNorm = bind.vector(p + "laurel.post_laurel_norm.weight", H);
        layer.perLayerGate = bind.linear(p + "per_layer_input_gate", P, H, false);
        layer.perLayerProjection = bind.linear(p + "per_layer_projection", H, P, false);
        layer.postPerLayerNorm = bind.vector(p + "post_per_layer_input_norm.weight", H);
        const double sparsity = a.sparsity.empty() ? 0 : a.sparsity[size_t(i)];
        layer.sparse = sparsity > 0;
        layer.cutoff = layer.sparse ? float(normalQuantile(sparsity)) : 0.0f;
        for (const Linear* l :
             {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down, &layer.router,
              &layer.laurelLeft, &layer.laurelRight, &layer.perLayerGate, &layer.perLayerProjection})
            bytes_ += l->weightBytes();
        layers_.push_back(std::move(layer));
    }
    globalFrequencies_ = c_.rope.inverseFrequencies(hd);
    localFrequencies_ = c_.localRope.inverseFrequencies(hd);
}

std::vector<LayerCache> AltUpDecoder::layout() const {
    // Layers that read an earlier layer's keys and values keep none of their own.
    std::vector<LayerCache> out(layers_.size());
    for (size_t i = 0; i < layers_.size(); ++i)
        if (layers_[i].source == int64_t(i))
            out[i].keysValues = {true, c_.numKVHeads, c_.headDim};
    return out;
}

int64_t AltUpDecoder::pieceBytesPerToken() const {
    // The residual stream, its norm and attention's buffers as the plain decoder's, and the streams
    // and their predictions, the per-layer inputs and a whole piece's feed-forward at once.
    const int64_t H = c_.hiddenSize, qDim = c_.numHeads * c_.headDim, kvDim = c_.numKVHeads * c_.headDim;
    const AltUpConfig& a = c_.altUp;
    return 4 * (2 * H + 2 * qDim + 2 * kvDim) +
           4 * (2 * a.inputs * H + c_.numLayers * a.perLayerHidden + 2 * c_.intermediateSize + 5 * H);
}

bool AltUpDecoder::forward(const DecoderPiece& piece) const {
    const int32_t* tokens = piece.tokens;
    const int64_t n = piece.n, start = piece.start;
    KVCache& cache = *piece.cache;
    float* logits = piece.logits;
    const bool allLogits = piece.allLogits;
    const std::stop_token& stop = piece.stop;
    ThreadPool* pool = piece.pool;
    const AltUpConfig& a = c_.altUp;
    const int64_t H = c_.hiddenSize, N = a.inputs, P = a.perLayerHidden, L = c_.numLayers, hd = c_.headDim;
    const int64_t nh = c_.numHeads, nkv = c_.numKVHeads, qDim = nh * hd, kvDim = nkv * hd,
                  act = a.activeIndex;
    const float eps = float(c_.rmsNormEps);
    auto rows = [](int64_t count) {
        return std::vector<float>(size_t(std::max<int64_t>(count, 1)));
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

    // The streams, [N][n][H], and the per-layer inputs, [n][L][P].
    std::vector<float> streams = rows(N * n * H), perLayer = rows(n * L * P);
    float* s0 = streams.data();                    // the embeddings' stream
    float* sActive = streams.data() + act * n * H; // the one the layers compute on
    const float embedScale = float(c_.embeddingMultiplier), perLayerScale = float(std::sqrt(double(P)));
    std::vector<float> embedded = rows(L * P);
    for (int64_t t = 0; t < n; ++t) {
        embedding_.row(tokens[t], s0 + t * H);
        for (int64_t i = 0; i < H; ++i)
            s0[t * H + i] *= embedScale;
    }
    perLayerModelProjection_.apply(s0, n, perLayer.data(), pool);
    each(n, L * P, [&](int64_t t) {
        float* row = perLayer.data() + t * L * P;
        // Tokens past the per-layer vocabulary (the multimodal ones) take token 0's, as transformers has it.
        std::vector<float> own(size_t(L * P));
        perLayerEmbedding_.row(tokens[t] < a.perLayerVocab ? tokens[t] : 0, own.data());
        const float projectionScale = float(1.0 / std::sqrt(double(H)));
        for (int64_t l = 0; l < L; ++l) {
            float* part = row + l * P;
            for (int64_t i = 0; i < P; ++i)
                part[i] *= projectionScale;
            rmsNorm(part, perLayerProjectionNorm_.data(), part, P, eps);
            for (int64_t i = 0; i < P; ++i)
                part[i] = (part[i] + own[size_t(l * P + i)] * perLayerScale) * float(1.0 / std::sqrt(2.0));
        }
    });
    for (int64_t j = 1; j < N; ++j) {
        float* sj = streams.data() + j * n * H;
        projections_[size_t(j - 1)].apply(s0, n, sj, pool);
        each(n, H, [&](int64_t t) { matchMagnitude(sj + t * H, H, rmsOf(s0 + t * H, H)); });
    }

    // cos and sin per position of either kind.
    const RopeTable globalTable(globalFrequencies_, start, n, c_.rope.positionScale()),
        localTable(localFrequencies_, start, n, c_.localRope.positionScale());

    std::vector<float> predictions = rows(N * n * H), modalities = rows(n * N),
                       coefficients = rows(n * N * N);
    std::vector<float> normed = rows(n * H), laurel = rows(n * H), lowRank = rows(n * a.laurelRank);
    std::vector<float> q = rows(n * qDim), k = rows(n * kvDim), v = rows(n * kvDim), attn = rows(n * qDim);
    std::vector<float> h = rows(n * H), ffIn = rows(n * H), gate = rows(n * c_.intermediateSize),
                       up = rows(n * c_.intermediateSize), small = rows(n * P);
    const std::vector<float> ones(size_t(hd), 1.0f);
    // tanh(router(router_norm(x) / H)) of each row of x.
    auto routeModalities = [&](const Layer& layer, const float* x) {
        each(n, H,
             [&](int64_t t) { rmsNorm(x + t * H, layer.routerNorm.data(), normed.data() + t * H, H, eps); });
        for (int64_t i = 0; i < n * H; ++i)
            normed[size_t(i)] *= float(1.0 / double(H));
        layer.router.apply(normed.data(), n, modalities.data(), pool);
        for (float& m : modalities)
            m = std::tanh(m);
    };

    for (int64_t li = 0; li < L; ++li) {
        if (stop.stop_requested())
            return false;
        const Layer& layer = layers_[size_t(li)];
        const int64_t I = layer.intermediate;
        // Predict.
        routeModalities(layer, sActive);
        each(n, N * H, [&](int64_t t) {
            const float* m = modalities.data() + t * N;
            for (int64_t j = 0; j < N; ++j) {
                float* pj = predictions.data() + (j * n + t) * H;
                std::memcpy(pj, streams.data() + (j * n + t) * H, size_t(H) * sizeof(float));
                for (int64_t i = 0; i < N; ++i) {
                    double coefficient = 0;
                    for (int64_t r = 0; r < N; ++r)
                        coefficient += double(layer.predictionCoefs[size_t((j * N + i) * N + r)]) * m[r];
                    const float* si = streams.data() + (i * n + t) * H;
                    for (int64_t d = 0; d < H; ++d)
                        pj[d] += float(coefficient) * si[d];
                }
            }
        });
        const float* active = predictions.data() + act * n * H;
        each(n, H, [&](int64_t t) {
            rmsNorm(active + t * H, layer.inputNorm.data(), normed.data() + t * H, H, eps);
        });
        // Laurel.
        layer.laurelLeft.apply(normed.data(), n, lowRank.data(), pool);
        layer.laurelRight.apply(lowRank.data(), n, laurel.data(), pool);
        each(n, H, [&](int64_t t) {
            float* row = laurel.data() + t * H;
            rmsNorm(row, layer.postLaurelNorm.data(), row, H, eps);
            for (int64_t i = 0; i < H; ++i)
                row[i] += normed[size_t(t * H + i)];
        });
        // Attention.
        const Layer& source = layers_[size_t(layer.source)];
        uint16_t* const* chunks = cache.chunks(layer.source);
        layer.q.apply(normed.data(), n, q.data(), pool);
        if (layer.source == li) {
            layer.k.apply(normed.data(), n, k.data(), pool);
            layer.v.apply(normed.data(), n, v.data(), pool);
        }
        const RopeTable& table = layer.sliding ? localTable : globalTable;
        each(n, qDim + kvDim, [&](int64_t t) {
            float* qt = q.data() + t * qDim;
            for (int64_t i = 0; i < nh; ++i)
                rmsNorm(qt + i * hd, layer.qNorm.data(), qt + i * hd, hd, eps);
            rope(qt, nh, hd, table, t);
            if (layer.source != li)
                return;
            float *kt = k.data() + t * kvDim, *vt = v.data() + t * kvDim;
            for (int64_t i = 0; i < nkv; ++i) {
                rmsNorm(kt + i * hd, source.kNorm.data(), kt + i * hd, hd, eps);
                rmsNorm(vt + i * hd, ones.data(), vt + i * hd, hd, eps);
            }
            rope(kt, nkv, hd, table, t);
            storeKeysValues(nkv, hd, chunks, start + t, 1, kt, vt, cache.single());
        });
        const AttentionParams params{nh,
                                     nkv,
                                     hd,
                                     float(c_.attentionScale),
                                     layer.sliding ? c_.slidingWindow : 0,
                                     nullptr,
                                     cache.single(),
                                     0.0f};
        orvik::attention(params, q.data(), n, start, chunks, attn.data(), pool);
        layer.o.apply(attn.data(), n, h.data(), pool);
        // The residual, Laurel's and the feed-forward block.
        const float root2 = float(1.0 / std::sqrt(2.0));
        each(n, H, [&](int64_t t) {
            float* ht = h.data() + t * H;
            rmsNorm(ht, layer.postAttentionNorm.data(), ht, H, eps);
            for (int64_t i = 0; i < H; ++i)
                ht[i] = (active[t * H + i] + ht[i] + laurel[size_t(t * H + i)]) * root2;
            rmsNorm(ht, layer.preFeedForwardNorm.data(), ffIn.data() + t * H, H, eps);
        });
        layer.gate.apply(ffIn.data(), n, gate.data(), pool);
        layer.up.apply(ffIn.data(), n, up.data(), pool);
        each(n, I, [&](int64_t t) {
            float* g = gate.data() + t * I;
            if (layer.sparse) {
                double sum = 0, squares = 0;
                for (int64_t i = 0; i < I; ++i)
                    sum += g[i];
                const double mean = sum / double(I);
                for (int64_t i = 0; i < I; ++i)
                    squares += (g[i] - mean) * (g[i] - mean);
                const float cut = float(mean + std::sqrt(squares / double(I)) * layer.cutoff);
                for (int64_t i = 0; i < I; ++i)
                    g[i] = std::max(g[i] - cut, 0.0f);
            }
            geluTanhMul(g, up.data() + t * I, I);
        });
        layer.down.apply(gate.data(), n, ffIn.data(), pool);
        each(n, H, [&](int64_t t) {
            float* ft = ffIn.data() + t * H;
            rmsNorm(ft, layer.postFeedForwardNorm.data(), ft, H, eps);
            for (int64_t i = 0; i < H; ++i)
                ft[i] += h[size_t(t * H + i)]; // the activated output
        });
        // Correct.
        routeModalities(layer, ffIn.data());
        each(n, N * H, [&](int64_t t) {
            const float* m = modalities.data() + t * N;
            const float* o = ffIn.data() + t * H;
            const float* pa = active + t * H;
            for (int64_t j = 0; j < N; ++j) {
                double coefficient = 1.0;
                for (int64_t r = 0; r < N; ++r)
                    coefficient += double(layer.correctionCoefs[size_t(j * N + r)]) * m[r];
                const float* pj = predictions.data() + (j * n + t) * H;
                float* sj = streams.data() + (j * n + t) * H;
                for (int64_t d = 0; d < H; ++d)
                    sj[d] = pj[d] + (o[d] - pa[d]) * float(coefficient);
            }
        });
        // The per-layer input, added to the other streams.
        each(n, H, [&](int64_t t) {
            float* first = h.data() + t * H;
            const float* st = sActive + t * H;
            for (int64_t i = 0; i < H; ++i)
                first[i] = a.correctScale ? st[i] * layer.correctOutputScale[size_t(i)] : st[i];
        });
        layer.perLayerGate.apply(h.data(), n, small.data(), pool);
        each(n, P,
             [&](int64_t t) { geluTanhMul(small.data() + t * P, perLayer.data() + (t * L + li) * P, P); });
        layer.perLayerProjection.apply(small.data(), n, h.data(), pool);
        each(n, H, [&](int64_t t) {
            float* ht = h.data() + t * H;
            rmsNorm(ht, layer.postPerLayerNorm.data(), ht, H, eps);
            for (int64_t j = 1; j < N; ++j)
                for (int64_t i = 0; i < H; ++i)
                    streams[size_t((j * n + t) * H + i)] += ht[i];
        });
    }

    if (logits) {
        const int64_t first = allLogits ? 0 : n - 1, m = n - first;
        std::vector<float> mean(s0 + first * H, s0 + n * H);
        for (int64_t j = 1; j < N; ++j) {
            unembedProjections_[size_t(j - 1)].apply(streams.data() + (j * n + first) * H, m, h.data(), pool);
            each(m, H, [&](int64_t t) {
                float* ht = h.data() + t * H;
                matchMagnitude(ht, H, rmsOf(s0 + (first + t) * H, H));
                for (int64_t i = 0; i < H; ++i)
                    mean[size_t(t * H + i)] += ht[i];
            });
        }
        each(m, H, [&](int64_t t) {
            float* row = mean.data() + t * H;
            for (int64_t i = 0; i < H; ++i)
                row[i] /= float(N);
            rmsNorm(row, finalNorm_.data(), row, H, eps);
        });
        head_.apply(mean.data(), m, logits, pool);
        finishLogits(logits, m, c_.vocabSize, 1.0f, nullptr, float(c_.finalLogitSoftcap), pool);
    }
    return true;
}

std::unique_ptr<Decoder> makeAltUpDecoder(WeightBinder& bind, const ModelConfig& config,
                                          const WeightPrefix& prefix) {
    return std::make_unique<AltUpDecoder>(bind, config, prefix);
}

} // namespace orvik
