/*
 * Applies a row's norm, alone or together with the residual add before it, and binds a norm's
 * weights as the config asks. A norm without a scale changes nothing: apply then copies the row,
 * and addNorm leaves the bare sum in both x and z.
 */
#include "models/norm.h"

#include "kernels/elementwise.h"
#include "models/weights.h"

#include <cstring>

namespace orvik {

void Norm::apply(const float* x, float* y, int64_t size) const {
    if (empty()) {
        if (x != y)
            std::memcpy(y, x, size_t(size) * sizeof(float));
    } else if (kind == NormKind::rms) {
        rmsNorm(x, w.data(), y, size, eps);
    } else {
        layerNorm(x, w.data(), b.empty() ? nullptr : b.data(), y, size, eps);
    }
}

void addNorm(float* x, float* y, const Norm& n, float* z, int64_t size, float multiplier) {
    if (multiplier != 1.0f)
        for (int64_t i = 0; i < size; ++i)
            y[i] *= multiplier;
    // The joint kernel reads the scale, so a layer norm and an empty norm take the separate add
    // and apply below.
    if (n.kind == NormKind::rms && !n.empty()) {
        addRmsNorm(x, y, n.w.data(), z, size, n.eps);
        return;
    }
    for (int64_t i = 0; i < size; ++i)
        x[i] += y[i];
    n.apply(x, z, size);
}

std::vector<float> normWeight(WeightBinder& bind, const ModelConfig& c, const std::string& name,
                              int64_t size) {
    // Without stored weights the ones keep w non-empty, so empty() stays false and the norm still
    // runs, just unscaled.
    return c.normWeights ? bind.vector(name, size, c.plusOneNorm) : std::vector<float>(size_t(size), 1.0f);
}

Norm bindNorm(WeightBinder& bind, const ModelConfig& c, const std::string& name, int64_t size) {
    Norm norm;
    norm.kind = c.norm;
    norm.eps = float(c.rmsNormEps);
    norm.w = normWeight(bind, c, name + ".weight", size);
    if (c.normBias)
        norm.b = bind.vector(name + ".bias", size);
    return norm;
}

} // namespace orvik
