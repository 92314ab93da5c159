// Attention with SIMD dot products and exponentials. Query heads that share a key/value head are
// handled together, so each cached key and value row is read once per token.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/attention.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include "kernels/vector_ops-inl.h"

#include "core/thread_pool.h"
#include "kernels/attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// out[0..n) += w * v[0..n)
HWY_INLINE void AddScaled(float* out, float w, const float* v, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto wv = hn::Set(df, w);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::MulAdd(wv, hn::LoadU(df, v + i), hn::LoadU(df, out + i)), df, out + i);
    for (; i < n; ++i)
        out[i] += w * v[i];
}

// scores[0..n) = exp(scores - max) / sum, in place.
void Softmax(float* scores, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    float best = -INFINITY;
    for (int64_t i = 0; i < n; ++i)
        best = std::max(best, scores[i]);
    const auto bestV = hn::Set(df, best);
    auto sumV = hn::Zero(df);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto e = hn::Exp(df, hn::Sub(hn::LoadU(df, scores + i), bestV));
        hn::StoreU(e, df, scores + i);
        sumV = hn::Add(sumV, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, sumV));
    for (; i < n; ++i)
        sum += scores[i] = std::exp(scores[i] - best);
    const float inv = 1.0f / sum;
    for (i = 0; i < n; ++i)
        scores[i] *= inv;
}

// One token and one key/value head: all the query heads of its group.
void AttendGroup(const AttentionParams& p, const float* q, int64_t t, int64_t start, int64_t kvHead, const float* keys,
                 const float* values, float* out, std::vector<float>& scores) {
    const int64_t hd = p.headDim, qDim = p.heads * hd, kvDim = p.kvHeads * hd, group = p.heads / p.kvHeads;
    const int64_t pos = start + t;
    const int64_t first = p.window > 0 ? std::max<int64_t>(0, pos - p.window + 1) : 0;
    const int64_t count = pos - first + 1;
    scores.resize(size_t(group * count));
    const float* q0 = q + t * qDim + kvHead * group * hd;
    for (int64_t j = 0; j < count; ++j) {
        const float* k = keys + (first + j) * kvDim + kvHead * hd;
        for (int64_t g = 0; g < group; ++g)
            scores[size_t(g * count + j)] = Dot(q0 + g * hd, k, hd) * p.scale;
    }
    for (int64_t g = 0; g < group; ++g)
        Softmax(scores.data() + g * count, count);
    float* o0 = out + t * qDim + kvHead * group * hd;
    std::fill(o0, o0 + group * hd, 0.0f);
    for (int64_t j = 0; j < count; ++j) {
        const float* v = values + (first + j) * kvDim + kvHead * hd;
        for (int64_t g = 0; g < group; ++g)
            AddScaled(o0 + g * hd, scores[size_t(g * count + j)], v, hd);
    }
}

void AttentionRange(const AttentionParams& p, const float* q, int64_t start, const float* keys, const float* values,
                    float* out, int64_t begin, int64_t end) {
    std::vector<float> scores;
    for (int64_t job = begin; job < end; ++job)
        AttendGroup(p, q, job / p.kvHeads, start, job % p.kvHeads, keys, values, out, scores);
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(AttentionRange);

void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start, const float* keys,
               const float* values, float* out, ThreadPool* pool) {
    auto run = [&](int64_t b, int64_t e) {
        HWY_DYNAMIC_DISPATCH(AttentionRange)(p, q, start, keys, values, out, b, e);
    };
    if (pool)
        pool->parallelFor(n * p.kvHeads, run, 1);
    else
        run(0, n * p.kvHeads);
}

} // namespace orvik
#endif // HWY_ONCE
