#pragma once

// Row-wise steps between the matrix products, SIMD-dispatched at run time.

#include <cstdint>

namespace orvik {

class ThreadPool;

// y[n] = x * w / sqrt(mean(x^2) + eps); y may be x.
void rmsNorm(const float* x, const float* w, float* y, int64_t n, float eps);
// x[n] += y[n], then z[n] = rmsNorm(x, w): the residual add fused with the norm that follows it.
void addRmsNorm(float* x, const float* y, const float* w, float* z, int64_t n, float eps);
// y[n] = (x - mean(x)) * w / sqrt(var(x) + eps) + b (b may be null); y may be x.
void layerNorm(const float* x, const float* w, const float* b, float* y, int64_t n, float eps);
// g[n] = silu(g) * u
void siluMul(float* g, const float* u, int64_t n);
// g[n] = (up + 1) * gate * sigmoid(alpha * gate) with gate = min(g, limit) and up = u clamped
// to [-limit, limit]: gpt-oss's gated activation.
void clampedSwigluMul(float* g, const float* u, int64_t n, float limit, float alpha);
// g[n] = gelu(g) * u, with the tanh approximation of gelu
void geluTanhMul(float* g, const float* u, int64_t n);
// g[n] = max(g, 0)^2 * u
void reluSquaredMul(float* g, const float* u, int64_t n);
// g[n] = xIELU(g): alphaP g^2 + beta g above 0, (expm1(min(g, eps)) - g) alphaN + beta g at or
// below (alphaP and alphaN as applied, after the model's softplus).
void xielu(float* g, int64_t n, float alphaP, float alphaN, float beta, float eps);

// Each of rows x vocab logits times scale and rowScales[column] (when not null), then
// cap * tanh(logit / cap) when cap > 0.
void finishLogits(float* logits, int64_t rows, int64_t vocab, float scale, const float* rowScales, float cap,
                  ThreadPool* pool);

// The largest of x[n], n > 0.
float maxValue(const float* x, int64_t n);
constexpr int64_t kWeightRun = 1024;
// w[n] = exp((x - shift) * scale); returns their sum, and the sum of each run of kWeightRun
// weights in runSums[(n + kWeightRun - 1) / kWeightRun] unless it is null.
double expWeights(const float* x, int64_t n, float shift, float scale, float* w, double* runSums = nullptr);

// Positive floats order as their bit patterns, which lets weights be bucketed without a sort.
// The smallest and largest patterns among the positive (not NaN) w[n]; low > high when none is.
void positiveBitRange(const float* w, int64_t n, uint32_t* low, uint32_t* high);
// out[i] = (bits(w[i]) - low) >> shift for positive w[i], which must come out below 32768, and
// `none` for the rest.
void weightBuckets(const float* w, int64_t n, uint32_t low, int shift, uint16_t none, uint16_t* out);
// The indices i, rising, of keys[n] within either of the ranges [ranges[0], ranges[1]] and
// [ranges[2], ranges[3]]; returns their count. out has room for n + 16 entries.
int64_t findInRanges(const uint16_t* keys, int64_t n, const uint16_t* ranges, int32_t* out);

} // namespace orvik
