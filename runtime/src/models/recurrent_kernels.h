#pragma once

// Vector kernels of the recurrent layers: the gated delta rule on one value head's memory
// S [keyDim][valueDim], Mamba-2's selective scan, and the causal depthwise convolution. In the delta rule q
// and k arrive normalized (q scaled), g is the log decay and beta the rate:
//     S = exp(g) S;  S += k (beta (v - S^T k))^T;  o = S^T q

#include <cmath>
#include <cstdint>

namespace orvik {

class ThreadPool;

// The scalar steps the recurrent layers share.
namespace recurrent {
inline float softplus(float x) {
    return x > 20.0f ? x : std::log1p(std::exp(x));
}
inline float silu(float x) {
    return x / (1.0f + std::exp(-x));
}
} // namespace recurrent

// One token, on S in place; o[dv].
void deltaRuleStep(float* S, const float* q, const float* k, const float* v, float beta, float g, int64_t dk,
                   int64_t dv, float* o);

// Positions per chunk of deltaRuleChunks.
constexpr int64_t kDeltaRuleChunk = 64;

// n tokens in chunks of kDeltaRuleChunk: within a chunk the deltas solve the recurrence unrolled
// from the chunk's starting memory, which then moves on once per chunk. Token t reads
// q + t * qkStride, k + t * qkStride, v + t * vStride, beta[t] and g[t], and writes its output to
// o + t * oStride.
void deltaRuleChunks(float* S, const float* q, const float* k, int64_t qkStride, const float* v,
                     int64_t vStride, const float* beta, const float* g, int64_t n, int64_t dk, int64_t dv,
                     float* o, int64_t oStride);

// Mamba-2's selective scan of one head, state S [headDim][stateSize], over n tokens in order:
//     S = exp(dt_t A) S + (dt_t x_t) B_t^T;  y_t = S C_t + D x_t
// Token t reads x + t * xStride, B + t * bcStride, C + t * bcStride and dt[t], and writes
// y + t * yStride.
void selectiveScan(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                   int64_t bcStride, const float* dt, float A, float D, int64_t n, int64_t headDim,
                   int64_t stateSize, float* y, int64_t yStride);

// Mamba's selective scan over channels [c0, c1), state S [channels][stateSize] and decay rates A of
// the same shape, over n tokens in order:
//     S_i = exp(dt_ti A_i) * S_i + (dt_ti x_ti) B_t;  y_ti = S_i . C_t + D_i x_ti
// Token t reads x + t * xStride, B + t * bcStride, C + t * bcStride and dt + t * dtStride (all by
// channel), and writes y + t * yStride.
void selectiveScanChannels(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                           int64_t bcStride, const float* dt, int64_t dtStride, const float* A,
                           const float* D, int64_t n, int64_t c0, int64_t c1, int64_t stateSize, float* y,
                           int64_t yStride);

// Linear attention of one head whose state S [dim][dim] decays at the fixed rate r, over n tokens
// in order:
//     S = r S + k_t^T v_t;  y_t = q_t S
// Token t reads q, k and v at + t * stride and writes y + t * yStride.
void decayedLinearAttention(float* S, const float* q, const float* k, const float* v, int64_t stride, float r,
                            int64_t n, int64_t dim, float* y, int64_t yStride);

// One call's step of a recurrent layer's causal depthwise convolution, channels [c0, c1), with
// weights [taps][width] (tap taps - 1 on the current position) and bias [width] or null. rows
// [taps - 1 + n][stride] holds room for the state's tail, then the call's n new rows. Fills the
// room from tail [taps - 1][width], leaves the last taps - 1 new rows in tail and output t over row
// t, through SiLU when asked:
//     rows[t][c] = bias[c] + sum_k weights[k][c] rows[t + k][c]
void causalConvStep(float* rows, int64_t stride, int64_t n, float* tail, const float* weights, int64_t width,
                    int64_t taps, const float* bias, bool silu, int64_t c0, int64_t c1);
// The same over all `width` channels, in blocks over the pool for more than one token.
void causalConvStep(float* rows, int64_t stride, int64_t n, float* tail, const float* weights, int64_t width,
                    int64_t taps, const float* bias, bool silu, ThreadPool* pool);

} // namespace orvik
