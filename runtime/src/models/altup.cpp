#include "models/altup.h"

#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/rotary.h"
#include "models/rows.h"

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
    perLayer_ = PerLayerInputs(bind, prefix, H, L, P, a.perLayerVocab, c_.rmsNormEps);
    finalNorm_ = bind.vector(prefix + "norm.weight", H);
    for (int64_t i = 1; i < N; ++i) {
        projections_.push_back(
            bind.linear(prefix + "altup_projections." + std::to_string(i - 1), H, H, false));
        unembedProjections_.push_back(
            bind.linear(prefix + "altup_unembed_projections." + std::to_string(i - 1), H, H, false));
    }
    bytes_ += perLayer_.weightBytes() + head_.weightBytes();
    for (auto* list : {&projections_, &unembedProjections_})
        for (const Linear& l : *list)
            bytes_ += l.weightBytes();
    for (int64_t i = 0; i < L; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        const LayerSpec& spec = c_.layers[size_t(i)];
        Layer layer;
        layer.intermediate = spec.intermediate ? spec.intermediate : c_.intermediateSize;
        layer.attention = std::make_unique<NormedAttention>(
            bind, p, c_, spec, i, keyValueSource(c_.layers, a.kvSharedLayers, i), c_.numKVHeads, false);
        const int64_t I = layer.intermediate;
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
        layer.perLayer = perLayer_.bindLayer(bind, p);
        const double sparsity = a.sparsity.empty() ? 0 : a.sparsity[size_t(i)];
        layer.sparse = sparsity > 0;
        layer.cutoff = layer.sparse ? float(normalQuantile(sparsity)) : 0.0f;
        bytes_ += layer.attention->weightBytes() + layer.perLayer.weightBytes();
        for (const Linear* l :
             {&layer.gate, &layer.up, &layer.down, &layer.router, &layer.laurelLeft, &layer.laurelRight})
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
        out[i].keysValues = layers_[i].attention->keysValues();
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
    ThreadPool* pool = piece.pool;
    const AltUpConfig& a = c_.altUp;
    const int64_t H = c_.hiddenSize, N = a.inputs, P = a.perLayerHidden, L = c_.numLayers, hd = c_.headDim;
    const int64_t qDim = c_.numHeads * hd, kvDim = c_.numKVHeads * hd, act = a.activeIndex;
    const float eps = float(c_.rmsNormEps);
    PieceBuffers rows;

    // The streams, [N][n][H], and the per-layer inputs, [n][L][P].
    float *streams = rows(N * n * H), *perLayer = rows(n * L * P);
    float* s0 = streams;                    // the embeddings' stream
    float* sActive = streams + act * n * H; // the one the layers compute on
    embedTokens(embedding_, tokens, n, float(c_.embeddingMultiplier), s0);
    // Tokens past the per-layer vocabulary (the multimodal ones) take token 0's, as transformers has it.
    perLayer_.compute(s0, tokens, n, 0, perLayer, pool);
    for (int64_t j = 1; j < N; ++j) {
        float* sj = streams + j * n * H;
        projections_[size_t(j - 1)].apply(s0, n, sj, pool);
        eachRow(pool, n, H, [&](int64_t t) { matchMagnitude(sj + t * H, H, rmsOf(s0 + t * H, H)); });
    }

    // cos and sin per position of either kind.
    const RopeTable globalTable(globalFrequencies_, start, n, c_.rope.positionScale()),
        localTable(localFrequencies_, start, n, c_.localRope.positionScale());

    float *predictions = rows(N * n * H), *modalities = rows(n * N);
    float *normed = rows(n * H), *laurel = rows(n * H), *lowRank = rows(n * a.laurelRank);
    AttentionBuffers buffers;
    buffers.q = rows(n * qDim);
    buffers.k = rows(n * kvDim);
    buffers.v = rows(n * kvDim);
    buffers.out = rows(n * qDim);
    float *h = rows(n * H), *ffIn = rows(n * H), *gate = rows(n * c_.intermediateSize),
          *up = rows(n * c_.intermediateSize), *small = rows(n * P);
    MixerStep step;
    step.n = n;
    step.start = start;
    step.cache = piece.cache;
    step.pool = pool;
    step.globalRope = &globalTable;
    step.localRope = &localTable;
    step.buffers = &buffers;
    // tanh(router(router_norm(x) / H)) of each row of x.
    auto routeModalities = [&](const Layer& layer, const float* x) {
        eachRow(pool, n, H,
                [&](int64_t t) { rmsNorm(x + t * H, layer.routerNorm.data(), normed + t * H, H, eps); });
        for (int64_t i = 0; i < n * H; ++i)
            normed[i] *= float(1.0 / double(H));
        layer.router.apply(normed, n, modalities, pool);
        for (int64_t i = 0; i < n * N; ++i)
            modalities[i] = std::tanh(modalities[i]);
    };

    for (int64_t li = 0; li < L; ++li) {
        if (piece.stop.stop_requested())
            return false;
        const Layer& layer = layers_[size_t(li)];
        const int64_t I = layer.intermediate;
        step.layer = li;
        // Predict.
        routeModalities(layer, sActive);
        eachRow(pool, n, N * H, [&](int64_t t) {
            const float* m = modalities + t * N;
            for (int64_t j = 0; j < N; ++j) {
                float* pj = predictions + (j * n + t) * H;
                std::memcpy(pj, streams + (j * n + t) * H, size_t(H) * sizeof(float));
                for (int64_t i = 0; i < N; ++i) {
                    double coefficient = 0;
                    for (int64_t r = 0; r < N; ++r)
                        coefficient += double(layer.predictionCoefs[size_t((j * N + i) * N + r)]) * m[r];
                    const float* si = streams + (i * n + t) * H;
                    for (int64_t d = 0; d < H; ++d)
                        pj[d] += float(coefficient) * si[d];
                }
            }
        });
        const float* active = predictions + act * n * H;
        eachRow(pool, n, H,
                [&](int64_t t) { rmsNorm(active + t * H, layer.inputNorm.data(), normed + t * H, H, eps); });
        // Laurel.
        layer.laurelLeft.apply(normed, n, lowRank, pool);
        layer.laurelRight.apply(lowRank, n, laurel, pool);
        eachRow(pool, n, H, [&](int64_t t) {
            float* row = laurel + t * H;
            rmsNorm(row, layer.postLaurelNorm.data(), row, H, eps);
            for (int64_t i = 0; i < H; ++i)
                row[i] += normed[t * H + i];
        });
        layer.attention->forward(normed, h, step);
        // The residual, Laurel's and the feed-forward block.
        const float root2 = float(1.0 / std::sqrt(2.0));
        eachRow(pool, n, H, [&](int64_t t) {
            float* ht = h + t * H;
            rmsNorm(ht, layer.postAttentionNorm.data(), ht, H, eps);
            for (int64_t i = 0; i < H; ++i)
                ht[i] = (active[t * H + i] + ht[i] + laurel[t * H + i]) * root2;
            rmsNorm(ht, layer.preFeedForwardNorm.data(), ffIn + t * H, H, eps);
        });
        layer.gate.apply(ffIn, n, gate, pool);
        layer.up.apply(ffIn, n, up, pool);
        eachRow(pool, n, I, [&](int64_t t) {
            float* g = gate + t * I;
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
            geluTanhMul(g, up + t * I, I);
        });
        layer.down.apply(gate, n, ffIn, pool);
        eachRow(pool, n, H, [&](int64_t t) {
            float* ft = ffIn + t * H;
            rmsNorm(ft, layer.postFeedForwardNorm.data(), ft, H, eps);
            for (int64_t i = 0; i < H; ++i)
                ft[i] += h[t * H + i]; // the activated output
        });
        // Correct.
        routeModalities(layer, ffIn);
        eachRow(pool, n, N * H, [&](int64_t t) {
            const float* m = modalities + t * N;
            const float* o = ffIn + t * H;
            const float* pa = active + t * H;
            for (int64_t j = 0; j < N; ++j) {
                double coefficient = 1.0;
                for (int64_t r = 0; r < N; ++r)
                    coefficient += double(layer.correctionCoefs[size_t(j * N + r)]) * m[r];
                const float* pj = predictions + (j * n + t) * H;
                float* sj = streams + (j * n + t) * H;
                for (int64_t d = 0; d < H; ++d)
                    sj[d] = pj[d] + (o[d] - pa[d]) * float(coefficient);
            }
        });
        // The per-layer input, added to the other streams.
        eachRow(pool, n, H, [&](int64_t t) {
            float* first = h + t * H;
            const float* st = sActive + t * H;
            for (int64_t i = 0; i < H; ++i)
                first[i] = a.correctScale ? st[i] * layer.correctOutputScale[size_t(i)] : st[i];
        });
        perLayer_.layerOutput(layer.perLayer, li, perLayer, h, n, small, h, pool);
        eachRow(pool, n, H, [&](int64_t t) {
            const float* ht = h + t * H;
            for (int64_t j = 1; j < N; ++j)
                for (int64_t i = 0; i < H; ++i)
                    streams[(j * n + t) * H + i] += ht[i];
        });
    }

    if (piece.logits) {
        const int64_t first = piece.allLogits ? 0 : n - 1, m = n - first;
        float* mean = rows(m * H);
        std::memcpy(mean, s0 + first * H, size_t(m * H) * sizeof(float));
        for (int64_t j = 1; j < N; ++j) {
            unembedProjections_[size_t(j - 1)].apply(streams + (j * n + first) * H, m, h, pool);
            eachRow(pool, m, H, [&](int64_t t) {
                float* ht = h + t * H;
                matchMagnitude(ht, H, rmsOf(s0 + (first + t) * H, H));
                for (int64_t i = 0; i < H; ++i)
                    mean[t * H + i] += ht[i];
            });
        }
        eachRow(pool, m, H, [&](int64_t t) {
            float* row = mean + t * H;
            for (int64_t i = 0; i < H; ++i)
                row[i] /= float(N);
            rmsNorm(row, finalNorm_.data(), row, H, eps);
        });
        headLogits(head_, mean, m, piece.logits, c_.vocabSize, 1.0f, nullptr, float(c_.finalLogitSoftcap),
                   pool);
    }
    return true;
}

std::unique_ptr<Decoder> makeAltUpDecoder(WeightBinder& bind, const ModelConfig& config,
                                          const WeightPrefix& prefix) {
    return std::make_unique<AltUpDecoder>(bind, config, prefix);
}

} // namespace orvik
