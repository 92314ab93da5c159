#include "models/transformer.h"

#include "core/thread_pool.h"
#include "kernels/elementwise.h"
#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace orvik {

namespace {

std::shared_ptr<Buffer> floats(int64_t count) { return Buffer::allocate(size_t(std::max<int64_t>(count, 1)) * 4); }

// Runs fn(row) for `rows` rows of about `width` values each, in parallel when worth it.
template <class Fn>
void eachRow(ThreadPool* pool, int64_t rows, int64_t width, Fn&& fn) {
    pool->parallelFor(
        rows,
        [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r)
                fn(r);
        },
        std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
}

// cos and sin of position x frequency for `n` positions from `start`, [n][dim / 2] each.
struct RopeTable {
    std::vector<float> cos, sin;
    // magnitude scales both (YaRN's attention factor).
    RopeTable(const std::vector<float>& freqs, int64_t start, int64_t n, double positionScale,
              double magnitude = 1.0) {
        const size_t half = freqs.size();
        cos.resize(size_t(n) * half);
        sin.resize(size_t(n) * half);
        for (int64_t t = 0; t < n; ++t)
            for (size_t i = 0; i < half; ++i) {
                const double angle = double(start + t) * positionScale * double(freqs[i]);
                cos[size_t(t) * half + i] = float(std::cos(angle) * magnitude);
                sin[size_t(t) * half + i] = float(std::sin(angle) * magnitude);
            }
    }
};

// Rotates the halves of each head (the non-interleaved RoPE layout) of token t.
void rope(float* x, int64_t heads, int64_t headDim, const RopeTable& table, int64_t t) {
    const int64_t half = headDim / 2;
    const float* c = table.cos.data() + t * half;
    const float* s = table.sin.data() + t * half;
    for (int64_t h = 0; h < heads; ++h) {
        float* v = x + h * headDim;
        for (int64_t i = 0; i < half; ++i) {
            const float a = v[i], b = v[i + half];
            v[i] = a * c[i] - b * s[i];
            v[i + half] = b * c[i] + a * s[i];
        }
    }
}

} // namespace

KVCache::KVCache(int64_t layers, int64_t kvHeads, int64_t headDim)
    : kvHeads_(kvHeads), headDim_(headDim), buffers_(size_t(layers)), pointers_(size_t(layers)) {}

void KVCache::trim(int64_t length) { length_ = std::min(length_, std::max<int64_t>(length, 0)); }

void KVCache::reserve(int64_t positions) {
    const size_t chunks = size_t((positions + kKVChunk - 1) / kKVChunk);
    for (size_t l = 0; l < buffers_.size(); ++l)
        while (buffers_[l].size() < chunks) {
            buffers_[l].push_back(Buffer::allocate(size_t(kvChunkElements(kvHeads_, headDim_)) * 2));
            pointers_[l].push_back(buffers_[l].back()->as<uint16_t>());
        }
}

size_t KVCache::bytes() const {
    size_t total = 0;
    for (const auto& layer : buffers_)
        for (const auto& b : layer)
            total += b->capacity();
    return total;
}

Transformer::Transformer(ModelConfig config, SafetensorsArchive archive)
    : config_(std::move(config)), archive_(std::move(archive)) {
    const ModelConfig& c = config_;
    WeightBinder bind(archive_, c.quantization);
    std::string prefix;
    for (const auto& candidate : c.weightPrefixes)
        if (bind.has(candidate + "embed_tokens.weight")) {
            prefix = candidate;
            break;
        }
    if (prefix.empty())
        throw ModelFormatError("The weights lack the tensor \"" + c.weightPrefixes.front() + "embed_tokens.weight\"");

    const int64_t H = c.hiddenSize, qDim = c.numHeads * c.headDim, kvDim = c.numKVHeads * c.headDim;
    embedding_ = bind.linear(prefix + "embed_tokens", c.vocabSize, H, false);
    for (int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i) + ".";
        Layer layer;
        layer.spec = c.layers[size_t(i)];
        layer.inputNorm = bind.vector(p + "input_layernorm.weight", H, c.plusOneNorm);
        layer.postAttentionNorm = bind.vector(p + "post_attention_layernorm.weight", H, c.plusOneNorm);
        if (c.sandwichNorms) {
            layer.preFeedForwardNorm = bind.vector(p + "pre_feedforward_layernorm.weight", H, c.plusOneNorm);
            layer.postFeedForwardNorm = bind.vector(p + "post_feedforward_layernorm.weight", H, c.plusOneNorm);
        }
        layer.q = bind.linear(p + "self_attn.q_proj", qDim, H, c.qkvBias);
        layer.k = bind.linear(p + "self_attn.k_proj", kvDim, H, c.qkvBias);
        layer.v = bind.linear(p + "self_attn.v_proj", kvDim, H, c.qkvBias);
        layer.o = bind.linear(p + "self_attn.o_proj", H, qDim, c.outputBias);
        if (c.attentionSinks)
            layer.sinks = bind.vector(p + "self_attn.sinks", c.numHeads);
        if (c.qkNorm) {
            layer.qNorm = bind.vector(p + "self_attn.q_norm.weight", c.headDim, c.plusOneNorm);
            layer.kNorm = bind.vector(p + "self_attn.k_norm.weight", c.headDim, c.plusOneNorm);
        }
        if (layer.spec.experts) {
            layer.experts =
                std::make_shared<ExpertsBlock>(bind, p + "mlp.", c.experts, H, expertsLayoutFor(c.modelType));
            bytesPerToken_ += layer.experts->bytesPerToken();
        } else {
            layer.gate = bind.linear(p + "mlp.gate_proj", c.intermediateSize, H, c.mlpBias);
            layer.up = bind.linear(p + "mlp.up_proj", c.intermediateSize, H, c.mlpBias);
            layer.down = bind.linear(p + "mlp.down_proj", H, c.intermediateSize, c.mlpBias);
        }
        for (const Linear* l : {&layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down})
            bytesPerToken_ += l->weightBytes();
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = bind.vector(prefix + "norm.weight", H, c.plusOneNorm);

    // An output head in the file wins over tying, as some exports keep both.
    const std::string outer = prefix.substr(0, prefix.size() - std::string("model.").size());
    if (bind.has(outer + "lm_head.weight")) {
        lmHead_ = bind.linear(outer + "lm_head", c.vocabSize, H, false);
    } else if (c.tieWordEmbeddings) {
        tied_ = true;
        lmHead_ = embedding_;
    } else {
        lmHead_ = bind.linear(outer + "lm_head", c.vocabSize, H, false); // names the missing tensor
    }
    bytesPerToken_ += lmHead_.weightBytes();
    copies_ = bind.takeCopies();

    globalFrequencies_ = c.rope.inverseFrequencies(c.headDim);
    localFrequencies_ = c.localRope.inverseFrequencies(c.headDim);
}

std::unique_ptr<KVCache> Transformer::newCache() const {
    return std::make_unique<KVCache>(config_.numLayers, config_.numKVHeads, config_.headDim);
}

bool Transformer::forward(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, bool allLogits,
                          std::stop_token stop, ThreadPool* pool) const {
    if (n <= 0)
        return true;
    if (!pool)
        pool = &ThreadPool::shared();
    const ModelConfig& c = config_;
    const int64_t H = c.hiddenSize, hd = c.headDim, nh = c.numHeads, nkv = c.numKVHeads;
    const int64_t qDim = nh * hd, kvDim = nkv * hd, I = c.intermediateSize;
    const int64_t start = cache.length();

    for (int64_t t = 0; t < n; ++t)
        if (tokens[t] < 0 || tokens[t] >= c.vocabSize)
            throw std::out_of_range("token id " + std::to_string(tokens[t]) + " is outside the vocabulary");

    cache.reserve(start + n);
    // Attention's buffers and the feed-forward's are never live at once, so they share one block.
    // Each part starts on a cache line.
    auto line = [](int64_t floats) { return (floats + 15) / 16 * 16; };
    const int64_t qFloats = line(n * qDim), kvFloats = line(n * kvDim), iFloats = line(n * I);
    auto xBuf = floats(n * H), hBuf = floats(n * H),
         shared = floats(std::max(2 * qFloats + 2 * kvFloats, 2 * iFloats));
    float *x = xBuf->as<float>(), *h = hBuf->as<float>();
    float *q = shared->as<float>(), *k = q + qFloats, *v = k + kvFloats, *attn = v + kvFloats;
    float *g = shared->as<float>(), *u = g + iFloats;

    const float embedScale = c.scaleEmbeddings ? float(std::sqrt(double(H))) : 1.0f;
    for (int64_t t = 0; t < n; ++t) {
        embedding_.row(tokens[t], x + t * H);
        if (embedScale != 1.0f)
            for (int64_t i = 0; i < H; ++i)
                x[t * H + i] *= embedScale;
    }

    std::optional<RopeTable> globalTable, localTable;
    for (const auto& layer : layers_)
        if (layer.spec.useRope && !layer.spec.sliding && !globalTable)
            globalTable.emplace(globalFrequencies_, start, n, c.rope.positionScale(), c.rope.attentionFactor);
        else if (layer.spec.useRope && layer.spec.sliding && !localTable)
            localTable.emplace(localFrequencies_, start, n, c.localRope.positionScale(),
                               c.localRope.attentionFactor);
    const float eps = float(c.rmsNormEps);
    const int64_t first = allLogits ? 0 : n - 1; // the rows whose logits are wanted
    eachRow(pool, n, H, [&](int64_t t) { rmsNorm(x + t * H, layers_[0].inputNorm.data(), h + t * H, H, eps); });
    for (size_t li = 0; li < layers_.size(); ++li) {
        if (stop.stop_requested()) {
            cache.trim(start);
            return false;
        }
        const Layer& L = layers_[li];
        if (n == 1) {
            applyShared({{&L.q, q}, {&L.k, k}, {&L.v, v}}, h, pool);
        } else {
            L.q.apply(h, n, q, pool);
            L.k.apply(h, n, k, pool);
            L.v.apply(h, n, v, pool);
        }
        const RopeTable* table = !L.spec.useRope ? nullptr : L.spec.sliding ? &*localTable : &*globalTable;
        uint16_t* const* chunks = cache.chunks(int64_t(li));
        eachRow(pool, n, qDim + kvDim, [&](int64_t t) {
            float* qt = q + t * qDim;
            float* kt = k + t * kvDim;
            if (c.qkNorm) {
                for (int64_t i = 0; i < nh; ++i)
                    rmsNorm(qt + i * hd, L.qNorm.data(), qt + i * hd, hd, eps);
                for (int64_t i = 0; i < nkv; ++i)
                    rmsNorm(kt + i * hd, L.kNorm.data(), kt + i * hd, hd, eps);
            }
            if (table) {
                rope(qt, nh, hd, *table, t);
                rope(kt, nkv, hd, *table, t);
            }
            storeKeysValues(nkv, hd, chunks, start + t, 1, kt, v + t * kvDim);
        });

        const AttentionParams attention{nh,
                                        nkv,
                                        hd,
                                        float(c.attentionScale),
                                        L.spec.sliding ? c.slidingWindow : 0,
                                        L.sinks.empty() ? nullptr : L.sinks.data()};
        orvik::attention(attention, q, n, start, chunks, attn, pool);

        L.o.apply(attn, n, h, pool);
        const float* ffNorm = (c.sandwichNorms ? L.preFeedForwardNorm : L.postAttentionNorm).data();
        eachRow(pool, n, H, [&](int64_t t) {
            if (c.sandwichNorms)
                rmsNorm(h + t * H, L.postAttentionNorm.data(), h + t * H, H, eps);
            addRmsNorm(x + t * H, h + t * H, ffNorm, h + t * H, H, eps);
        });

        if (L.experts) {
            L.experts->apply(h, n, h, pool);
        } else {
            if (n == 1) {
                applyShared({{&L.gate, g}, {&L.up, u}}, h, pool);
            } else {
                L.gate.apply(h, n, g, pool);
                L.up.apply(h, n, u, pool);
            }
            eachRow(pool, n, I, [&](int64_t t) {
                if (c.activation == Activation::silu)
                    siluMul(g + t * I, u + t * I, I);
                else
                    geluTanhMul(g + t * I, u + t * I, I);
            });
            L.down.apply(g, n, h, pool);
        }
        // The residual add goes with the next norm: the next layer's, or the final one for the
        // rows whose logits are wanted.
        const bool last = li + 1 == layers_.size();
        const float* nextNorm = (last ? finalNorm_ : layers_[li + 1].inputNorm).data();
        eachRow(pool, n, H, [&](int64_t t) {
            float* ht = h + t * H;
            if (c.sandwichNorms)
                rmsNorm(ht, L.postFeedForwardNorm.data(), ht, H, eps);
            if (!last || t >= first)
                addRmsNorm(x + t * H, ht, nextNorm, ht, H, eps);
        });
    }
    cache.setLength(start + n);
    lmHead_.apply(h + first * H, n - first, logits, pool);
    return true;
}

} // namespace orvik
