#include "models/transformer.h"

#include "core/thread_pool.h"
#include "models/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

namespace orvik {

namespace {

std::shared_ptr<Buffer> floats(int64_t count) { return Buffer::allocate(size_t(std::max<int64_t>(count, 1)) * 4); }

// Runs fn over row ranges of `rows` rows of `width` values, in parallel when worth it.
template <class Fn>
void overRows(ThreadPool* pool, int64_t rows, int64_t width, Fn&& fn) {
    pool->parallelFor(rows, [&](int64_t b, int64_t e) { fn(b, e); }, std::max<int64_t>(1, 32768 / std::max<int64_t>(width, 1)));
}

void rmsNorm(const float* x, const float* w, float* y, int64_t n, double eps) {
    double sum = 0;
    for (int64_t i = 0; i < n; ++i)
        sum += double(x[i]) * double(x[i]);
    const float inv = float(1.0 / std::sqrt(sum / double(n) + eps));
    for (int64_t i = 0; i < n; ++i)
        y[i] = x[i] * inv * w[i];
}

void rmsNormRows(const float* x, const std::vector<float>& w, float* y, int64_t rows, int64_t n, double eps,
                 ThreadPool* pool) {
    overRows(pool, rows, n, [&](int64_t b, int64_t e) {
        for (int64_t r = b; r < e; ++r)
            rmsNorm(x + r * n, w.data(), y + r * n, n, eps);
    });
}

// cos and sin of position x frequency for `n` positions from `start`, [n][dim / 2] each.
struct RopeTable {
    std::vector<float> cos, sin;
    RopeTable(const std::vector<float>& freqs, int64_t start, int64_t n, double positionScale) {
        const size_t half = freqs.size();
        cos.resize(size_t(n) * half);
        sin.resize(size_t(n) * half);
        for (int64_t t = 0; t < n; ++t)
            for (size_t i = 0; i < half; ++i) {
                const double angle = double(start + t) * positionScale * double(freqs[i]);
                cos[size_t(t) * half + i] = float(std::cos(angle));
                sin[size_t(t) * half + i] = float(std::sin(angle));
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

float activate(Activation act, float g) {
    if (act == Activation::silu)
        return g / (1.0f + std::exp(-g));
    const float k = float(std::sqrt(2.0 / std::numbers::pi));
    return 0.5f * g * (1.0f + std::tanh(k * (g + 0.044715f * g * g * g)));
}

} // namespace

KVCache::KVCache(int64_t layers, int64_t kvHeads, int64_t headDim)
    : kvHeads_(kvHeads), headDim_(headDim), keys_(size_t(layers)), values_(size_t(layers)) {}

void KVCache::trim(int64_t length) { length_ = std::min(length_, std::max<int64_t>(length, 0)); }

void KVCache::reserve(int64_t positions) {
    if (positions <= capacity_)
        return;
    const int64_t capacity = std::max<int64_t>({positions, capacity_ * 2, 256});
    for (size_t l = 0; l < keys_.size(); ++l) {
        auto keys = floats(kvHeads_ * headDim_ * (capacity + 16)), values = floats(kvHeads_ * capacity * headDim_);
        if (keys_[l] && length_ > 0) {
            for (int64_t row = 0; row < kvHeads_ * headDim_; ++row)
                std::memcpy(keys->as<float>() + row * (capacity + 16), keys_[l]->as<float>() + row * keyStride(),
                            size_t(length_) * 4);
            for (int64_t h = 0; h < kvHeads_; ++h)
                std::memcpy(values->as<float>() + h * capacity * headDim_,
                            values_[l]->as<float>() + h * capacity_ * headDim_, size_t(length_ * headDim_) * 4);
        }
        keys_[l] = std::move(keys);
        values_[l] = std::move(values);
    }
    capacity_ = capacity;
}

void KVCache::write(int64_t layer, int64_t at, int64_t n, const float* keys, const float* values) {
    float* K = keys_[size_t(layer)]->as<float>();
    float* V = values_[size_t(layer)]->as<float>();
    const int64_t kvDim = kvHeads_ * headDim_;
    for (int64_t t = 0; t < n; ++t)
        for (int64_t h = 0; h < kvHeads_; ++h) {
            const float* k = keys + t * kvDim + h * headDim_;
            for (int64_t d = 0; d < headDim_; ++d)
                K[(h * headDim_ + d) * keyStride() + at + t] = k[d];
            std::memcpy(V + (h * capacity_ + at + t) * headDim_, values + t * kvDim + h * headDim_,
                        size_t(headDim_) * 4);
        }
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
        if (c.qkNorm) {
            layer.qNorm = bind.vector(p + "self_attn.q_norm.weight", c.headDim, c.plusOneNorm);
            layer.kNorm = bind.vector(p + "self_attn.k_norm.weight", c.headDim, c.plusOneNorm);
        }
        layer.gate = bind.linear(p + "mlp.gate_proj", c.intermediateSize, H, c.mlpBias);
        layer.up = bind.linear(p + "mlp.up_proj", c.intermediateSize, H, c.mlpBias);
        layer.down = bind.linear(p + "mlp.down_proj", H, c.intermediateSize, c.mlpBias);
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
    auto xBuf = floats(n * H), hBuf = floats(n * H), qBuf = floats(n * qDim), kBuf = floats(n * kvDim),
         vBuf = floats(n * kvDim), aBuf = floats(n * qDim), gBuf = floats(n * I), uBuf = floats(n * I);
    float *x = xBuf->as<float>(), *h = hBuf->as<float>(), *q = qBuf->as<float>(), *k = kBuf->as<float>(),
          *v = vBuf->as<float>(), *attn = aBuf->as<float>(), *g = gBuf->as<float>(), *u = uBuf->as<float>();

    const float embedScale = c.scaleEmbeddings ? float(std::sqrt(double(H))) : 1.0f;
    for (int64_t t = 0; t < n; ++t) {
        embedding_.row(tokens[t], x + t * H);
        if (embedScale != 1.0f)
            for (int64_t i = 0; i < H; ++i)
                x[t * H + i] *= embedScale;
    }

    const int64_t group = nh / nkv;
    std::optional<RopeTable> globalTable, localTable;
    for (const auto& layer : layers_)
        if (layer.spec.useRope && !layer.spec.sliding && !globalTable)
            globalTable.emplace(globalFrequencies_, start, n, c.rope.positionScale());
        else if (layer.spec.useRope && layer.spec.sliding && !localTable)
            localTable.emplace(localFrequencies_, start, n, c.localRope.positionScale());
    for (size_t li = 0; li < layers_.size(); ++li) {
        if (stop.stop_requested()) {
            cache.trim(start);
            return false;
        }
        const Layer& L = layers_[li];
        rmsNormRows(x, L.inputNorm, h, n, H, c.rmsNormEps, pool);
        if (n == 1) {
            applyShared({{&L.q, q}, {&L.k, k}, {&L.v, v}}, h, pool);
        } else {
            L.q.apply(h, n, q, pool);
            L.k.apply(h, n, k, pool);
            L.v.apply(h, n, v, pool);
        }
        if (c.qkNorm) {
            rmsNormRows(q, L.qNorm, q, n * nh, hd, c.rmsNormEps, pool);
            rmsNormRows(k, L.kNorm, k, n * nkv, hd, c.rmsNormEps, pool);
        }
        if (L.spec.useRope) {
            const RopeTable& table = L.spec.sliding ? *localTable : *globalTable;
            overRows(pool, n, qDim, [&](int64_t b, int64_t e) {
                for (int64_t t = b; t < e; ++t) {
                    rope(q + t * qDim, nh, hd, table, t);
                    rope(k + t * kvDim, nkv, hd, table, t);
                }
            });
        }
        cache.write(int64_t(li), start, n, k, v);

        const float scale = float(c.attentionScale);
        const bool sliding = L.spec.sliding && c.slidingWindow > 0;
        pool->parallelFor(
            n * nh,
            [&](int64_t b, int64_t e) {
                std::vector<float> scores(size_t(start + n));
                for (int64_t job = b; job < e; ++job) {
                    const int64_t t = job / nh, head = job % nh, kvHead = head / group;
                    const int64_t pos = start + t;
                    const int64_t first = sliding ? std::max<int64_t>(0, pos - c.slidingWindow + 1) : 0;
                    attendHead(q + t * qDim + head * hd, cache.keysT(int64_t(li), kvHead), cache.keyStride(),
                               cache.values(int64_t(li), kvHead), first, pos + 1 - first, hd, scale,
                               scores.data(), attn + t * qDim + head * hd);
                }
            },
            std::max<int64_t>(1, 32768 / ((start + n) * hd)));

        L.o.apply(attn, n, h, pool);
        if (c.sandwichNorms)
            rmsNormRows(h, L.postAttentionNorm, h, n, H, c.rmsNormEps, pool);
        for (int64_t i = 0; i < n * H; ++i)
            x[i] += h[i];

        rmsNormRows(x, c.sandwichNorms ? L.preFeedForwardNorm : L.postAttentionNorm, h, n, H, c.rmsNormEps, pool);
        if (n == 1) {
            applyShared({{&L.gate, g}, {&L.up, u}}, h, pool);
        } else {
            L.gate.apply(h, n, g, pool);
            L.up.apply(h, n, u, pool);
        }
        overRows(pool, n, I, [&](int64_t b, int64_t e) {
            for (int64_t i = b * I; i < e * I; ++i)
                g[i] = activate(c.activation, g[i]) * u[i];
        });
        L.down.apply(g, n, h, pool);
        if (c.sandwichNorms)
            rmsNormRows(h, L.postFeedForwardNorm, h, n, H, c.rmsNormEps, pool);
        for (int64_t i = 0; i < n * H; ++i)
            x[i] += h[i];
    }
    cache.setLength(start + n);

    const int64_t first = allLogits ? 0 : n - 1;
    rmsNormRows(x + first * H, finalNorm_, h, n - first, H, c.rmsNormEps, pool);
    lmHead_.apply(h, n - first, logits, pool);
    return true;
}

} // namespace orvik
