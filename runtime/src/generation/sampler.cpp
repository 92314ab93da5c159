#include "generation/sampler.h"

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
    const auto argmax = [&] {
        return int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    if (!(settings_.temperature > 0))
        return argmax();

    const float best = *std::max_element(logits.begin(), logits.end());
    const float invT = 1.0f / settings_.temperature;
    double total = 0;
    scratch_.clear();
    for (size_t i = 0; i < logits.size(); ++i) {
        float w = std::exp((logits[i] - best) * invT);
        if (w > 0) {
            scratch_.emplace_back(w, int32_t(i));
            total += w;
        }
    }
    if (scratch_.empty() || !(total > 0))
        return argmax();

    size_t kept = scratch_.size();
    if (settings_.topP > 0 && settings_.topP < 1) {
        // The smallest set of most likely tokens whose probability reaches topP. Only the head of
        // the vocabulary is sorted: first 64 candidates, more only when they fall short.
        const auto larger = [](auto& a, auto& b) { return a.first > b.first; };
        const double limit = double(settings_.topP) * total;
        double cumulative = 0;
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
        total = cumulative;
    }
    double target = std::uniform_real_distribution<double>(0.0, total)(random_);
    for (size_t i = 0; i < kept; ++i) {
        target -= scratch_[i].first;
        if (target <= 0)
            return scratch_[i].second;
    }
    return scratch_[kept - 1].second;
}

} // namespace orvik
