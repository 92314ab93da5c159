#include "generation/sampler.h"

#include "kernels/elementwise.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <orvik/errors.h>

namespace orvik {

void requireFinite(std::span<const float> logits) {
    static constexpr const char* kNotANumber =
        "The reply was stopped because the model's output overflowed and is no longer a number. The "
        "model's weights may be damaged or unsuited to this model type.";
    bool anyFinite = false;
    for (const float x : logits) {
        if (std::isnan(x) || x == std::numeric_limits<float>::infinity())
            throw ModelError(kNotANumber);
        anyFinite = anyFinite || std::isfinite(x);
    }
    if (!anyFinite && !logits.empty())
        throw ModelError(kNotANumber);
}

Sampler::Sampler(const GenerateParameters& settings)
    : settings_(settings), random_(settings.seed ? *settings.seed : std::random_device{}()) {}

void Sampler::observe(int32_t token) {
    if (!settings_.repetitionPenalty || settings_.repetitionContextSize <= 0)
        return;
    recent_.push_back(token);
    ++recentCounts_[token];
    if (recent_.size() > size_t(settings_.repetitionContextSize)) {
        auto it = recentCounts_.find(recent_.front());
        if (--it->second == 0)
            recentCounts_.erase(it);
        recent_.pop_front();
    }
}

void Sampler::penalise(std::span<float> logits) const {
    if (!settings_.repetitionPenalty || *settings_.repetitionPenalty == 1.0f)
        return;
    const float p = *settings_.repetitionPenalty;
    for (const auto& [t, count] : recentCounts_) {
        if (t < 0 || size_t(t) >= logits.size())
            continue;
        float& l = logits[size_t(t)];
        l = l < 0 ? l * p : l / p;
    }
}

int32_t Sampler::sample(std::span<float> logits) {
    penalise(logits);
    if (logits.empty())
        return 0;
    const int64_t n = int64_t(logits.size());
    const float best = maxValue(logits.data(), n);
    const auto argmax = [&] {
        // The first of the largest, as max_element finds it.
        auto it = std::find(logits.begin(), logits.end(), best);
        if (it == logits.end())
            it = std::max_element(logits.begin(), logits.end());
        return int32_t(it - logits.begin());
    };
    if (!(settings_.temperature > 0))
        return argmax();

    weights_.resize(logits.size());
    runSums_.resize(size_t((n + kWeightRun - 1) / kWeightRun));
    double total =
        expWeights(logits.data(), n, best, 1.0f / settings_.temperature, weights_.data(), runSums_.data());
    if (!std::isfinite(total)) {
        // Weights that are not numbers take no part; only positive ones count.
        total = 0;
        for (size_t r = 0; r < runSums_.size(); ++r) {
            runSums_[r] = 0;
            for (size_t i = r * kWeightRun; i < std::min(logits.size(), (r + 1) * kWeightRun); ++i)
                if (weights_[i] > 0)
                    runSums_[r] += weights_[i];
            total += runSums_[r];
        }
    }
    if (!(total > 0))
        return argmax();

    if (settings_.topP > 0 && settings_.topP < 1)
        return sampleNucleus(total);

    // The whole distribution in token order; whole runs are stepped over by their sums.
    double target = std::uniform_real_distribution<double>(0.0, total)(random_);
    int32_t last = -1;
    for (size_t r = 0; r < runSums_.size(); ++r) {
        const size_t end = std::min(logits.size(), (r + 1) * kWeightRun);
        if (target > runSums_[r]) {
            target -= runSums_[r];
            for (size_t i = end; i-- > r * kWeightRun;)
                if (weights_[i] > 0) {
                    last = int32_t(i);
                    break;
                }
            continue;
        }
        for (size_t i = r * kWeightRun; i < end; ++i)
            if (weights_[i] > 0) {
                last = int32_t(i);
                target -= weights_[i];
                if (target <= 0)
                    return last;
            }
    }
    return last >= 0 ? last : argmax();
}

// The smallest set of most likely tokens whose weight reaches topP of the total, and a draw from
// it as if they stood sorted by falling weight: both are the first token at which the running
// sum in that order reaches an amount. Buckets of the weights' bits find it without a sort: the
// coarsest level over the whole vocabulary, finer ones only within the bucket it falls in.
int32_t Sampler::sampleNucleus(double total) {
    const int64_t n = int64_t(weights_.size());
    uint32_t low = 0, high = 0;
    positiveBitRange(weights_.data(), n, &low, &high);
    const int shift = std::max(0, int(std::bit_width(high - low)) - kBucketBits);
    // Tokens that take no part go to bucket kBuckets, past the last.
    buckets_.resize(size_t(n));
    weightBuckets(weights_.data(), n, low, shift, uint16_t(kBuckets), buckets_.data());
    sums_.fill(0.0);
    if (low == high) {
        // One weight throughout: its sum is exact as a product.
        sums_[0] = double(std::count(buckets_.begin(), buckets_.end(), uint16_t(0))) *
                   double(std::bit_cast<float>(low));
    } else {
        // Two tables, so runs of equal weights do not wait on one sum.
        std::array<double, kBuckets + 1> even{}, odd{};
        int64_t i = 0;
        for (; i + 2 <= n; i += 2) {
            even[buckets_[size_t(i)]] += weights_[size_t(i)];
            odd[buckets_[size_t(i + 1)]] += weights_[size_t(i + 1)];
        }
        if (i < n)
            even[buckets_[size_t(i)]] += weights_[size_t(i)];
        for (uint32_t b = 0; b < kBuckets; ++b)
            sums_[b] = even[b] + odd[b];
    }

    // The nucleus ends in bucket `last`; the draw falls in it or in a heavier one, between the
    // buckets of the least and the most it can amount to. Their tokens are gathered in one pass.
    double before = 0, above = 0;
    const double limit = double(settings_.topP) * total;
    const uint32_t last = topBucket(limit, before);
    const double u = std::generate_canonical<double, std::numeric_limits<double>::digits>(random_);
    const uint32_t from = topBucket(u * (before + sums_[last]), above), to = topBucket(u * before, above);
    gather({uint16_t(last), uint16_t(last), uint16_t(from), uint16_t(to)});

    const Position kept = locate(tokensOf(last), low + (last << shift), shift, before, limit, 0);
    // As uniform_real_distribution(0, kept.through) draws it from the same number.
    const double target = u * kept.through;
    const uint32_t bucket = topBucket(target, above);
    if (bucket != last && (bucket < from || bucket > to)) // rounding moved it past those gathered
        gather({uint16_t(bucket), uint16_t(bucket), uint16_t(bucket), uint16_t(bucket)});
    return locate(tokensOf(bucket), low + (bucket << shift), shift, above, target, 0).token;
}

// The first bucket of the coarsest level, from the heaviest, at which the running sum reaches
// `amount` (the lightest when rounding keeps it short); `before` gets the sum above it.
uint32_t Sampler::topBucket(double amount, double& before) const {
    double sum = 0;
    uint32_t found = 0;
    before = 0;
    for (uint32_t b = kBuckets; b-- > 0;) {
        if (sums_[b] <= 0)
            continue;
        found = b, before = sum;
        if (sum + sums_[b] >= amount)
            break;
        sum += sums_[b];
    }
    return found;
}

// Gathers the tokens of two ranges of coarsest buckets.
void Sampler::gather(std::array<uint16_t, 4> ranges) {
    gatheredRanges_ = ranges;
    if (gatheredRoom_.size() < weights_.size() + 16)
        gatheredRoom_.resize(weights_.size() + 16);
    const int64_t found =
        findInRanges(buckets_.data(), int64_t(weights_.size()), ranges.data(), gatheredRoom_.data());
    gathered_ = std::span<const int32_t>(gatheredRoom_.data(), size_t(found));
}

// The gathered tokens of one coarsest bucket, in token order.
std::span<const int32_t> Sampler::tokensOf(uint32_t bucket) {
    const auto& r = gatheredRanges_;
    if (r[0] == bucket && r[1] == bucket && r[2] == bucket && r[3] == bucket)
        return gathered_; // the whole of it
    selected_.clear();
    for (int32_t t : gathered_)
        if (buckets_[size_t(t)] == bucket)
            selected_.push_back(t);
    return selected_;
}

// The first of `tokens` (in token order, weights with bits in [low, low + (1 << shift))) at which
// `before` plus the running sum reaches `amount`.
Sampler::Position Sampler::locate(std::span<const int32_t> tokens, uint32_t low, int shift, double before,
                                  double amount, size_t depth) {
    if (tokens.empty())
        return {};
    const auto weight = [&](int32_t t) {
        return weights_[size_t(t)];
    };
    if (shift == 0) {
        // Equal weights: in token order.
        const double w = weight(tokens[0]);
        const size_t m = tokens.size();
        size_t k =
            amount <= before ? 1 : size_t(std::clamp(std::ceil((amount - before) / w), 1.0, double(m)));
        while (k > 1 && before + double(k - 1) * w >= amount)
            --k;
        while (k < m && before + double(k) * w < amount)
            ++k;
        return {tokens[k - 1], before + double(k) * w};
    }
    if (tokens.size() <= 16 || depth + 1 >= levels_.size()) {
        // A handful: in order by insertion, ties staying in token order.
        std::vector<int32_t>& order = levels_[depth];
        order.assign(tokens.begin(), tokens.end());
        for (size_t i = 1; i < order.size(); ++i)
            for (size_t j = i; j > 0 && weight(order[j]) > weight(order[j - 1]); --j)
                std::swap(order[j], order[j - 1]);
        Position at;
        for (int32_t t : order) {
            at = {t, before + double(weight(t))};
            if (at.through >= amount)
                break;
            before = at.through;
        }
        return at;
    }
    const int sub = std::max(0, shift - kBucketBits);
    const uint32_t count = 1u << (shift - sub);
    const auto bucketOf = [&](int32_t t) {
        return (std::bit_cast<uint32_t>(weight(t)) - low) >> sub;
    };
    std::array<double, kBuckets> sums{};
    for (int32_t t : tokens)
        sums[bucketOf(t)] += weight(t);
    double sum = 0, above = 0;
    uint32_t found = 0;
    for (uint32_t b = count; b-- > 0;) {
        if (sums[b] <= 0)
            continue;
        found = b, above = sum;
        if (before + sum + sums[b] >= amount)
            break;
        sum += sums[b];
    }
    std::vector<int32_t>& inside = levels_[depth];
    inside.clear();
    for (int32_t t : tokens)
        if (bucketOf(t) == found)
            inside.push_back(t);
    return locate(inside, low + (found << sub), sub, before + above, amount, depth + 1);
}

} // namespace orvik
