#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvik::reference {

void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start, const float* keys,
               const float* values, float* out) {
    const int64_t qDim = p.heads * p.headDim, kvDim = p.kvHeads * p.headDim, group = p.heads / p.kvHeads;
    std::vector<double> scores(size_t(start + n));
    for (int64_t t = 0; t < n; ++t)
        for (int64_t h = 0; h < p.heads; ++h) {
            const int64_t pos = start + t;
            const int64_t first = p.window > 0 ? std::max<int64_t>(0, pos - p.window + 1) : 0;
            const int64_t last = p.bidirectional ? start + n - 1 : pos;
            const float* qv = q + t * qDim + h * p.headDim;
            double best = -INFINITY;
            for (int64_t j = first; j <= last; ++j) {
                const float* kv = keys + j * kvDim + (h / group) * p.headDim;
                double dot = 0;
                for (int64_t d = 0; d < p.headDim; ++d)
                    dot += double(qv[d]) * kv[d];
                scores[size_t(j)] = dot * p.scale;
                if (p.softcap > 0)
                    scores[size_t(j)] = p.softcap * std::tanh(scores[size_t(j)] / p.softcap);
                best = std::max(best, scores[size_t(j)]);
            }
            double sum = 0;
            for (int64_t j = first; j <= last; ++j)
                sum += scores[size_t(j)] = std::exp(scores[size_t(j)] - best);
            if (p.sinks)
                sum += std::exp(double(p.sinks[h]) - best);
            float* o = out + t * qDim + h * p.headDim;
            for (int64_t d = 0; d < p.headDim; ++d) {
                double acc = 0;
                for (int64_t j = first; j <= last; ++j)
                    acc += scores[size_t(j)] / sum * values[j * kvDim + (h / group) * p.headDim + d];
                o[d] = float(acc);
            }
        }
}

} // namespace orvik::reference
