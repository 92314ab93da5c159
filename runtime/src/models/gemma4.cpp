/*
 * Binds the weights of a layered decoder and runs pieces of a token sequence through it. The
 * constructor builds the layers in order, gathering the widest query, key/value and feed-forward
 * widths and one table of rotary frequencies per attention kind. forward embeds the tokens once,
 * then carries the running sum x through the layers, each of which adds its attention and
 * feed-forward outputs to it, in scratch rows sized by those maxima. Logits are made from the last
 * x only when the piece asks for them. A forward pass changes no member; the attention gets the
 * cache through the step.
 */
#include "models/gemma4.h"

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/kv_cache.h"
#include "models/rotary.h"
#include "models/rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvik {

namespace {

// Each head's width / 2 frequencies: the first fraction * width / 2 turn, the rest stand still.
std::vector<float> frequencies(int64_t width, double theta, double fraction, double factor) {
    // With width 64 and fraction 0.5, half is 32 and turning is 16: entries 0 to 15 get a
    // frequency and 16 to 31 stay 0, an angle of 0 at every position, which rotates nothing.
    const int64_t half = width / 2, turning = int64_t(std::floor(fraction * double(width) / 2));
    std::vector<float> out(size_t(half), 0.0f);
    // The min keeps a fraction above 1 from writing past the end. The exponent divides by the
    // whole width, not by the turning part: i = 8 of width 64 gives theta^-0.25.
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
        perLayer_ = PerLayerInputs(bind, prefix, H, L, P, g.perLayerVocab, c_.rmsNormEps);
        bytes_ += perLayer_.weightBytes();
    }
    finalNorm_ = bind.vector(prefix + "norm.weight", H);
    // The running total takes in the head but not the embedding table.
    bytes_ += head_.weightBytes();
    ExpertsLayout layout;
    layout.router = "router.proj";
    layout.stacked = "experts.switch_glu";
    layout.expertScale = "router.per_expert_scale";
    for (int64_t i = 0; i < L; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        const LayerSpec& spec = c_.layers[size_t(i)];
        Layer layer;
        layer.intermediate = spec.intermediate ? spec.intermediate : c_.intermediateSize;
        // The source is i itself for a layer with its own keys and values. Otherwise it must be an
        // earlier layer, since layers_ holds only layers 0 to i - 1 at this point.
        const int64_t source = keyValueSource(c_.layers, g.kvSharedLayers, i), I = layer.intermediate;
        // A layer reading another's keys and values takes their widths: the same kind, so the same.
        const int64_t kvHeads = source != i    ? layers_[size_t(source)].attention->kvHeads()
                                : spec.kvHeads ? spec.kvHeads
                                               : c_.numKVHeads;
        layer.attention = std::make_unique<NormedAttention>(bind, p, c_, spec, i, source, kvHeads,
                                                            g.valuesAreKeys && !spec.sliding);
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
            // Experts count by their bytes per token, not by a weight total as the other parts do.
            bytes_ += layer.experts->bytesPerToken();
        }
        if (P > 0)
            layer.perLayer = perLayer_.bindLayer(bind, p);
        // The scalar may be stored with shape [1] or with no dimensions; either way there is one
        // value to take.
        layer.scalar = bind.floats(p + "layer_scalar", {{1}, {}}).front();
        bytes_ += layer.attention->weightBytes() + layer.perLayer.weightBytes();
        for (const Linear* l : {&layer.gate, &layer.up, &layer.down})
            bytes_ += l->weightBytes();
        // All layers share one set of scratch rows in forward, so these must cover the widest
        // layer, borrowed key and value widths included.
        qMax_ = std::max(qMax_, layer.attention->queryWidth());
        kvMax_ = std::max(kvMax_, kvHeads * layer.attention->headDim());
        iMax_ = std::max(iMax_, I);
        layers_.push_back(std::move(layer));
    }
    // Each kind of layer has one head width.
    for (bool sliding : {false, true}) {
        // Zero means that no layer of this kind has been met yet. The widths must agree because
        // forward builds a single rotary table per kind.
        int64_t width = 0;
        for (int64_t i = 0; i < L; ++i)
            if (c_.layers[size_t(i)].sliding == sliding) {
                const int64_t headDim = layers_[size_t(i)].attention->headDim();
                if (width && width != headDim)
                    throw ModelFormatError("Layers of one attention kind differ in head width");
                width = headDim;
            }
        const RopeConfig& rope = sliding ? c_.localRope : c_.rope;
        // A kind without layers still gets a table, from the configured head width, as forward
        // builds both tables regardless.
        frequencies_[sliding ? 1 : 0] =
            frequencies(width ? width : c_.headDim, rope.theta, sliding ? g.localFraction : g.globalFraction,
                        sliding ? g.localFactor : g.globalFactor);
    }
}

// Mirrors the rows that forward asks for: q and the attention output at qMax_, k and v at kvMax_,
// gate and up at iMax_, the per-layer inputs at layers times their width, and cos and sin for each
// frequency. Of the 7 H, x, a, f and the two expert rows take five. A new buffer in forward needs
// its share here.
int64_t Gemma4Decoder::floatsPerToken() const {
    const int64_t H = c_.hiddenSize;
    return 7 * H + 2 * qMax_ + 2 * kvMax_ + 2 * iMax_ + c_.numLayers * c_.gemma4.perLayerHidden +
           int64_t(frequencies_[0].size() + frequencies_[1].size()) * 2;
}

std::vector<LayerCache> Gemma4Decoder::layout() const {
    // Layers that read an earlier layer's keys and values keep none of their own.
    std::vector<LayerCache> out(layers_.size());
    for (size_t i = 0; i < layers_.size(); ++i)
        out[i].keysValues = layers_[i].attention->keysValues();
    return out;
}

int64_t Gemma4Decoder::pieceBytesPerToken() const {
    // Four bytes per float.
    return 4 * floatsPerToken();
}

// Returns false when a stop is requested, which is looked at before each layer; the earlier layers
// have then already run, and no logits are written.
bool Gemma4Decoder::forward(const DecoderPiece& piece) const {
    const int64_t n = piece.n, start = piece.start;
    ThreadPool* pool = piece.pool;
    const Gemma4Config& g = c_.gemma4;
    const int64_t H = c_.hiddenSize, L = c_.numLayers, P = g.perLayerHidden;
    const float eps = float(c_.rmsNormEps);
    PieceBuffers rows;

    // The multimodal folders' placeholders are embedded as the pad token.
    std::vector<int32_t> tokens(piece.tokens, piece.tokens + n);
    // The swap happens in a local copy, so the caller's tokens stay as they are, and the per-layer
    // inputs below see the pad token too.
    for (int32_t& token : tokens)
        if (std::find(g.placeholders.begin(), g.placeholders.end(), int64_t(token)) != g.placeholders.end())
            token = int32_t(g.padToken);
    // x is the running sum, a the normed input of the block at hand and f that block's output.
    float *x = rows(n * H), *a = rows(n * H), *f = rows(n * H);
    embedTokens(embedding_, tokens.data(), n, float(c_.embeddingMultiplier), x);
    // The per-layer inputs, [n][L][P].
    float *perLayer = rows(n * L * P), *small = rows(n * P);
    // Must run before the first layer, while x still holds the plain embeddings.
    if (P > 0)
        perLayer_.compute(x, tokens.data(), n, int32_t(g.padToken), perLayer, pool);

    // cos and sin per position of either kind, [n][width / 2].
    const RopeTable tables[2] = {RopeTable(frequencies_[0], start, n, 1.0),
                                 RopeTable(frequencies_[1], start, n, 1.0)};

    AttentionBuffers buffers;
    buffers.q = rows(n * qMax_);
    buffers.k = rows(n * kvMax_);
    buffers.v = rows(n * kvMax_);
    buffers.out = rows(n * qMax_);
    float *gate = rows(n * iMax_), *up = rows(n * iMax_);
    const bool anyExperts =
        std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return l.experts; });
    float *routed = rows(anyExperts ? n * H : 0), *routerIn = rows(anyExperts ? n * H : 0);
    // A weight of ones turns rmsNorm into a norm without a learned scale, as the router's input
    // needs.
    const std::vector<float> ones(size_t(H), 1.0f);
    MixerStep step;
    step.n = n;
    step.start = start;
    step.cache = piece.cache;
    step.pool = pool;
    // Table 0 is for full layers and table 1 for sliding ones, the order in which the constructor
    // filled frequencies_. From here on only step.layer changes between layers.
    step.globalRope = &tables[0];
    step.localRope = &tables[1];
    step.buffers = &buffers;

    for (int64_t li = 0; li < L; ++li) {
        if (piece.stop.stop_requested())
            return false;
        const Layer& layer = layers_[size_t(li)];
        const int64_t I = layer.intermediate;
        step.layer = li;
        eachRow(pool, n, H,
                [&](int64_t t) { rmsNorm(x + t * H, layer.inputNorm.data(), a + t * H, H, eps); });
        layer.attention->forward(a, f, step);
        // The order within a row matters: the attention output is normed in place and added to x
        // before the feed-forward input is taken from x. Rows don't touch each other, so they can
        // be shared out over the pool.
        eachRow(pool, n, H, [&](int64_t t) {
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
        // The product is left in gate, which the down projection then reads. Rows are packed at
        // this layer's own width I, which can be smaller than iMax_.
        eachRow(pool, n, I, [&](int64_t t) { geluTanhMul(gate + t * I, up + t * I, I); });
        layer.down.apply(gate, n, f, pool);
        if (layer.experts) {
            // For H = 1024 this is 1 / 32 = 0.03125.
            const float rootScale = float(1.0 / std::sqrt(double(H)));
            // Both expert inputs come from x, which doesn't hold the dense block's output yet, so
            // the experts run beside that block and not after it.
            eachRow(pool, n, H, [&](int64_t t) {
                const float* xt = x + t * H;
                float* rt = routerIn + t * H;
                rmsNorm(xt, ones.data(), rt, H, eps);
                for (int64_t i = 0; i < H; ++i)
                    rt[i] *= layer.routerScale[size_t(i)] * rootScale;
                rmsNorm(xt, layer.preFeedForwardNorm2.data(), routed + t * H, H, eps);
            });
            // The experts write over their own input; the router's input is a separate buffer
            // because it is normed and scaled differently.
            layer.experts->apply(routed, n, routed, pool, routerIn);
            // Each output is normed by itself before the sum goes into f, so the code below treats
            // f alike with or without experts.
            eachRow(pool, n, H, [&](int64_t t) {
                float* ft = f + t * H;
                float* et = routed + t * H;
                rmsNorm(ft, layer.postFeedForwardNorm1.data(), ft, H, eps);
                rmsNorm(et, layer.postFeedForwardNorm2.data(), et, H, eps);
                for (int64_t i = 0; i < H; ++i)
                    ft[i] += et[i];
            });
        }
        eachRow(pool, n, H, [&](int64_t t) {
            float* ft = f + t * H;
            float* xt = x + t * H;
            rmsNorm(ft, layer.postFeedForwardNorm.data(), ft, H, eps);
            for (int64_t i = 0; i < H; ++i)
                xt[i] += ft[i];
        });
        // The per-layer input.
        if (P > 0) {
            // f is free for reuse here, as the feed-forward output has already been added to x.
            perLayer_.layerOutput(layer.perLayer, li, perLayer, x, n, small, f, pool);
            for (int64_t i = 0; i < n * H; ++i)
                x[i] += f[i];
        }
        // Scales the whole running sum, not just what this layer added; a scalar of 1 would change
        // nothing, so the pass is skipped.
        if (layer.scalar != 1.0f)
            for (int64_t i = 0; i < n * H; ++i)
                x[i] *= layer.scalar;
    }

    if (piece.logits) {
        // For n = 5 without allLogits, first is 4 and m is 1, so only the last position is normed
        // and projected. The chosen rows are packed from the start of a.
        const int64_t first = piece.allLogits ? 0 : n - 1, m = n - first;
        eachRow(pool, m, H,
                [&](int64_t t) { rmsNorm(x + (first + t) * H, finalNorm_.data(), a + t * H, H, eps); });
        headLogits(head_, a, m, piece.logits, c_.vocabSize, 1.0f, nullptr, float(c_.finalLogitSoftcap), pool);
    }
    return true;
}

std::unique_ptr<Decoder> makeGemma4Decoder(WeightBinder& bind, const ModelConfig& config,
                                           const WeightPrefix& prefix) {
    return std::make_unique<Gemma4Decoder>(bind, config, prefix);
}

} // namespace orvik
