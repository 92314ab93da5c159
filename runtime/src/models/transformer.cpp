#include "models/transformer.h"

#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/elementwise.h"
#include "models/altup.h"
#include "models/gated_delta_net.h"
#include "models/gemma4.h"
#include "models/latent_attention.h"
#include "models/lightning_attention.h"
#include "models/mamba1.h"
#include "models/mamba2.h"
#include "models/rotary.h"
#include "models/short_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

namespace orvik {

namespace {

// A gated feed-forward runs over at most this many tokens at a time (one without a gate, with half
// the buffers, twice as many): its buffers, four times the width of the others, would otherwise be
// the largest part of a long prompt's memory. The products take tokens in blocks of four, each on
// its own, so steps that start on a block leave the results as they were.
constexpr int64_t kFeedForwardStep = 128;

// A long prompt goes through the layers in pieces, none shorter than this, so that the products
// still read each weight for many tokens at once.
constexpr int64_t kPieceMinimum = 64;

std::shared_ptr<Buffer> floats(int64_t count) {
    return Buffer::allocate(size_t(std::max<int64_t>(count, 1)) * 4);
}

// Runs fn(row) for `rows` rows of about `width` values each, in parallel when worth it.
template <class Fn> void eachRow(ThreadPool* pool, int64_t rows, int64_t width, Fn&& fn) {
    pool->parallelFor(
        rows,
        [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r)
                fn(r);
        },
        std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
}

} // namespace

KVCache::KVCache(int64_t layers, int64_t kvHeads, int64_t headDim)
    : kvHeads_(kvHeads), headDim_(headDim), attention_(size_t(layers), true), pointers_(size_t(layers)) {}

KVCache::KVCache(std::vector<bool> attention, int64_t kvHeads, int64_t headDim,
                 const std::vector<size_t>& stateSizes, bool single, std::vector<int64_t> layerKVHeads,
                 std::vector<int64_t> layerHeadDims)
    : kvHeads_(kvHeads), headDim_(headDim), layerKVHeads_(std::move(layerKVHeads)),
      layerHeadDims_(std::move(layerHeadDims)), single_(single), attention_(std::move(attention)),
      pointers_(attention_.size()) {
    if (std::any_of(stateSizes.begin(), stateSizes.end(), [](size_t s) { return s > 0; }))
        recurrent_ = std::make_unique<RecurrentState>(stateSizes);
}

void KVCache::trim(int64_t length) {
    length = std::max<int64_t>(length, 0);
    if (length >= length_)
        return;
    length_ = recurrent_ ? recurrent_->restore(length) : length;
}

void KVCache::reserve(int64_t positions) {
    const size_t chunks = size_t((positions + kKVChunk - 1) / kKVChunk);
    // A chunk is a whole number of kilobytes (kvChunkElements is a multiple of 512), so every
    // chunk in a block starts on a cache line.
    auto chunkBytes = [&](size_t l) {
        return size_t(kvChunkElements(layerKVHeads_.empty() ? kvHeads_ : layerKVHeads_[l],
                                      layerHeadDims_.empty() ? headDim_ : layerHeadDims_[l])) *
               (single_ ? 4 : 2);
    };
    size_t total = 0;
    for (size_t l = 0; l < pointers_.size(); ++l)
        if (attention_[l] && pointers_[l].size() < chunks)
            total += (chunks - pointers_[l].size()) * chunkBytes(l);
    if (total == 0)
        return;
    // Blocks of this size are seldom asked for again: kept in the buffer cache once freed, they
    // would only hold memory there.
    blocks_.push_back(Buffer::allocate(total, Buffer::WhenFreed::release));
    auto* at = blocks_.back()->as<uint8_t>();
    for (size_t l = 0; l < pointers_.size(); ++l)
        while (attention_[l] && pointers_[l].size() < chunks) {
            pointers_[l].push_back(reinterpret_cast<uint16_t*>(at));
            at += chunkBytes(l);
        }
}

size_t KVCache::bytes() const {
    size_t total = 0;
    for (const auto& b : blocks_)
        total += b->capacity();
    return total + (recurrent_ ? recurrent_->bytes() : 0);
}

Transformer::Transformer(ModelConfig config, SafetensorsArchive archive)
    : config_(std::move(config)), archive_(std::move(archive)) {
    const ModelConfig& c = config_;
    WeightBinder bind(archive_, c.quantization);
    std::string prefix;
    for (const auto& candidate : c.weightPrefixes)
        if (bind.has(candidate + c.names.embedding + ".weight")) {
            prefix = candidate;
            break;
        }
    if (prefix.empty())
        throw ModelFormatError("The weights lack the tensor \"" + c.weightPrefixes.front() +
                               c.names.embedding + ".weight\"");

    const int64_t H = c.hiddenSize;
    const ModuleNames& names = c.names;
    embedding_ = bind.linear(prefix + names.embedding, c.vocabSize, H, false);
    const std::string outer =
        prefix.ends_with("model.") ? prefix.substr(0, prefix.size() - std::string("model.").size()) : "";
    if (c.altUp.inputs > 0 || c.gemma4.enabled) {
        lmHead_ = bind.has(outer + names.head + ".weight") || !c.tieWordEmbeddings
                      ? bind.linear(outer + names.head, c.vocabSize, H, false)
                      : embedding_;
        tied_ = !bind.has(outer + names.head + ".weight") && c.tieWordEmbeddings;
        if (c.gemma4.enabled) {
            gemma4_ = std::make_shared<Gemma4Decoder>(bind, prefix, c, embedding_, lmHead_);
            bytesPerToken_ = gemma4_->weightBytes();
        } else {
            altUp_ = std::make_shared<AltUpDecoder>(bind, prefix, c, embedding_, lmHead_);
            bytesPerToken_ = altUp_->weightBytes();
        }
        qMax_ = c.numHeads * c.headDim;
        kvMax_ = c.numKVHeads * c.headDim;
        copies_ = bind.takeCopies();
        return;
    }
    // Norms without a learned scale scale by one.
    auto normWeight = [&](const std::string& name, int64_t size) {
        return c.normWeights ? bind.vector(name, size, c.plusOneNorm)
                             : std::vector<float>(size_t(size), 1.0f);
    };
    auto bindNorm = [&](const std::string& name, int64_t size) {
        Norm norm;
        norm.w = normWeight(name + ".weight", size);
        if (c.normBias)
            norm.b = bind.vector(name + ".bias", size);
        return norm;
    };
    mult_.value = float(c.valueScale);
    mult_.embedding = float(c.embeddingMultiplier);
    mult_.logits = float(c.logitMultiplier);
    // Falcon-H1's multipliers: MLX's conversion turns conv1d to [C][K][1] and folds them into the
    // weights, all but the key's and the attention input's share in v_proj; transformers' layout
    // [C][1][K] keeps them all apart. Attention has no biases, so its input's multiplier can go on
    // the projections' outputs.
    const MupMultipliers& mup = c.mup;
    bool rawMup = false;
    if (mup.present) {
        const TensorView* conv =
            archive_.find(prefix + names.layers + ".0." + names.mamba + ".conv1d.weight");
        rawMup = conv && conv->shape.size() == 3 && conv->shape[1] == 1 && conv->shape[2] > 1;
        mult_.key = float(mup.key);
        mult_.value *= float(mup.attentionIn);
        if (rawMup) {
            mult_.embedding *= float(mup.embedding);
            mult_.logits *= float(mup.lmHead);
            mult_.query = float(mup.attentionIn);
            mult_.key *= float(mup.attentionIn);
            mult_.attentionOut = float(mup.attentionOut);
            mult_.mambaOut = float(mup.ssmOut);
            mult_.gate = float(mup.gate);
            mult_.down = float(mup.down);
        }
    }
    for (int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = prefix + names.layers + "." + std::to_string(i) + ".";
        Layer layer;
        layer.spec = c.layers[size_t(i)];
        layer.heads = layer.spec.heads ? layer.spec.heads : c.numHeads;
        layer.kvHeads = layer.spec.kvHeads ? layer.spec.kvHeads : c.numKVHeads;
        layer.intermediate = layer.spec.intermediate ? layer.spec.intermediate : c.intermediateSize;
        layer.headDim = layer.spec.headDim ? layer.spec.headDim : c.headDim;
        layer.scale = float(layer.spec.attentionScale ? layer.spec.attentionScale : c.attentionScale);
        layer.valueDim = layer.spec.valueDim ? layer.spec.valueDim : layer.headDim;
        const int64_t hd = layer.headDim, qDim = layer.heads * hd, kvDim = layer.kvHeads * hd,
                      I = layer.intermediate;
        if (c.block != BlockLayout::postNorm)
            layer.inputNorm = bindNorm(p + names.inputNorm, H);
        // A layer of one block (a mixer alone, or a feed-forward block alone) has only its input norm.
        const bool oneBlock = !layer.spec.feedForward || layer.spec.mixer == Mixer::none;
        if (c.block != BlockLayout::parallel && !oneBlock)
            layer.postAttentionNorm = bindNorm(p + names.postAttentionNorm, H);
        if (c.sandwichNorms)
            layer.preFeedForwardNorm = bindNorm(p + names.preFeedForwardNorm, H);
        if (c.sandwichNorms || c.block == BlockLayout::postNorm)
            layer.postFeedForwardNorm = bindNorm(p + names.postFeedForwardNorm, H);
        size_t stateSize = 0;
        if (layer.spec.mixer == Mixer::shortConv) {
            layer.shortConv = std::make_shared<ShortConv>(bind, p + "conv.", H, c.shortConv);
            stateSize = layer.shortConv->stateFloats();
            bytesPerToken_ += layer.shortConv->weightBytes();
        } else if (layer.spec.mixer == Mixer::gatedDeltaNet) {
            layer.deltaNet =
                std::make_shared<GatedDeltaNet>(bind, p + "linear_attn.", H, c.rmsNormEps, c.deltaNet);
            stateSize = layer.deltaNet->stateFloats();
            bytesPerToken_ += layer.deltaNet->weightBytes();
        } else if (layer.spec.mixer == Mixer::mamba2) {
            layer.mamba =
                std::make_shared<Mamba2Mixer>(bind, p + names.mamba + ".", H, c.rmsNormEps, c.mamba);
            stateSize = layer.mamba->stateFloats();
            bytesPerToken_ += layer.mamba->weightBytes();
        } else if (layer.spec.mixer == Mixer::mamba1) {
            layer.mamba1 =
                std::make_shared<Mamba1Mixer>(bind, p + names.mamba + ".", H, c.rmsNormEps, c.mamba1);
            stateSize = layer.mamba1->stateFloats();
            bytesPerToken_ += layer.mamba1->weightBytes();
        } else if (layer.spec.mixer == Mixer::lightning) {
            layer.lightning = std::make_shared<LightningAttention>(bind, p + "self_attn.", H, layer.heads, hd,
                                                                   i, c.numLayers);
            stateSize = layer.lightning->stateFloats();
            bytesPerToken_ += layer.lightning->weightBytes();
        } else if (layer.spec.mixer == Mixer::none) {
        } else if (layer.spec.mixer == Mixer::latentAttention) {
            layer.latent = std::make_shared<LatentAttention>(bind, p + "self_attn.", c);
            bytesPerToken_ += layer.latent->weightBytes();
        } else {
            if (names.qkvGrouped) {
                layer.qkv = bind.linear(p + names.qkv, qDim + 2 * kvDim, H, c.qkvBias);
            } else if (!names.qkv.empty()) {
                const Linear fused = bind.linear(p + names.qkv, qDim + 2 * kvDim, H, c.qkvBias);
                layer.q = fused.rowRange(0, qDim);
                layer.k = fused.rowRange(qDim, qDim + kvDim);
                layer.v = fused.rowRange(qDim + kvDim, qDim + 2 * kvDim);
            } else {
                layer.q = bind.linear(p + names.q, c.attentionOutputGate ? 2 * qDim : qDim, H, c.qkvBias);
                layer.k = bind.linear(p + names.k, kvDim, H, c.qkvBias);
                layer.v = bind.linear(p + names.v, layer.kvHeads * layer.valueDim, H, c.qkvBias);
            }
            if (layer.valueDim != hd && (!names.qkv.empty() || c.attentionOutputGate))
                throw ModelFormatError("Values narrower than the heads need separate projections");
            layer.o = bind.linear(p + names.o, H, layer.heads * layer.valueDim, c.outputBias);
            if (c.attentionGateProjection)
                layer.attentionGate = bind.linear(p + names.attentionGate, qDim, H, false);
            if (c.subNorms)
                layer.attentionSubNorm = normWeight(p + names.attentionSubNorm + ".weight", qDim);
            if (c.attentionSinks || layer.spec.sinks)
                layer.sinks = bind.vector(p + names.sinks, layer.heads);
            if (c.qkNorm) {
                layer.qNorm = normWeight(p + names.qNorm + ".weight", c.qkNormAcrossHeads ? qDim : hd);
                layer.kNorm = normWeight(p + names.kNorm + ".weight", c.qkNormAcrossHeads ? kvDim : hd);
            }
            if (c.keyValueConv) {
                // [1][1][kvHeads][1][2] as the model keeps them; the state is the last position's
                // keys and values before the convolution.
                layer.convK =
                    bind.floats(p + "self_attn.conv_k", {{1, 1, layer.kvHeads, 1, 2}, {layer.kvHeads, 2}});
                layer.convV =
                    bind.floats(p + "self_attn.conv_v", {{1, 1, layer.kvHeads, 1, 2}, {layer.kvHeads, 2}});
                stateSize = size_t(2 * kvDim);
            }
            qMax_ = std::max(qMax_, qDim);
            kvMax_ = std::max(kvMax_, kvDim);
            if (layer.spec.mambaBeside) {
                auto mamba =
                    std::make_shared<Mamba2Mixer>(bind, p + names.mamba + ".", H, c.rmsNormEps, c.mamba);
                if (rawMup) {
                    // in_proj's [z, x, B, C, dt] parts, each times its multiplier and the input's.
                    const Mamba2Config& x = c.mamba;
                    const int64_t inner = x.heads * x.headDim, bc = x.groups * x.stateSize;
                    std::vector<float> scales;
                    const int64_t sizes[5] = {inner, inner, bc, bc, x.heads};
                    for (int part = 0; part < 5; ++part)
                        scales.insert(scales.end(), size_t(sizes[part]),
                                      float(mup.ssmIn * mup.ssm[size_t(part)]));
                    mamba->scaleProjections(std::move(scales));
                }
                layer.mamba = mamba;
                stateSize = mamba->stateFloats();
                bytesPerToken_ += mamba->weightBytes();
                beside_ = true;
            }
        }
        stateSizes_.push_back(stateSize);
        if (c.activation == Activation::xielu) {
            // Stored before the softplus that keeps them positive; beta is added to alpha_n.
            auto scalar = [&](const char* name) {
                return bind.floats(p + names.activation + "." + name, {{1}, {}}).front();
            };
            auto softplus = [](double v) {
                return v > 20 ? v : std::log1p(std::exp(v));
            };
            const float beta = scalar("beta");
            layer.xielu = {float(softplus(scalar("alpha_p"))), float(beta + softplus(scalar("alpha_n"))),
                           beta, scalar("eps")};
        }
        if (!layer.spec.feedForward) {
        } else if (layer.spec.experts) {
            layer.experts = std::make_shared<ExpertsBlock>(bind, p + c.expertsLayout.block + ".", c.experts,
                                                           H, c.expertsLayout);
            bytesPerToken_ += layer.experts->bytesPerToken();
        } else if (!c.gatedMlp) {
            layer.up = bind.linear(p + names.up, I, H, c.mlpBias);
            layer.down = bind.linear(p + names.down, H, I, c.mlpBias);
        } else if (!names.gateUp.empty()) {
            const Linear fused = bind.linear(p + names.gateUp, 2 * I, H, c.mlpBias);
            layer.gate = fused.rowRange(0, I);
            layer.up = fused.rowRange(I, 2 * I);
            layer.down = bind.linear(p + names.down, H, I, c.mlpBias);
        } else {
            if (c.subNorms)
                layer.feedForwardSubNorm = normWeight(p + names.feedForwardSubNorm + ".weight", I);
            layer.gate = bind.linear(p + names.gate, I, H, c.mlpBias);
            layer.up = bind.linear(p + names.up, I, H, c.mlpBias);
            layer.down = bind.linear(p + names.down, H, I, c.mlpBias);
        }
        for (const Linear* l : {&layer.q, &layer.k, &layer.v, &layer.qkv, &layer.o, &layer.attentionGate,
                                &layer.gate, &layer.up, &layer.down})
            bytesPerToken_ += l->weightBytes();
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = bindNorm(prefix + names.finalNorm, H);
    if (c.embeddingNorm)
        embeddingNorm_ = bindNorm(prefix + "embedding_norm", H);
    if (!c.gatedMlp)
        ones_.assign(size_t(c.intermediateSize), 1.0f);

    // An output head in the file wins over tying, as some exports keep both.
    if (bind.has(outer + names.head + ".weight")) {
        lmHead_ = bind.linear(outer + names.head, c.vocabSize, H, c.headBias);
    } else if (c.tieWordEmbeddings) {
        tied_ = true;
        lmHead_ = embedding_;
    } else {
        lmHead_ = bind.linear(outer + names.head, c.vocabSize, H, c.headBias); // names the missing tensor
    }
    if (mup.present && !rawMup && tied_)
        mult_.logits *= float(mup.lmHead / mup.embedding); // the embeddings hold embedding_multiplier
    bytesPerToken_ += lmHead_.weightBytes();
    if (c.normalizedHead) {
        std::vector<float> row(static_cast<size_t>(H));
        headScales_.resize(size_t(c.vocabSize));
        for (int64_t r = 0; r < c.vocabSize; ++r) {
            lmHead_.row(r, row.data());
            double sum = 0;
            for (float v : row)
                sum += double(v) * v;
            headScales_[size_t(r)] = float(1.0 / std::max(std::sqrt(sum), 1e-12));
        }
    }
    copies_ = bind.takeCopies();
    qMax_ = std::max(qMax_, c.numHeads * c.headDim);
    kvMax_ = std::max(kvMax_, c.numKVHeads * c.headDim);

    // The sliding layers and the others each rotate over their own head width; within each kind
    // it is one width.
    auto rotaryOf = [&](bool sliding) {
        int64_t width = 0;
        for (const Layer& layer : layers_)
            if (layer.spec.mixer == Mixer::attention && layer.spec.sliding == sliding) {
                if (width && width != layer.headDim)
                    throw ModelFormatError("Layers of one attention kind differ in head width");
                width = layer.headDim;
            }
        if (sliding && c.localRotaryDim)
            return c.localRotaryDim;
        return c.rotaryDim ? c.rotaryDim : width ? width : c.headDim;
    };
    const int64_t rotary = rotaryOf(false), localRotary = rotaryOf(true);
    globalFrequencies_ = c.rope.inverseFrequencies(rotary);
    localFrequencies_ = c.localRope.inverseFrequencies(localRotary);
    if (c.rope.scaling == RopeConfig::Scaling::longrope)
        globalLongFrequencies_ = c.rope.inverseFrequencies(rotary, true);
    if (c.localRope.scaling == RopeConfig::Scaling::longrope)
        localLongFrequencies_ = c.localRope.inverseFrequencies(localRotary, true);
    if (c.reversedRope)
        for (auto* f :
             {&globalFrequencies_, &localFrequencies_, &globalLongFrequencies_, &localLongFrequencies_})
            for (float& v : *f)
                v = -v;
}

void Transformer::activate(float* g, const float* u, int64_t n, const std::array<float, 4>& x) const {
    switch (config_.activation) {
    case Activation::silu:
        siluMul(g, u, n);
        break;
    case Activation::geluTanh:
        geluTanhMul(g, u, n);
        break;
    case Activation::reluSquared:
        reluSquaredMul(g, u, n);
        break;
    case Activation::xielu:
        orvik::xielu(g, n, x[0], x[1], x[2], x[3]);
        // A gate, not a part of the ungated block's ones.
        if (std::less<const float*>{}(u, ones_.data()) ||
            !std::less<const float*>{}(u, ones_.data() + ones_.size()))
            for (int64_t i = 0; i < n; ++i)
                g[i] *= u[i];
        break;
    }
}

void Transformer::norm(const Norm& n, const float* x, float* y) const {
    const int64_t H = config_.hiddenSize;
    if (n.empty()) {
        if (x != y)
            std::memcpy(y, x, size_t(H) * sizeof(float));
    } else if (config_.norm == NormKind::rms) {
        rmsNorm(x, n.w.data(), y, H, float(config_.rmsNormEps));
    } else {
        layerNorm(x, n.w.data(), n.b.empty() ? nullptr : n.b.data(), y, H, float(config_.rmsNormEps));
    }
}

void Transformer::addNorm(float* x, float* y, const Norm& n, float* z) const {
    const int64_t H = config_.hiddenSize;
    if (config_.residualMultiplier != 1.0)
        for (int64_t i = 0; i < H; ++i)
            y[i] *= float(config_.residualMultiplier);
    if (config_.norm == NormKind::rms && !n.empty()) {
        addRmsNorm(x, y, n.w.data(), z, H, float(config_.rmsNormEps));
        return;
    }
    for (int64_t i = 0; i < H; ++i)
        x[i] += y[i];
    norm(n, x, z);
}

std::unique_ptr<KVCache> Transformer::newCache() const {
    if (gemma4_) {
        // Layers that read an earlier layer's keys and values keep none of their own.
        std::vector<bool> attention;
        std::vector<int64_t> kvHeads, headDims;
        for (int64_t i = 0; i < config_.numLayers; ++i) {
            attention.push_back(gemma4_->keyValueLayer(i) == i);
            kvHeads.push_back(gemma4_->kvHeads(i));
            headDims.push_back(gemma4_->headDim(i));
        }
        return std::make_unique<KVCache>(std::move(attention), config_.numKVHeads, config_.headDim,
                                         std::vector<size_t>(size_t(config_.numLayers), 0),
                                         config_.quantization.activations == ActivationPrecision::Float,
                                         std::move(kvHeads), std::move(headDims));
    }
    if (altUp_) {
        // Layers that read an earlier layer's keys and values keep none of their own.
        std::vector<bool> attention;
        for (int64_t i = 0; i < config_.numLayers; ++i)
            attention.push_back(altUp_->keyValueLayer(i) == i);
        return std::make_unique<KVCache>(std::move(attention), config_.numKVHeads, config_.headDim,
                                         std::vector<size_t>(size_t(config_.numLayers), 0),
                                         config_.quantization.activations == ActivationPrecision::Float);
    }
    std::vector<bool> attention;
    std::vector<int64_t> kvHeads, headDims;
    for (const auto& layer : layers_) {
        attention.push_back(layer.spec.mixer == Mixer::attention || layer.latent);
        kvHeads.push_back(layer.kvHeads);
        headDims.push_back(layer.headDim);
    }
    // Latent attention keeps one shared head of the latent and the rotated key per position.
    const bool latent = config_.latent.latentRank > 0;
    // The exact path, which measures the products against exact arithmetic, keeps its keys and
    // values (or latents) in single precision: in half precision, their rounding alone would be
    // most of what it measures over a long prompt.
    const bool single = config_.quantization.activations == ActivationPrecision::Float;
    return std::make_unique<KVCache>(std::move(attention), latent ? 1 : config_.numKVHeads,
                                     latent ? LatentAttention::cacheWidth(config_.latent) : config_.headDim,
                                     stateSizes_, single, latent ? std::vector<int64_t>{} : kvHeads,
                                     latent ? std::vector<int64_t>{} : headDims);
}

int64_t Transformer::pieceTokens(int64_t n) const {
    if (n <= kPieceMinimum)
        return n;
    const ModelConfig& c = config_;
    // The buffers of one piece, per token: the residual stream and the normed input, and the
    // larger of attention's queries, keys, values and output, with the gated queries where there
    // are any, and the feed-forward's step (already bounded).
    const int64_t qDim = qMax_, kvDim = kvMax_;
    const int64_t perToken =
        4 * (2 * c.hiddenSize + 2 * qDim + 2 * kvDim + (c.attentionOutputGate ? 3 * qDim : 0) +
             (c.attentionGateProjection ? qDim : 0) + (c.block == BlockLayout::parallel ? c.hiddenSize : 0) +
             (beside_ ? c.hiddenSize : 0) + (c.names.qkvGrouped ? qDim + 2 * kvDim : 0));
    // Gemma 3n keeps its streams and their predictions, the per-layer inputs and a whole piece's
    // feed-forward at once.
    const AltUpConfig& altUp = c.altUp;
    const int64_t altUpPerToken = 4 * (2 * altUp.inputs * c.hiddenSize + c.numLayers * altUp.perLayerHidden +
                                       2 * c.intermediateSize + 5 * c.hiddenSize);
    const int64_t most = std::max<int64_t>(
        kPieceMinimum, pieceBudget_ / std::max<int64_t>(gemma4_  ? 4 * gemma4_->floatsPerToken()
                                                        : altUp_ ? perToken + altUpPerToken
                                                                 : perToken,
                                                        1));
    if (n <= most)
        return n;
    // Equal pieces rather than a short last one, each a whole number of the products' blocks.
    const int64_t pieces = (n + most - 1) / most;
    return ((n + pieces - 1) / pieces + 15) / 16 * 16;
}

namespace {

void checkTokens(const int32_t* tokens, int64_t n, int64_t vocab) {
    for (int64_t t = 0; t < n; ++t)
        if (tokens[t] < 0 || tokens[t] >= vocab)
            throw std::out_of_range("token id " + std::to_string(tokens[t]) + " is outside the vocabulary");
}

} // namespace

bool Transformer::forward(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, bool allLogits,
                          std::stop_token stop, ThreadPool* pool) const {
    if (n <= 0)
        return true;
    if (!pool)
        pool = &ThreadPool::shared();
    checkTokens(tokens, n, config_.vocabSize);

    const int64_t start = cache.length();
    cache.reserve(start + n);
    // A step cut short or failed once the recurrent state has moved goes back to the state's
    // latest checkpoint at or before the step's start: the start itself after a prompt, earlier
    // after decoded tokens, which are then read again. Keys and values past the length are
    // simply not counted.
    struct StateGuard {
        KVCache& cache;
        int64_t start;
        bool touched = false, done = false;
        ~StateGuard() {
            if (!done && touched)
                cache.setLength(cache.recurrent()->restore(start));
        }
    } guard{cache, start};

    // A long prompt goes through the layers a piece at a time, so its buffers stay small.
    const int64_t piece = pieceTokens(n);
    const int64_t vocab = config_.vocabSize;
    // A prompt's buffers are sized by its pieces, which the next prompt seldom matches: they go
    // back to the system once it is read, instead of staying beside the reply's growing cache.
    // The smallest of them holds a piece's residual stream; a decoding step's are all smaller.
    struct PromptBuffers {
        size_t smallest;
        ~PromptBuffers() {
            if (smallest > 0)
                memory::releaseCached(smallest);
        }
    } promptBuffers{n > kPieceMinimum ? size_t(piece * config_.hiddenSize) * sizeof(float) : 0};
    for (int64_t at = 0; at < n; at += piece) {
        const int64_t m = std::min(piece, n - at);
        const bool last = at + m == n;
        float* out = allLogits ? logits + at * vocab : last ? logits : nullptr;
        if (!forwardPiece(tokens + at, m, start + at, n > 1, cache, out, allLogits, stop, pool,
                          guard.touched))
            return false;
    }
    guard.done = true;
    cache.setLength(start + n);
    if (cache.recurrent() && n > 1)
        cache.recurrent()->checkpoint(start + n);
    return true;
}

bool Transformer::denoise(const int32_t* tokens, int64_t n, KVCache& cache, float* logits,
                          std::stop_token stop, ThreadPool* pool) const {
    if (n <= 0)
        return true;
    const bool plain = !altUp_ && !gemma4_ && !cache.recurrent() &&
                       std::all_of(layers_.begin(), layers_.end(), [](const Layer& layer) {
                           return layer.spec.mixer == Mixer::attention && !layer.latent && !layer.mamba;
                       });
    if (!plain)
        throw std::logic_error("Bidirectional steps need a decoder of plain attention layers");
    if (!pool)
        pool = &ThreadPool::shared();
    checkTokens(tokens, n, config_.vocabSize);
    const int64_t start = cache.length();
    cache.reserve(start + n);
    // One piece whatever its length: pieces would each miss the keys of the pieces after them.
    bool touched = false;
    return forwardPiece(tokens, n, start, true, cache, logits, true, stop, pool, touched, true);
}

bool Transformer::forwardPiece(const int32_t* tokens, int64_t n, int64_t start, bool stopAnywhere,
                               KVCache& cache, float* logits, bool allLogits, std::stop_token stop,
                               ThreadPool* pool, bool& touched, bool bidirectional) const {
    if (altUp_)
        return altUp_->forward(tokens, n, start, cache, logits, allLogits, stop, pool);
    if (gemma4_)
        return gemma4_->forward(tokens, n, start, cache, logits, allLogits, stop, pool);
    const ModelConfig& c = config_;
    // Buffers take the widest layer's sizes; each layer uses its own.
    const int64_t H = c.hiddenSize;
    const int64_t qMax = qMax_, kvMax = kvMax_, iMax = c.intermediateSize;

    // Attention's buffers and the feed-forward's are never live at once, so they share one block.
    // Each part starts on a cache line.
    auto line = [](int64_t floats) {
        return (floats + 15) / 16 * 16;
    };
    // The feed-forward's steps: of about equal size, none short enough for the single-token
    // kernels, each starting on a multiple of four tokens as the products' token blocks do, so a
    // step may be a few tokens longer than its bound. A block without a gate keeps one buffer of
    // the intermediate width, not two, so its steps go twice as far in the same memory.
    const int64_t stepBound = c.gatedMlp ? kFeedForwardStep : 2 * kFeedForwardStep;
    const int64_t steps = (n + stepBound - 1) / stepBound;
    auto stepStart = [&](int64_t step) {
        return step == steps ? n : n * step / steps / 4 * 4;
    };
    int64_t longestStep = 0;
    for (int64_t step = 0; step < steps; ++step)
        longestStep = std::max(longestStep, stepStart(step + 1) - stepStart(step));
    const int64_t qFloats = line(n * qMax), kvFloats = line(n * kvMax), iFloats = line(longestStep * iMax);
    auto xBuf = floats(n * H), hBuf = floats(n * H),
         shared = floats(std::max(2 * qFloats + 2 * kvFloats, (c.gatedMlp ? 2 : 1) * iFloats));
    float *x = xBuf->as<float>(), *h = hBuf->as<float>();
    float *q = shared->as<float>(), *k = q + qFloats, *v = k + kvFloats, *attn = v + kvFloats;
    float *g = shared->as<float>(), *u = g + iFloats;
    // With an output gate, q_proj gives each head's queries followed by its gate.
    // A gate of its own projection takes only the gate's room.
    std::shared_ptr<Buffer> gatedBuf = c.attentionOutputGate       ? floats(3 * n * qMax)
                                       : c.attentionGateProjection ? floats(n * qMax)
                                                                   : nullptr;
    float* qGated = c.attentionOutputGate ? gatedBuf->as<float>() : nullptr;
    float* outputGate = qGated ? qGated + 2 * n * qMax : gatedBuf ? gatedBuf->as<float>() : nullptr;
    // A grouped fused projection's output before it is split into queries, keys and values.
    std::shared_ptr<Buffer> fusedBuf = c.names.qkvGrouped ? floats(n * (qMax + 2 * kvMax)) : nullptr;
    RecurrentState* recurrent = cache.recurrent();

    const float embedScale = mult_.embedding;
    for (int64_t t = 0; t < n; ++t) {
        embedding_.row(tokens[t], x + t * H);
        if (embedScale != 1.0f)
            for (int64_t i = 0; i < H; ++i)
                x[t * H + i] *= embedScale;
        if (c.embeddingNorm)
            norm(embeddingNorm_, x + t * H, x + t * H);
    }

    std::optional<RopeTable> globalTable, localTable;
    auto longFrequencies = [](const std::vector<float>& f) {
        return f.empty() ? nullptr : &f;
    };
    for (const auto& layer : layers_)
        if (layer.spec.mixer != Mixer::attention)
            continue;
        else if (layer.spec.useRope && !layer.spec.sliding && !globalTable)
            globalTable.emplace(globalFrequencies_, start, n, c.rope.positionScale(),
                                longFrequencies(globalLongFrequencies_), c.rope.originalMaxPositions,
                                c.rope.attentionFactor);
        else if (layer.spec.useRope && layer.spec.sliding && !localTable)
            localTable.emplace(localFrequencies_, start, n, c.localRope.positionScale(),
                               longFrequencies(localLongFrequencies_), c.localRope.originalMaxPositions,
                               c.localRope.attentionFactor);
    const float eps = float(c.rmsNormEps);
    const int64_t first = allLogits ? 0 : n - 1; // the rows whose logits are wanted
    eachRow(pool, n, H, [&](int64_t t) { norm(layers_[0].inputNorm, x + t * H, h + t * H); });
    // A parallel block's feed-forward reads the same normed input as its attention: a copy in
    // inputBuf, or h itself where attention's output goes to inputBuf instead.
    const bool parallel = c.block == BlockLayout::parallel, postNorm = c.block == BlockLayout::postNorm;
    std::shared_ptr<Buffer> inputBuf = parallel ? floats(n * H) : nullptr;
    float* ffIn = parallel ? inputBuf->as<float>() : h;
    std::shared_ptr<Buffer> besideBuf = beside_ ? floats(n * H) : nullptr;
    for (size_t li = 0; li < layers_.size(); ++li) {
        // A single token is only stopped before its first layer, so its state is never lost.
        if (stop.stop_requested() && (!recurrent || stopAnywhere || li == 0))
            return false;
        const Layer& L = layers_[li];
        const int64_t nh = L.heads, nkv = L.kvHeads, hd = L.headDim, qDim = nh * hd, kvDim = nkv * hd,
                      I = L.intermediate;
        // A parallel attention layer leaves its normed input in h for the feed-forward block, and
        // its output projection adds to the residual stream block by block as it computes them.
        const bool direct = parallel && L.spec.mixer == Mixer::attention && !L.latent && !L.mamba &&
                            L.spec.feedForward && !c.sandwichNorms && !c.normedResidual;
        float* ff = direct ? h : ffIn;
        if (parallel && !direct)
            eachRow(pool, n, H,
                    [&](int64_t t) { std::memcpy(ffIn + t * H, h + t * H, size_t(H) * sizeof(float)); });
        if (c.normedResidual) {
            // The block's input norm, scaled, is what its output adds to.
            const float alpha = float(L.spec.mixerAlpha);
            eachRow(pool, n, H, [&](int64_t t) {
                for (int64_t i = t * H; i < (t + 1) * H; ++i)
                    x[i] = alpha * h[i];
            });
        }
        if (L.latent) {
            L.latent->forward(h, n, start, cache.chunks(int64_t(li)), cache.single(), h, pool);
        } else if (L.spec.mixer == Mixer::none) {
            // The feed-forward block reads the input norm.
        } else if (L.spec.mixer != Mixer::attention) {
            // The recurrent mixers read the normed input and leave their output in its place.
            touched = true;
            float* state = recurrent->layer(int64_t(li));
            if (L.shortConv)
                L.shortConv->forward(h, n, state, h, pool);
            else if (L.mamba)
                L.mamba->forward(h, n, state, h, pool);
            else if (L.mamba1)
                L.mamba1->forward(h, n, state, h, pool);
            else if (L.lightning)
                L.lightning->forward(h, n, state, h, pool);
            else
                L.deltaNet->forward(h, n, state, h, pool);
        } else {
            if (L.mamba) {
                // The mixer beside attention reads the same norm first.
                touched = true;
                L.mamba->forward(h, n, recurrent->layer(int64_t(li)), besideBuf->as<float>(), pool);
            }
            float* qOut = qGated ? qGated : q;
            const bool gateProjection = c.attentionGateProjection;
            if (fusedBuf) {
                // Per key-value head: its group of queries, then its key and its value.
                float* fused = fusedBuf->as<float>();
                L.qkv.apply(h, n, fused, pool);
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
            } else if (gateProjection) {
                applyShared({{&L.q, qOut}, {&L.k, k}, {&L.v, v}, {&L.attentionGate, outputGate}}, h, n, pool);
            } else {
                applyShared({{&L.q, qOut}, {&L.k, k}, {&L.v, v}}, h, n, pool);
            }
            if (L.valueDim != hd)
                // Each head's values padded to the head width, as the cache keeps them; from the
                // back, as the padded rows lie at or past the projected ones.
                for (int64_t r = n * nkv - 1; r >= 0; --r) {
                    std::memmove(v + r * hd, v + r * L.valueDim, size_t(L.valueDim) * sizeof(float));
                    std::fill(v + r * hd + L.valueDim, v + (r + 1) * hd, 0.0f);
                }
            if (!L.convK.empty()) {
                // Each position's key and value become tap 0 times the previous position's plus tap
                // 1 times its own; the state holds the last position's, for the next step.
                touched = true;
                float* state = recurrent->layer(int64_t(li));
                auto convolve = [&](float* x, const std::vector<float>& w, float* last) {
                    for (int64_t i = 0; i < kvDim; ++i) {
                        const float before = w[size_t(2 * (i / hd))], now = w[size_t(2 * (i / hd) + 1)];
                        float previous = last[i];
                        for (int64_t t = 0; t < n; ++t) {
                            const float own = x[t * kvDim + i];
                            x[t * kvDim + i] = before * previous + now * own;
                            previous = own;
                        }
                        last[i] = previous;
                    }
                };
                convolve(k, L.convK, state);
                convolve(v, L.convV, state + kvDim);
            }
            const RopeTable* table = !L.spec.useRope  ? nullptr
                                     : L.spec.sliding ? &*localTable
                                                      : &*globalTable;
            uint16_t* const* chunks = cache.chunks(int64_t(li));
            auto prepareToken = [&](int64_t t) {
                float* qt = q + t * qDim;
                float* kt = k + t * kvDim;
                if (qGated)
                    for (int64_t i = 0; i < nh; ++i) {
                        const float* part = qGated + (t * nh + i) * 2 * hd;
                        std::memcpy(qt + i * hd, part, size_t(hd) * sizeof(float));
                        std::memcpy(outputGate + t * qDim + i * hd, part + hd, size_t(hd) * sizeof(float));
                    }
                if (c.qkvClip > 0) {
                    const float clip = float(c.qkvClip);
                    auto clamp = [clip](float* values, int64_t size) {
                        for (int64_t i = 0; i < size; ++i)
                            values[i] = std::clamp(values[i], -clip, clip);
                    };
                    clamp(qt, qDim);
                    clamp(kt, kvDim);
                    clamp(v + t * kvDim, kvDim);
                }
                auto normQK = [&] {
                    if (c.qkNorm && c.qkNormAcrossHeads) {
                        rmsNorm(qt, L.qNorm.data(), qt, qDim, eps);
                        rmsNorm(kt, L.kNorm.data(), kt, kvDim, eps);
                    } else if (c.qkNorm) {
                        for (int64_t i = 0; i < nh; ++i)
                            rmsNorm(qt + i * hd, L.qNorm.data(), qt + i * hd, hd, eps);
                        for (int64_t i = 0; i < nkv; ++i)
                            rmsNorm(kt + i * hd, L.kNorm.data(), kt + i * hd, hd, eps);
                    }
                };
                auto scale = [](float* values, int64_t size, float by) {
                    if (by != 1.0f)
                        for (int64_t i = 0; i < size; ++i)
                            values[i] *= by;
                };
                scale(qt, qDim, mult_.query);
                scale(kt, kvDim, mult_.key);
                scale(v + t * kvDim, kvDim, mult_.value);
                if (!c.qkNormAfterRope)
                    normQK();
                if (table && c.interleavedRope) {
                    ropeInterleaved(qt, nh, hd, *table, t);
                    ropeInterleaved(kt, nkv, hd, *table, t);
                } else if (table && c.pairedHalvesRope) {
                    ropePairedHalves(qt, nh, hd, *table, t);
                    ropePairedHalves(kt, nkv, hd, *table, t);
                } else if (table) {
                    rope(qt, nh, hd, *table, t);
                    rope(kt, nkv, hd, *table, t);
                }
                if (c.qkNormAfterRope)
                    normQK();
                if (c.queryPositionBeta > 0)
                    scale(qt, qDim,
                          float(1.0 + c.queryPositionBeta *
                                          std::log1p(std::floor(double(start + t) / c.queryPositionPeriod))));
            };
            // A decoding token's keys and values are stored by attention's own jobs, head by head.
            const bool storeInAttention = n == 1 && !bidirectional;
            const NewKeysValues newKeysValues{chunks, k, v};
            // Otherwise tasks take whole blocks of the cache's transposed keys, whose cache lines
            // hold a component of 32 positions each: no two threads then write one line.
            const int64_t firstBlock = start / kKeyBlock,
                          blocks = (start + n - 1) / kKeyBlock + 1 - firstBlock;
            if (storeInAttention)
                prepareToken(0);
            else
                pool->parallelFor(
                    blocks,
                    [&](int64_t b, int64_t e) {
                        const int64_t from = std::max(start, (firstBlock + b) * kKeyBlock),
                                      to = std::min(start + n, (firstBlock + e) * kKeyBlock);
                        for (int64_t t = from - start; t < to - start; ++t)
                            prepareToken(t);
                        storeKeysValues(nkv, hd, chunks, from, to - from, k + (from - start) * kvDim,
                                        v + (from - start) * kvDim, cache.single());
                    },
                    std::max<int64_t>(1, 32768 / (kKeyBlock * (qDim + kvDim))));

            const AttentionParams attention{nh,
                                            nkv,
                                            hd,
                                            L.scale,
                                            L.spec.sliding ? c.slidingWindow : 0,
                                            L.sinks.empty() ? nullptr : L.sinks.data(),
                                            cache.single(),
                                            float(c.attentionSoftcap),
                                            bidirectional};
            orvik::attention(attention, q, n, start, chunks, attn, pool,
                             storeInAttention ? &newKeysValues : nullptr);
            if (outputGate)
                eachRow(pool, n, qDim, [&](int64_t t) {
                    float* a = attn + t * qDim;
                    const float* gt = outputGate + t * qDim;
                    for (int64_t i = 0; i < qDim; ++i)
                        a[i] /= 1.0f + std::exp(-gt[i]);
                });
            if (!L.attentionSubNorm.empty())
                eachRow(pool, n, qDim, [&](int64_t t) {
                    rmsNorm(attn + t * qDim, L.attentionSubNorm.data(), attn + t * qDim, qDim, eps);
                });

            if (L.valueDim != hd)
                for (int64_t r = 0; r < n * nh; ++r) // the values' channels of each head, packed
                    std::memmove(attn + r * L.valueDim, attn + r * hd, size_t(L.valueDim) * sizeof(float));
            if (direct) {
                float* out = inputBuf->as<float>();
                const float multiplier = float(c.residualMultiplier);
                const ProductFinish addToResidual = [&](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                    for (int64_t t = t0; t < t1; ++t)
                        for (int64_t i = t * H + r0; i < t * H + r1; ++i)
                            x[i] += multiplier * out[i];
                };
                L.o.apply(attn, n, out, pool, &addToResidual);
            } else {
                L.o.apply(attn, n, h, pool);
            }
            if (L.mamba) {
                const float* beside = besideBuf->as<float>();
                const float a = mult_.attentionOut, b = mult_.mambaOut;
                eachRow(pool, n, H, [&](int64_t t) {
                    for (int64_t i = t * H; i < (t + 1) * H; ++i)
                        h[i] = a * h[i] + b * beside[i];
                });
            }
        }
        const bool last = li + 1 == layers_.size();
        const Norm& nextNorm = last ? finalNorm_ : layers_[li + 1].inputNorm;
        if (!L.spec.feedForward) {
            // The mixer's residual add goes with the next norm.
            eachRow(pool, n, H, [&](int64_t t) {
                if (!last || t >= first)
                    addNorm(x + t * H, h + t * H, nextNorm, h + t * H);
            });
            continue;
        }
        // The residual add, and the feed-forward block's input in ff.
        static const Norm kNone;
        const Norm& ffNorm = c.sandwichNorms ? L.preFeedForwardNorm : postNorm ? kNone : L.postAttentionNorm;
        // Without a mixer, ff already holds the input norm.
        if (L.spec.mixer != Mixer::none && !direct)
            eachRow(pool, n, H, [&](int64_t t) {
                float* ht = h + t * H;
                if (c.sandwichNorms || postNorm)
                    norm(L.postAttentionNorm, ht, ht);
                if (parallel) {
                    for (int64_t i = 0; i < H; ++i)
                        x[t * H + i] += float(c.residualMultiplier) * ht[i];
                } else if (c.normedResidual) {
                    const float beta = float(L.spec.mixerBeta), alpha = float(c.feedForwardAlpha);
                    for (int64_t i = 0; i < H; ++i)
                        ht[i] *= beta;
                    addNorm(x + t * H, ht, ffNorm, ht);
                    for (int64_t i = 0; i < H; ++i)
                        x[t * H + i] = alpha * ht[i];
                } else {
                    addNorm(x + t * H, ht, ffNorm, ht);
                }
            });

        if (L.experts) {
            L.experts->apply(ff, n, ff, pool);
        } else {
            for (int64_t step = 0; step < steps; ++step) {
                const int64_t t0 = stepStart(step), m = stepStart(step + 1) - t0;
                float* ht = ff + t0 * H;
                if (!c.gatedMlp) {
                    // The activation goes on each block of the product as its task finishes it,
                    // still in that thread's cache; elementwise, so the values are the same.
                    const ProductFinish activated = [&](int64_t from, int64_t to, int64_t r0, int64_t r1) {
                        for (int64_t t = from; t < to; ++t)
                            activate(g + t * I + r0, ones_.data() + r0, r1 - r0, L.xielu);
                    };
                    L.up.apply(ht, m, g, pool, &activated);
                    L.down.apply(g, m, ht, pool);
                    continue;
                }
                // A single token's activation goes with its products, row range by row range;
                // the activations are elementwise, so the values are the same.
                // A gate multiplier goes before the activation, so it takes the separate path.
                const bool activated =
                    m == 1 && mult_.gate == 1.0f &&
                    applyGatedPair(
                        L.gate, L.up, ht, g, u,
                        [&](int64_t r0, int64_t r1) { activate(g + r0, u + r0, r1 - r0, L.xielu); }, pool);
                if (m == 1 && !activated) {
                    applyShared({{&L.gate, g}, {&L.up, u}}, ht, pool);
                } else if (m > 1) {
                    L.gate.apply(ht, m, g, pool);
                    L.up.apply(ht, m, u, pool);
                }
                eachRow(pool, m, I, [&](int64_t t) {
                    if (!activated) {
                        if (mult_.gate != 1.0f)
                            for (int64_t i = t * I; i < (t + 1) * I; ++i)
                                g[i] *= mult_.gate;
                        activate(g + t * I, u + t * I, I, L.xielu);
                    }
                    if (!L.feedForwardSubNorm.empty())
                        rmsNorm(g + t * I, L.feedForwardSubNorm.data(), g + t * I, I, eps);
                });
                L.down.apply(g, m, ht, pool);
                if (mult_.down != 1.0f)
                    for (int64_t i = 0; i < m * H; ++i)
                        ht[i] *= mult_.down;
            }
        }
        // The residual add goes with the next norm: the next layer's, or the final one for the
        // rows whose logits are wanted.
        eachRow(pool, n, H, [&](int64_t t) {
            float* ft = ff + t * H;
            if (c.sandwichNorms || postNorm)
                norm(L.postFeedForwardNorm, ft, ft);
            if (c.normedResidual && c.feedForwardBeta != 1.0)
                for (int64_t i = 0; i < H; ++i)
                    ft[i] *= float(c.feedForwardBeta);
            if (!last || t >= first)
                addNorm(x + t * H, ft, nextNorm, h + t * H);
        });
    }
    if (logits) {
        lmHead_.apply(h + first * H, n - first, logits, pool);
        finishLogits(logits, n - first, c.vocabSize, mult_.logits,
                     headScales_.empty() ? nullptr : headScales_.data(), float(c.finalLogitSoftcap), pool);
    }
    return true;
}

} // namespace orvik
