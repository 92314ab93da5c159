#include "generation/sampler.h"

#include "kernels/elementwise.h"

#include <algorithm>
#include <cmath>

namespace orvik {

Sampler::Sampler(const GenerateParameters& settings)
    : settings_(settings), random_(settings.seed ? *settings.seed : std::random_device{}()) {}

void Sampler::observe(int32_t token) {
    if (!settings_.repetitionPenalty || settings_.repetitionContextSize <= 0)
        return;
    recent_.push_back(token);
    if (recent_.size() > size_t(settings_.repetitionContextSize))
        recent_.erase(recent_.begin());
}

void Sampler::penalise(std::span<float> logits) const {
    if (!settings_.repetitionPenalty || *settings_.repetitionPenalty == 1.0f)
        return;
    const float p = *settings_.repetitionPenalty;
    std::vector<int32_t> seen = recent_;
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int32_t t : seen) {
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
    double total = expWeights(logits.data(), n, best, 1.0f / settings_.temperature, weights_.data(), runSums_.data());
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

    if (settings_.topP > 0 && settings_.topP < 1) {
        scratch_.clear();
        for (size_t i = 0; i < weights_.size(); ++i)
            if (weights_[i] > 0)
                scratch_.emplace_back(weights_[i], int32_t(i));
        // The smallest set of most likely tokens whose probability reaches topP. Only the head of
        // the vocabulary is sorted: first 64 candidates, more only when they fall short.
        const auto larger = [](auto& a, auto& b) { return a.first > b.first; };
        const double limit = double(settings_.topP) * total;
        double cumulative = 0;
        size_t kept = 0;
        for (size_t head = std::min<size_t>(64, scratch_.size());; head = std::min(head * 4, scratch_.size())) {
            std::partial_sort(scratch_.begin(), scratch_.begin() + long(head), scratch_.end(), larger);
            cumulative = 0;
            for (kept = 0; kept < head;) {
                cumulative += scratch_[kept++].first;
                if (cumulative >= limit)
                    break;
            }
            if (cumulative >= limit || head == scratch_.size())
                break;
        }
        double target = std::uniform_real_distribution<double>(0.0, cumulative)(random_);
        for (size_t i = 0; i < kept; ++i) {
            target -= scratch_[i].first;
            if (target <= 0)
                return scratch_[i].second;
        }
        return scratch_[kept - 1].second;
    }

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

} // namespace orvik
