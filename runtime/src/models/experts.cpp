#include "models/experts.h"

#include "core/thread_pool.h"
#include "kernels/elementwise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvik {

namespace {

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

// g[n] = the routed experts' gated activation of g and u.
void activate(const ExpertsConfig& c, float* g, const float* u, int64_t n) {
    if (c.swigluLimit <= 0)
        return c.activation == Activation::geluTanh ? geluTanhMul(g, u, n) : siluMul(g, u, n);
    clampedSwigluMul(g, u, n, float(c.swigluLimit), float(c.swigluAlpha));
}

// The index of the largest key among those allowed and not yet taken; ties go to the lower index.
int64_t best(const std::vector<float>& key, const std::vector<char>& open) {
    int64_t b = -1;
    for (int64_t e = 0; e < int64_t(key.size()); ++e)
        if (open[size_t(e)] && (b < 0 || key[size_t(e)] > key[size_t(b)]))
            b = e;
    return b;
}

} // namespace

void routeToken(const ExpertsConfig& c, const float* logits, const float* correctionBias, int32_t* experts,
                float* weights) {
    const int64_t E = c.count, K = c.perToken;
    std::vector<float> key(logits, logits + E), score(static_cast<size_t>(E));
    using Scoring = ExpertsConfig::Scoring;
    if (c.scoring == Scoring::softmax) {
        const float shift = *std::max_element(logits, logits + E);
        double sum = 0;
        for (int64_t e = 0; e < E; ++e)
            sum += score[size_t(e)] = std::exp(logits[e] - shift);
        for (float& s : score)
            s = float(s / sum);
        // Behind a correction bias or in groups, experts rank by probability (plus the bias).
        if (correctionBias || c.groups > 1)
            for (int64_t e = 0; e < E; ++e)
                key[size_t(e)] = score[size_t(e)] + (correctionBias ? correctionBias[e] : 0.0f);
    } else if (c.scoring == Scoring::sigmoid) {
        for (int64_t e = 0; e < E; ++e) {
            score[size_t(e)] = sigmoid(logits[e]);
            key[size_t(e)] = score[size_t(e)] + (correctionBias ? correctionBias[e] : 0.0f);
        }
    }

    std::vector<char> open(size_t(E), 1);
    if (c.scoring == Scoring::sparseMixer) {
        // Each choice is the best logit left; its weight is its share of the softmax over the
        // logits left that lie within 2 * jitterEps of it, relative to the larger of the two
        // magnitudes (a window of 0 / 0 keeps the expert in).
        const float window = float(2 * c.jitterEps);
        for (int64_t i = 0; i < K; ++i) {
            const int64_t b = best(key, open);
            const float top = logits[b];
            double sum = 0;
            for (int64_t e = 0; e < E; ++e) {
                if (!open[size_t(e)])
                    continue;
                const float factor = std::max(std::fabs(logits[e]), top);
                if (!((top - logits[e]) / factor > window))
                    sum += std::exp(double(logits[e]) - double(top));
            }
            experts[i] = int32_t(b);
            weights[i] = float(1.0 / sum);
            open[size_t(b)] = 0;
        }
        return;
    }
    if (c.groups > 1) {
        // Groups rank by the sum of their two best keys; experts outside the best groups are out.
        const int64_t size = E / c.groups;
        std::vector<float> groupKey(size_t(c.groups));
        for (int64_t g = 0; g < c.groups; ++g) {
            std::vector<float> members(key.begin() + g * size, key.begin() + (g + 1) * size);
            std::partial_sort(members.begin(), members.begin() + std::min<int64_t>(2, size), members.end(),
                              std::greater<>());
            groupKey[size_t(g)] = members[0] + (size > 1 ? members[1] : 0.0f);
        }
        std::vector<char> groupOpen(size_t(c.groups), 1), keep(size_t(c.groups), 0);
        for (int64_t i = 0; i < c.topKGroups; ++i) {
            const int64_t g = best(groupKey, groupOpen);
            groupOpen[size_t(g)] = 0;
            keep[size_t(g)] = 1;
        }
        for (int64_t e = 0; e < E; ++e)
            open[size_t(e)] = keep[size_t(e / size)];
    }
    for (int64_t i = 0; i < K; ++i) {
        const int64_t e = best(key, open);
        open[size_t(e)] = 0;
        experts[i] = int32_t(e);
    }

    if (c.scoring == Scoring::softmaxTopK) {
        const float shift = key[size_t(experts[0])];
        double sum = 0;
        for (int64_t i = 0; i < K; ++i)
            sum += weights[i] = std::exp(key[size_t(experts[i])] - shift);
        for (int64_t i = 0; i < K; ++i)
            weights[i] = float(weights[i] / sum);
    } else {
        for (int64_t i = 0; i < K; ++i)
            weights[i] = score[size_t(experts[i])];
    }
    if (c.normalizeTopK) {
        double sum = 0;
        for (int64_t i = 0; i < K; ++i)
            sum += weights[i];
        for (int64_t i = 0; i < K; ++i)
            weights[i] = float(weights[i] / (sum + c.normalizeEpsilon));
    }
    for (int64_t i = 0; i < K; ++i)
        weights[i] = float(weights[i] * c.routedScaling);
}

ExpertsBlock::ExpertsBlock(WeightBinder& bind, const std::string& prefix, const ExpertsConfig& config,
                           int64_t hidden, const ExpertsLayout& layout)
    : config_(config), hidden_(hidden) {
    const ExpertsConfig& c = config_;
    const int64_t H = hidden, E = c.count, I = c.intermediate;
    router_ = bind.linear(prefix + layout.router, E, H, layout.routerBias);
    // Rounding the router's input can flip a close choice, a far larger change than rounding
    // anywhere else; the router is small, so it takes its input exactly.
    router_.setActivations(ActivationPrecision::Float);
    if (!layout.correctionBias.empty())
        correctionBias_ = bind.vector(prefix + layout.correctionBias, E);
    if (!layout.expertScale.empty())
        expertScale_ = bind.vector(prefix + layout.expertScale, E);
    const std::string s = prefix + layout.stacked + ".";
    auto gate = bind.stacked(s + "gate_proj", E, I, H, layout.expertBiases);
    auto up = bind.stacked(s + "up_proj", E, I, H, layout.expertBiases);
    auto down = bind.stacked(s + "down_proj", E, H, I, layout.expertBiases);
    experts_.resize(size_t(E));
    for (size_t e = 0; e < size_t(E); ++e)
        experts_[e] = {std::move(gate[e]), std::move(up[e]), std::move(down[e])};
    if (!layout.shared.empty() && c.sharedIntermediate > 0) {
        const std::string p = prefix + layout.shared + ".";
        hasShared_ = true;
        shared_.gate = bind.linear(p + "gate_proj", c.sharedIntermediate, H, false);
        shared_.up = bind.linear(p + "up_proj", c.sharedIntermediate, H, false);
        shared_.down = bind.linear(p + "down_proj", H, c.sharedIntermediate, false);
        if (!layout.sharedGate.empty()) {
            hasSharedGate_ = true;
            sharedGate_ = bind.linear(prefix + layout.sharedGate, 1, H, false);
        }
    } else if (!layout.sharedFused.empty() && c.sharedIntermediate > 0) {
        // Beside the block: the layer's prefix is the block's without its own name.
        const int64_t S = c.sharedIntermediate;
        const std::string p =
            prefix.substr(0, prefix.size() - layout.block.size() - 1) + layout.sharedFused + ".";
        hasShared_ = true;
        const Linear fused = bind.linear(p + "input_linear", 2 * S, H, false);
        shared_.gate = fused.rowRange(0, S);
        shared_.up = fused.rowRange(S, 2 * S);
        shared_.down = bind.linear(p + "output_linear", H, S, false);
    }
}

size_t ExpertsBlock::bytesPerToken() const {
    const Expert& e = experts_.front();
    size_t bytes =
        router_.weightBytes() +
        size_t(config_.perToken) * (e.gate.weightBytes() + e.up.weightBytes() + e.down.weightBytes());
    if (hasShared_)
        bytes += shared_.gate.weightBytes() + shared_.up.weightBytes() + shared_.down.weightBytes() +
                 (hasSharedGate_ ? sharedGate_.weightBytes() : 0);
    return bytes;
}

void ExpertsBlock::apply(const float* x, int64_t n, float* out, ThreadPool* pool,
                         const float* routerInput) const {
    if (n <= 0)
        return;
    if (!pool)
        pool = &ThreadPool::shared();
    const int64_t E = config_.count, K = config_.perToken;
    std::vector<float> logits(size_t(n * E));
    router_.apply(routerInput ? routerInput : x, n, logits.data(), pool);
    std::vector<int32_t> chosen(size_t(n * K));
    std::vector<float> weights(size_t(n * K));
    const float* bias = correctionBias_.empty() ? nullptr : correctionBias_.data();
    for (int64_t t = 0; t < n; ++t)
        routeToken(config_, logits.data() + t * E, bias, chosen.data() + t * K, weights.data() + t * K);
    if (!expertScale_.empty())
        for (int64_t i = 0; i < n * K; ++i)
            weights[size_t(i)] *= expertScale_[size_t(chosen[size_t(i)])];

    if (n > 1 && !hasShared_) {
        // Each block of tokens is read before its rows are written, so out may be x.
        prefill(x, n, chosen.data(), weights.data(), out, pool);
        return;
    }
    std::vector<float> sum(size_t(n * hidden_), 0.0f);
    if (n == 1)
        decode(x, chosen.data(), weights.data(), sum.data(), pool);
    else
        prefill(x, n, chosen.data(), weights.data(), sum.data(), pool);
    std::memcpy(out, sum.data(), sum.size() * sizeof(float));
}

void ExpertsBlock::decode(const float* x, const int32_t* chosen, const float* weights, float* out,
                          ThreadPool* pool) const {
    const int64_t H = hidden_, K = config_.perToken, I = config_.intermediate, S = config_.sharedIntermediate;
    const int64_t slots = K + (hasShared_ ? 1 : 0);
    // Expert j's gate and up rows at [j * I], the shared expert's after the routed ones.
    std::vector<float> g(size_t(K * I + S)), u(size_t(K * I + S)), d(size_t(slots * H));
    float sharedGate = 0;
    std::vector<LinearPart> parts;
    for (int64_t j = 0; j < K; ++j) {
        const Expert& e = experts_[size_t(chosen[j])];
        parts.push_back({&e.gate, x, g.data() + j * I});
        parts.push_back({&e.up, x, u.data() + j * I});
    }
    if (hasShared_) {
        parts.push_back({&shared_.gate, x, g.data() + K * I});
        parts.push_back({&shared_.up, x, u.data() + K * I});
        if (hasSharedGate_)
            parts.push_back({&sharedGate_, x, &sharedGate});
    }
    applyParts(parts.data(), parts.size(), pool);
    for (int64_t j = 0; j < K; ++j)
        activate(config_, g.data() + j * I, u.data() + j * I, I);
    if (hasShared_)
        siluMul(g.data() + K * I, u.data() + K * I, S);

    parts.clear();
    for (int64_t j = 0; j < K; ++j)
        parts.push_back({&experts_[size_t(chosen[j])].down, g.data() + j * I, d.data() + j * H});
    if (hasShared_)
        parts.push_back({&shared_.down, g.data() + K * I, d.data() + K * H});
    applyParts(parts.data(), parts.size(), pool);
    for (int64_t j = 0; j < K; ++j)
        for (int64_t i = 0; i < H; ++i)
            out[i] += weights[j] * d[size_t(j * H + i)];
    if (hasShared_) {
        const float scale = hasSharedGate_ ? sigmoid(sharedGate) : 1.0f;
        for (int64_t i = 0; i < H; ++i)
            out[i] += scale * d[size_t(K * H + i)];
    }
}

void ExpertsBlock::prefill(const float* x, int64_t n, const int32_t* chosen, const float* weights, float* out,
                           ThreadPool* pool) const {
    const int64_t H = hidden_, K = config_.perToken;
    // Blocks of tokens keep the routed outputs, one row per (token, slot), within 8 MiB; equal
    // blocks, so that none leaves its experts only a token or two each.
    const int64_t most = std::max<int64_t>(
        1, (int64_t(8) << 20) / (K * std::max(H, config_.intermediate) * int64_t(sizeof(float))));
    const int64_t blocks = (n + most - 1) / most, block = (n + blocks - 1) / blocks;
    for (int64_t t0 = 0; t0 < n; t0 += block)
        prefillBlock(x + t0 * H, std::min(block, n - t0), chosen + t0 * K, weights + t0 * K, out + t0 * H,
                     pool);
    if (hasShared_)
        addShared(x, n, out, pool);
}

void ExpertsBlock::prefillBlock(const float* x, int64_t n, const int32_t* chosen, const float* weights,
                                float* out, ThreadPool* pool) const {
    const int64_t H = hidden_, E = config_.count, K = config_.perToken, I = config_.intermediate;
    // The (token, slot) pairs of each expert, in token order.
    std::vector<std::vector<int64_t>> routed(static_cast<size_t>(E));
    for (int64_t i = 0; i < n * K; ++i)
        routed[size_t(chosen[i])].push_back(i);
    // The experts with tokens, the busiest first, so the pool ends the block together.
    std::vector<int32_t> order;
    for (int64_t e = 0; e < E; ++e)
        if (!routed[size_t(e)].empty())
            order.push_back(int32_t(e));
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        return routed[size_t(a)].size() > routed[size_t(b)].size();
    });

    // Each expert is one job, its weights read once for all its tokens. Its outputs take rows
    // [first, first + tokens) of the routed outputs; row[i] is where the pair i's went.
    std::vector<int64_t> first(order.size() + 1, 0), row(size_t(n * K));
    for (size_t k = 0; k < order.size(); ++k) {
        const auto& slots = routed[size_t(order[k])];
        first[k + 1] = first[k] + int64_t(slots.size());
        for (size_t r = 0; r < slots.size(); ++r)
            row[size_t(slots[r])] = first[k] + int64_t(r);
    }
    std::vector<float> routedOut(size_t(n * K * H));
    pool->parallelFor(
        int64_t(order.size()),
        [&](int64_t b, int64_t e) {
            std::vector<float> xs, g, u;
            for (int64_t k = b; k < e; ++k) {
                const auto& slots = routed[size_t(order[size_t(k)])];
                const Expert& ex = experts_[size_t(order[size_t(k)])];
                const int64_t m = int64_t(slots.size());
                xs.resize(size_t(m * H));
                g.resize(size_t(m * I));
                u.resize(size_t(m * I));
                for (int64_t r = 0; r < m; ++r)
                    std::memcpy(xs.data() + r * H, x + (slots[size_t(r)] / K) * H, size_t(H) * sizeof(float));
                ex.gate.apply(xs.data(), m, g.data(), nullptr);
                ex.up.apply(xs.data(), m, u.data(), nullptr);
                for (int64_t r = 0; r < m; ++r)
                    activate(config_, g.data() + r * I, u.data() + r * I, I);
                ex.down.apply(g.data(), m, routedOut.data() + first[size_t(k)] * H, nullptr);
            }
        },
        1);
    pool->parallelFor(
        n,
        [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float* o = out + t * H;
                if (!hasShared_) // out holds the block's input, read by now
                    std::fill(o, o + H, 0.0f);
                for (int64_t j = 0; j < K; ++j) {
                    const float w = weights[t * K + j];
                    const float* d = routedOut.data() + row[size_t(t * K + j)] * H;
                    for (int64_t i = 0; i < H; ++i)
                        o[i] += w * d[i];
                }
            }
        },
        16);
}

void ExpertsBlock::addShared(const float* x, int64_t n, float* out, ThreadPool* pool) const {
    const int64_t H = hidden_, S = config_.sharedIntermediate;
    std::vector<float> g(size_t(n * S)), u(size_t(n * S)), d(size_t(n * H)), gate(size_t(n), 0.0f);
    shared_.gate.apply(x, n, g.data(), pool);
    shared_.up.apply(x, n, u.data(), pool);
    for (int64_t t = 0; t < n; ++t)
        siluMul(g.data() + t * S, u.data() + t * S, S);
    shared_.down.apply(g.data(), n, d.data(), pool);
    if (hasSharedGate_)
        sharedGate_.apply(x, n, gate.data(), pool);
    for (int64_t t = 0; t < n; ++t) {
        const float scale = hasSharedGate_ ? sigmoid(gate[size_t(t)]) : 1.0f;
        for (int64_t i = 0; i < H; ++i)
            out[t * H + i] += scale * d[size_t(t * H + i)];
    }
}

} // namespace orvik
