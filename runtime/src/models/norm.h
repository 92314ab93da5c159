#pragma once

// The norms of a row of the residual stream: RMS or layer norm, with or without a learned scale
// and bias, and the residual add that comes before a norm.

#include "models/config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

class WeightBinder;

struct Norm {
    std::vector<float> w, b; // no scale: no norm at all, a copy
    NormKind kind = NormKind::rms;
    float eps = 1e-5f;
    bool empty() const { return w.empty(); }
    // y[size] = the norm of x; y may be x.
    void apply(const float* x, float* y, int64_t size) const;
};

// x[size] += multiplier * y (y is scaled in place), then z = the norm of x.
void addNorm(float* x, float* y, const Norm& n, float* z, int64_t size, float multiplier);

// A norm's scale as the config keeps it: as stored, plus one with plusOneNorm, or ones for norms
// without a learned scale (none stored).
std::vector<float> normWeight(WeightBinder& bind, const ModelConfig& c, const std::string& name,
                              int64_t size);
// The norm `name` (".weight", and ".bias" with normBias) of the config's kind.
Norm bindNorm(WeightBinder& bind, const ModelConfig& c, const std::string& name, int64_t size);

} // namespace orvik
