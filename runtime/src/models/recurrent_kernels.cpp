// clang-format off
#undef HWY_TARGET_INCLUDE
// Advances the in-place states of recurrent sequence mixers: matrix memories that decay and take
// in outer products, selective scans, and a short causal convolution. Highway includes this source
// again for each target, so the kernels are compiled once per instruction set, and the plain
// functions at the end choose among them at run time. A kernel starts from the state the previous
// call left and writes it back advanced by n positions, so the pieces of a sequence must come in
// order. The memory and scan kernels hold a FlushSubnormals for their whole run, since the float
// mode belongs to the thread that does the work.
#define HWY_TARGET_INCLUDE "models/recurrent_kernels.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "models/recurrent_kernels.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#ifndef ORVIK_RECURRENT_FLUSH
#define ORVIK_RECURRENT_FLUSH
namespace orvik::detail {

// While it lives, this thread's float operations take subnormal inputs as zero and flush
// subnormal results to zero. A state that decays towards zero otherwise meets them at every step
// of the recurrences, each costing the processor a slow path many times a normal operation.
class FlushSubnormals {
public:
#if defined(__x86_64__) || defined(__i386__)
    // The whole control word is kept, and the two bits are added to it, so the caller's rounding
    // mode and exception masks stay in force. On processors of neither family below, the class is
    // empty and changes nothing.
    FlushSubnormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | 0x8040);
    } // flush-to-zero, denormals-are-zero
    ~FlushSubnormals() {
        // Writes back the whole saved word, so scopes can nest: an inner one puts back the mode
        // the outer one had set.
        _mm_setcsr(saved_);
    }

private:
    unsigned saved_;
#elif defined(__aarch64__)
    FlushSubnormals() {
        asm volatile("mrs %0, fpcr" : "=r"(saved_));
        // Bit 24 of FPCR is flush-to-zero, which on this architecture covers inputs as well as
        // results, so one bit does the work of the two on x86.
        asm volatile("msr fpcr, %0" ::"r"(saved_ | (uint64_t(1) << 24)));
    }
    ~FlushSubnormals() {
        asm volatile("msr fpcr, %0" ::"r"(saved_));
    }

private:
    uint64_t saved_;
#endif
};

} // namespace orvik::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// a * b + c with the product rounded before the sum, as on targets without fused multiply-add,
// so the recurrence gives the same bits on every target (the file is built without contraction).
HWY_INLINE VF MulThenAdd(VF a, VF b, VF c) {
    // The scalar tails below also round the product and then the sum, so an element gets the same
    // value whether it falls in a vector or in a tail, whatever the lane count.
    return hn::Add(hn::Mul(a, b), c);
}

// y[n] += a * x[n]
HWY_INLINE void Axpy(float a, const float* HWY_RESTRICT x, float* HWY_RESTRICT y, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto va = hn::Set(df, a);
    int64_t j = 0;
    // Two vectors a turn, then single vectors, then single floats: with N = 8 and n = 29 the three
    // loops take 16, 8 and 5 elements.
    for (; j + 2 * N <= n; j += 2 * N) {
        hn::StoreU(MulThenAdd(va, hn::LoadU(df, x + j), hn::LoadU(df, y + j)), df, y + j);
        hn::StoreU(MulThenAdd(va, hn::LoadU(df, x + j + N), hn::LoadU(df, y + j + N)), df, y + j + N);
    }
    for (; j + N <= n; j += N)
        hn::StoreU(MulThenAdd(va, hn::LoadU(df, x + j), hn::LoadU(df, y + j)), df, y + j);
    for (; j < n; ++j)
        y[j] += a * x[j];
}

// y1 += a1 * x and y2 += a2 * x, reading x once.
HWY_INLINE void Axpy2(float a1, float a2, const float* HWY_RESTRICT x, float* HWY_RESTRICT y1,
                      float* HWY_RESTRICT y2, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto v1 = hn::Set(df, a1), v2 = hn::Set(df, a2);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        // x is loaded once for both sums; y1 and y2 must not overlap each other or x, as the
        // restrict qualifiers promise.
        const auto xv = hn::LoadU(df, x + j);
        hn::StoreU(MulThenAdd(v1, xv, hn::LoadU(df, y1 + j)), df, y1 + j);
        hn::StoreU(MulThenAdd(v2, xv, hn::LoadU(df, y2 + j)), df, y2 + j);
    }
    for (; j < n; ++j) {
        y1[j] += a1 * x[j];
        y2[j] += a2 * x[j];
    }
}

// row = a * row; acc += k * row
HWY_INLINE void DecayAndGather(float a, float k, float* HWY_RESTRICT row, float* HWY_RESTRICT acc,
                               int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto va = hn::Set(df, a), vk = hn::Set(df, k);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        // The gathered sum uses the row after its decay, so one walk over the memory both ages it
        // and reads it.
        const auto r = hn::Mul(va, hn::LoadU(df, row + j));
        hn::StoreU(r, df, row + j);
        hn::StoreU(MulThenAdd(vk, r, hn::LoadU(df, acc + j)), df, acc + j);
    }
    for (; j < n; ++j) {
        row[j] *= a;
        acc[j] += k * row[j];
    }
}

// row += k * delta; o += q * row
HWY_INLINE void LearnAndRead(float k, float q, const float* HWY_RESTRICT delta, float* HWY_RESTRICT row,
                             float* HWY_RESTRICT o, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vk = hn::Set(df, k), vq = hn::Set(df, q);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        // The output reads the row after the update, so a position's own write is part of what it
        // reads back.
        const auto r = MulThenAdd(vk, hn::LoadU(df, delta + j), hn::LoadU(df, row + j));
        hn::StoreU(r, df, row + j);
        hn::StoreU(MulThenAdd(vq, r, hn::LoadU(df, o + j)), df, o + j);
    }
    for (; j < n; ++j) {
        row[j] += k * delta[j];
        o[j] += q * row[j];
    }
}

// row = a * row + k * v; o += q * row
HWY_INLINE void DecayLearnAndRead(float a, float k, float q, const float* HWY_RESTRICT v,
                                  float* HWY_RESTRICT row, float* HWY_RESTRICT o, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto va = hn::Set(df, a), vk = hn::Set(df, k), vq = hn::Set(df, q);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        // Both products are rounded before they are added, in the same grouping as the scalar
        // tail.
        const auto r = MulThenAdd(va, hn::LoadU(df, row + j), hn::Mul(vk, hn::LoadU(df, v + j)));
        hn::StoreU(r, df, row + j);
        hn::StoreU(MulThenAdd(vq, r, hn::LoadU(df, o + j)), df, o + j);
    }
    for (; j < n; ++j) {
        row[j] = a * row[j] + k * v[j];
        o[j] += q * row[j];
    }
}

// S is a dim by dim memory whose row i belongs to component i of the key. Each position does S = r
// * S + k v^T and then y = S^T q, so it sees its own write. With dim = 1, S = 4, r = 0.5, k = 2, v
// = 3 and q = 1, S becomes 2 + 6 = 8 and y is 8.
void DecayedLinearAttention(float* S, const float* q, const float* k, const float* v, int64_t stride, float r,
                            int64_t n, int64_t dim, float* y, int64_t yStride) {
    const detail::FlushSubnormals flush;
    for (int64_t t = 0; t < n; ++t) {
        const float *qt = q + t * stride, *kt = k + t * stride, *vt = v + t * stride;
        float* yt = y + t * yStride;
        // The row helper only adds to its output, so it has to start at zero. Clearing it before
        // q, k and v are read means y must not overlap them.
        std::fill(yt, yt + dim, 0.0f);
        // Each row is visited once per position, which applies the decay r to it exactly once.
        for (int64_t i = 0; i < dim; ++i)
            DecayLearnAndRead(r, kt[i], qt[i], vt, S + i * dim, yt, dim);
    }
}

// d = beta * (v - e * d); o *= e
HWY_INLINE void StartDelta(float beta, float e, const float* HWY_RESTRICT v, float* HWY_RESTRICT d,
                           float* HWY_RESTRICT o, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vb = hn::Set(df, beta), ve = hn::Set(df, e);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        // On entry d holds S^T k and o holds S^T q, both read from a memory not yet decayed; the
        // factor e brings both up to the current position.
        const auto dv = hn::Sub(hn::LoadU(df, v + j), hn::Mul(ve, hn::LoadU(df, d + j)));
        hn::StoreU(hn::Mul(vb, dv), df, d + j);
        hn::StoreU(hn::Mul(ve, hn::LoadU(df, o + j)), df, o + j);
    }
    for (; j < n; ++j) {
        d[j] = beta * (v[j] - e * d[j]);
        o[j] *= e;
    }
}

// One position of the delta rule: decay the dk by dv memory by e^g, read what it holds for k, and
// write back beta times the error against v. The output is read with q after that write. With dk =
// dv = 1, S = 2, g = 0, k = 1, v = 5, beta = 0.5 and q = 2, the read is 2, delta is 1.5, S becomes
// 3.5 and o is 7.
void Step(float* S, const float* q, const float* k, const float* v, float beta, float g, int64_t dk,
          int64_t dv, float* o) {
    const detail::FlushSubnormals flush;
    thread_local std::vector<float> scratch;
    // The buffer keeps its allocation between calls on a thread, but must be zeroed each time
    // because the first pass adds into it.
    scratch.assign(size_t(dv), 0.0f);
    float* delta = scratch.data();
    const float decay = std::exp(g);
    // The read for k sums over all rows, so this pass must finish before delta exists and any row
    // can be updated; hence two passes over S.
    for (int64_t i = 0; i < dk; ++i)
        DecayAndGather(decay, k[i], S + i * dv, delta, dv); // S^T k of the decayed memory
    for (int64_t j = 0; j < dv; ++j)
        delta[j] = beta * (v[j] - delta[j]);
    std::fill(o, o + dv, 0.0f);
    for (int64_t i = 0; i < dk; ++i)
        LearnAndRead(k[i], q[i], delta, S + i * dv, o, dv);
}

//   G_t = g_0 + ... + g_t
//   d_t = beta_t (v_t - e^{G_t} S^T k_t - sum_{s<t} e^{G_t - G_s} (k_s . k_t) d_s)
//   o_t = e^{G_t} S^T q_t + sum_{s<=t} e^{G_t - G_s} (k_s . q_t) d_s
//   S  <- e^{G_last} S + sum_s e^{G_last - G_s} k_s d_s^T
void Chunks(float* S, const float* qAll, const float* kAll, int64_t qkStride, const float* vAll,
            int64_t vStride, const float* beta, const float* g, int64_t n, int64_t dk, int64_t dv, float* o,
            int64_t oStride) {
    const detail::FlushSubnormals flush;
    constexpr int64_t C = kDeltaRuleChunk;
    // Running sums of the log decays within the chunk, so the decay between positions s and t is
    // e^(G[t] - G[s]) without a product over the steps between.
    float G[C];
    thread_local std::vector<float> scratch;
    // Values from earlier chunks or calls may remain here; each part is written before it is read,
    // so nothing is cleared up front.
    scratch.resize(size_t(C + 3 * C * C + dk * C + C * dv));
    float* w = scratch.data(); // e^{G_last - G_s}
    float* kk = w + C;         // [t][s]: k_t . k_s
    float* qk = kk + C * C;    // [t][s]: q_t . k_s
    float* kT = qk + C * C;    // [i][s]: the chunk's keys transposed
    float* d = kT + dk * C;
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    // k_t . k_s and q_t . k_s for every s at once, summed over i in order as a scalar dot would.
    auto dots = [&](const float* x, int64_t m, float* out) {
        // Each lane is the dot product with a different key s, which is why the keys are
        // transposed. No sum runs across lanes, so the order of additions does not depend on the
        // vector width.
        int64_t s = 0;
        for (; s + N <= m; s += N) {
            auto acc = hn::Zero(df);
            for (int64_t i = 0; i < dk; ++i)
                acc = MulThenAdd(hn::Set(df, x[i]), hn::LoadU(df, kT + i * C + s), acc);
            hn::StoreU(acc, df, out + s);
        }
        for (; s < m; ++s) {
            float acc = 0;
            for (int64_t i = 0; i < dk; ++i)
                acc += x[i] * kT[i * C + s];
            out[s] = acc;
        }
    };
    // The last chunk may be short: n = 2C + 3 gives chunks of C, C and 3. Each chunk starts from
    // the S that the one before it folded its writes into.
    for (int64_t c0 = 0; c0 < n; c0 += C) {
        const int64_t m = std::min(C, n - c0);
        const float* q = qAll + c0 * qkStride;
        const float* k = kAll + c0 * qkStride;
        const float* v = vAll + c0 * vStride;
        float* oc = o + c0 * oStride;
        for (int64_t t = 0; t < m; ++t) {
            // The sum restarts in each chunk because S already carries the decay of the earlier
            // ones. With g = -0.1, -0.2, -0.3, G is -0.1, -0.3, -0.6, and the write of position 0
            // reaches position 2 scaled by e^-0.5: the later two decays, not its own.
            G[t] = (t ? G[t - 1] : 0.0f) + g[c0 + t];
            for (int64_t i = 0; i < dk; ++i)
                kT[i * C + t] = k[t * qkStride + i];
        }
        for (int64_t t = 0; t < m; ++t) {
            // A delta is formed before its position writes, so it needs only the t earlier keys;
            // the output is read after the write, so the query below also needs key t itself, t +
            // 1 in all.
            dots(k + t * qkStride, t, kk + t * C);
            dots(q + t * qkStride, t + 1, qk + t * C);
        }

        // Deltas, and the outputs' part from the chunk's starting memory.
        for (int64_t t = 0; t < m; ++t) {
            const float* kt = k + t * qkStride;
            const float* qt = q + t * qkStride;
            float* dt = d + t * dv;
            float* ot = oc + t * oStride;
            std::fill(dt, dt + dv, 0.0f);
            std::fill(ot, ot + dv, 0.0f);
            for (int64_t i = 0; i < dk; ++i)
                Axpy2(kt[i], qt[i], S + i * dv, dt, ot, dv); // S^T k_t, S^T q_t
            const float bt = beta[c0 + t];
            StartDelta(bt, std::exp(G[t]), v + t * vStride, dt, ot, dv);
            // Takes away what the chunk's earlier writes would have added to the read. The factor
            // bt is needed because StartDelta has already multiplied the rest by it. d_s must be
            // final by now, so t has to run upwards.
            for (int64_t s = 0; s < t; ++s)
                Axpy(-bt * std::exp(G[t] - G[s]) * kk[t * C + s], d + s * dv, dt, dv);
        }
        for (int64_t t = 0; t < m; ++t) {
            float* ot = oc + t * oStride;
            // Adds the chunk's own writes up to and including t; for s = t the decay factor is 1.
            for (int64_t s = 0; s <= t; ++s)
                Axpy(std::exp(G[t] - G[s]) * qk[t * C + s], d + s * dv, ot, dv);
        }
        // The loop over c0 gives m of at least 1, so this index is valid.
        const float last = G[m - 1];
        const float e = std::exp(last);
        for (int64_t s = 0; s < m; ++s)
            w[s] = std::exp(last - G[s]);
        // Brings S to the chunk's last position. The old row is scaled before the new writes are
        // added, since w[s] already holds the decay each write has undergone; scaling afterwards
        // would decay them twice.
        for (int64_t i = 0; i < dk; ++i) {
            float* row = S + i * dv;
            int64_t j = 0;
            for (; j + N <= dv; j += N)
                hn::StoreU(hn::Mul(hn::Set(df, e), hn::LoadU(df, row + j)), df, row + j);
            for (; j < dv; ++j)
                row[j] *= e;
            for (int64_t s = 0; s < m; ++s)
                Axpy(w[s] * k[s * qkStride + i], d + s * dv, row, dv);
        }
    }
}

// One row of a selective scan's state: row = decay * row + input * B; returns row . C. decay(j)
// gives the lanes' decays from state index j. A state that decays towards zero is flushed to zero
// rather than kept in subnormal floats, on every target (see FlushSubnormals).
template <class Decay>
HWY_INLINE float ScanRow(float* HWY_RESTRICT row, const Decay& decay, float input,
                         const float* HWY_RESTRICT B, const float* HWY_RESTRICT C, int64_t stateSize) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    // The smallest normal float: anything nearer to zero is subnormal.
    const auto vi = hn::Set(df, input), smallest = hn::Set(df, std::numeric_limits<float>::min());
    auto acc = hn::Zero(df);
    int64_t j = 0;
    for (; j + N <= stateSize; j += N) {
        auto r = MulThenAdd(decay(j), hn::LoadU(df, row + j), hn::Mul(vi, hn::LoadU(df, B + j)));
        // The comparison is strict, so the smallest normal value itself is kept, and a NaN
        // compares false and stays in the state.
        r = hn::IfThenZeroElse(hn::Lt(hn::Abs(r), smallest), r);
        hn::StoreU(r, df, row + j);
        acc = MulThenAdd(r, hn::LoadU(df, C + j), acc);
    }
    // The output is summed per lane first, so the order of its additions follows the vector width,
    // while each state element is computed on its own.
    float sum = hn::GetLane(hn::SumOfLanes(df, acc));
    for (; j < stateSize; ++j) {
        // decay(j) returns a whole vector even here, of which only the first lane is used; a decay
        // that loads from memory therefore needs readable room past the last state.
        float r = hn::GetLane(decay(j)) * row[j] + input * B[j];
        if (std::fabs(r) < std::numeric_limits<float>::min())
            r = 0.0f;
        row[j] = r;
        sum += r * C[j];
    }
    return sum;
}

// S holds headDim rows of stateSize floats. A and D are single numbers for the whole head, and B
// and C are shared by its channels at each position. With stateSize = 1, S = 2, dt = 1, A = 0, B =
// C = 1, x = 3 and D = 1, the decay is 1, the state becomes 5 and y is 5 + 3 = 8.
void SelectiveScan(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                   int64_t bcStride, const float* dt, float A, float D, int64_t n, int64_t headDim,
                   int64_t stateSize, float* y, int64_t yStride) {
    const detail::FlushSubnormals flush;
    const DF df;
    for (int64_t t = 0; t < n; ++t) {
        const float* xt = x + t * xStride;
        float* yt = y + t * yStride;
        // With one A and one step size per position, the exponential is taken once and serves
        // every channel and state.
        const auto vd = hn::Set(df, std::exp(dt[t] * A));
        const auto decay = [&](int64_t) {
            return vd;
        };
        for (int64_t p = 0; p < headDim; ++p)
            yt[p] = ScanRow(S + p * stateSize, decay, dt[t] * xt[p], B + t * bcStride, C + t * bcStride,
                            stateSize) +
                    D * xt[p];
    }
}

// Here each channel has its own step size, its own D and a row of A, so the decays differ by
// state. S, x, dt, A, D and y are indexed by the absolute channel, and only channels [c0, c1) of S
// and y are written, so disjoint ranges do not touch each other's results.
void SelectiveScanChannels(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                           int64_t bcStride, const float* dt, int64_t dtStride, const float* A,
                           const float* D, int64_t n, int64_t c0, int64_t c1, int64_t stateSize, float* y,
                           int64_t yStride) {
    const detail::FlushSubnormals flush;
    const DF df;
    // Room for a whole vector past the state's end, so the tail's lanes are loaded as the rest.
    thread_local std::vector<float> decays;
    // With 8 lanes and stateSize = 10, the tail at j = 9 loads elements 9 to 16 of a buffer of 18.
    decays.resize(size_t(stateSize + int64_t(hn::Lanes(df))));
    for (int64_t t = 0; t < n; ++t) {
        for (int64_t ch = c0; ch < c1; ++ch) {
            const float step = dt[t * dtStride + ch], xv = x[t * xStride + ch];
            const float* a = A + ch * stateSize;
            // Must be refilled for each channel and position before ScanRow, which reads it
            // through the lambda below.
            for (int64_t j = 0; j < stateSize; ++j)
                decays[size_t(j)] = std::exp(step * a[j]);
            const auto decay = [&](int64_t j) {
                return hn::LoadU(df, decays.data() + j);
            };
            y[t * yStride + ch] =
                ScanRow(S + ch * stateSize, decay, step * xv, B + t * bcStride, C + t * bcStride, stateSize) +
                D[ch] * xv;
        }
    }
}

// rows[t][c] = bias[c] + sum_k weights[k][c] rows[t + k][c] over channels [c0, c1), t in order,
// each output over the row it no longer needs.
void CausalConvInPlace(float* rows, int64_t stride, int64_t n, const float* weights, int64_t width,
                       int64_t taps, const float* bias, int64_t c0, int64_t c1) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    // Output t reads rows t to t + taps - 1, so rows must hold n + taps - 1 of them and the last
    // tap meets the newest input. With 3 taps, output 0 reads rows 0 to 2 and output 1 rows 1 to
    // 3; going upwards, row 0 is free once output 0 is done.
    for (int64_t t = 0; t < n; ++t) {
        float* r = rows + t * stride;
        int64_t c = c0;
        for (; c + N <= c1; c += N) {
            // A null bias counts as zero.
            auto sum = bias ? hn::LoadU(df, bias + c) : hn::Zero(df);
            for (int64_t k = 0; k < taps; ++k)
                sum = MulThenAdd(hn::LoadU(df, weights + k * width + c), hn::LoadU(df, r + k * stride + c),
                                 sum);
            hn::StoreU(sum, df, r + c);
        }
        for (; c < c1; ++c) {
            float sum = bias ? bias[c] : 0.0f;
            for (int64_t k = 0; k < taps; ++k)
                sum += weights[k * width + c] * r[k * stride + c];
            r[c] = sum;
        }
    }
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

// Each export builds the table of per-target versions that HWY_DYNAMIC_DISPATCH looks up under the
// same name, so a new kernel needs a line here as well as a wrapper.
HWY_EXPORT(Step);
HWY_EXPORT(Chunks);
HWY_EXPORT(CausalConvInPlace);
HWY_EXPORT(SelectiveScan);
HWY_EXPORT(SelectiveScanChannels);
HWY_EXPORT(DecayedLinearAttention);

void decayedLinearAttention(float* S, const float* q, const float* k, const float* v, int64_t stride, float r,
                            int64_t n, int64_t dim, float* y, int64_t yStride) {
    HWY_DYNAMIC_DISPATCH(DecayedLinearAttention)(S, q, k, v, stride, r, n, dim, y, yStride);
}

void deltaRuleStep(float* S, const float* q, const float* k, const float* v, float beta, float g, int64_t dk,
                   int64_t dv, float* o) {
    HWY_DYNAMIC_DISPATCH(Step)(S, q, k, v, beta, g, dk, dv, o);
}

// Gives the same recurrence as n calls of deltaRuleStep, up to rounding, with the work regrouped
// by chunk. The strides count floats between the rows of consecutive positions.
void deltaRuleChunks(float* S, const float* q, const float* k, int64_t qkStride, const float* v,
                     int64_t vStride, const float* beta, const float* g, int64_t n, int64_t dk, int64_t dv,
                     float* o, int64_t oStride) {
    HWY_DYNAMIC_DISPATCH(Chunks)(S, q, k, qkStride, v, vStride, beta, g, n, dk, dv, o, oStride);
}

void selectiveScan(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                   int64_t bcStride, const float* dt, float A, float D, int64_t n, int64_t headDim,
                   int64_t stateSize, float* y, int64_t yStride) {
    HWY_DYNAMIC_DISPATCH(SelectiveScan)
    (S, x, xStride, B, C, bcStride, dt, A, D, n, headDim, stateSize, y, yStride);
}

void selectiveScanChannels(float* S, const float* x, int64_t xStride, const float* B, const float* C,
                           int64_t bcStride, const float* dt, int64_t dtStride, const float* A,
                           const float* D, int64_t n, int64_t c0, int64_t c1, int64_t stateSize, float* y,
                           int64_t yStride) {
    HWY_DYNAMIC_DISPATCH(SelectiveScanChannels)
    (S, x, xStride, B, C, bcStride, dt, dtStride, A, D, n, c0, c1, stateSize, y, yStride);
}

// The caller leaves the first taps - 1 rows free and puts the n new inputs after them; the outputs
// come back in rows [0, n). tail carries the last taps - 1 inputs from call to call.
void causalConvStep(float* rows, int64_t stride, int64_t n, float* tail, const float* weights, int64_t width,
                    int64_t taps, const float* bias, bool silu, int64_t c0, int64_t c1) {
    const int64_t kept = taps - 1;
    // Only the channels of this range are copied, so calls on disjoint ranges can share rows and
    // tail.
    const size_t bytes = size_t(c1 - c0) * sizeof(float);
    // History must be in place before the tail is saved, since with few new rows part of it is
    // kept again. With 4 taps and n = 2, rows 0 to 2 come from the tail, 3 and 4 are new, and the
    // next tail is rows 2 to 4. With 1 tap nothing is copied.
    for (int64_t t = 0; t < kept; ++t)
        std::memcpy(rows + t * stride + c0, tail + t * width + c0, bytes);
    // The outputs go over rows [0, n), so the last `kept` rows are still the inputs.
    for (int64_t t = 0; t < kept; ++t)
        std::memcpy(tail + t * width + c0, rows + (n + t) * stride + c0, bytes);
    HWY_DYNAMIC_DISPATCH(CausalConvInPlace)(rows, stride, n, weights, width, taps, bias, c0, c1);
    // Applied to the outputs alone, so the tail keeps the inputs as they were before the
    // convolution.
    if (silu)
        for (int64_t t = 0; t < n; ++t)
            for (int64_t c = c0; c < c1; ++c)
                rows[t * stride + c] = recurrent::silu(rows[t * stride + c]);
}

// Splits the channels into blocks of 256, which can run in parallel because a channel depends on
// no other; positions cannot be split, as each output overwrites an input row.
void causalConvStep(float* rows, int64_t stride, int64_t n, float* tail, const float* weights, int64_t width,
                    int64_t taps, const float* bias, bool silu, ThreadPool* pool) {
    constexpr int64_t kBlock = 256;
    // Takes a range of blocks, so neighbouring ones run as a single call, and the end is clipped
    // to width.
    auto blocks = [&](int64_t b0, int64_t b1) {
        causalConvStep(rows, stride, n, tail, weights, width, taps, bias, silu, b0 * kBlock,
                       std::min(width, b1 * kBlock));
    };
    // Rounds up: a width of 600 gives 3 blocks, the last covering channels 512 to 599.
    const int64_t count = (width + kBlock - 1) / kBlock;
    // A single position runs on the calling thread, and the pool is not touched then.
    if (n > 1)
        pool->parallelFor(count, blocks, 1);
    else
        blocks(0, count);
}

} // namespace orvik
#endif // HWY_ONCE
