// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/elementwise.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>
// clang-format on

#include "kernels/elementwise.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

float SumOfSquares(const float* x, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    auto s0 = hn::Zero(df), s1 = hn::Zero(df);
    int64_t i = 0;
    for (; i + 2 * N <= n; i += 2 * N) {
        const auto a = hn::LoadU(df, x + i), b = hn::LoadU(df, x + i + N);
        s0 = hn::MulAdd(a, a, s0);
        s1 = hn::MulAdd(b, b, s1);
    }
    for (; i + N <= n; i += N) {
        const auto a = hn::LoadU(df, x + i);
        s0 = hn::MulAdd(a, a, s0);
    }
    float s = hn::GetLane(hn::SumOfLanes(df, hn::Add(s0, s1)));
    for (; i < n; ++i)
        s += x[i] * x[i];
    return s;
}

void Scale(const float* x, const float* w, float* y, int64_t n, float inv) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vInv = hn::Set(df, inv);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Mul(hn::Mul(hn::LoadU(df, x + i), vInv), hn::LoadU(df, w + i)), df, y + i);
    for (; i < n; ++i)
        y[i] = x[i] * inv * w[i];
}

float InverseRms(float sumOfSquares, int64_t n, float eps) {
    return float(1.0 / std::sqrt(double(sumOfSquares) / double(n) + double(eps)));
}

void RmsNorm(const float* x, const float* w, float* y, int64_t n, float eps) {
    Scale(x, w, y, n, InverseRms(SumOfSquares(x, n), n, eps));
}

void AddRmsNorm(float* x, const float* y, const float* w, float* z, int64_t n, float eps) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    auto s = hn::Zero(df);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto v = hn::Add(hn::LoadU(df, x + i), hn::LoadU(df, y + i));
        hn::StoreU(v, df, x + i);
        s = hn::MulAdd(v, v, s);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, s));
    for (; i < n; ++i) {
        x[i] += y[i];
        sum += x[i] * x[i];
    }
    Scale(x, w, z, n, InverseRms(sum, n, eps));
}

// The mean and variance are summed in double: a row's mean can be large beside its spread.
void LayerNorm(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
    const hn::ScalableTag<double> dd;
    const hn::Rebind<float, decltype(dd)> dh;
    const int64_t M = int64_t(hn::Lanes(dd));
    auto s0 = hn::Zero(dd), s1 = hn::Zero(dd);
    int64_t i = 0;
    for (; i + 2 * M <= n; i += 2 * M) {
        s0 = hn::Add(s0, hn::PromoteTo(dd, hn::LoadU(dh, x + i)));
        s1 = hn::Add(s1, hn::PromoteTo(dd, hn::LoadU(dh, x + i + M)));
    }
    double sum = hn::GetLane(hn::SumOfLanes(dd, hn::Add(s0, s1)));
    for (; i < n; ++i)
        sum += x[i];
    const double mean = sum / double(n);
    const auto vMean = hn::Set(dd, mean);
    s0 = hn::Zero(dd), s1 = hn::Zero(dd);
    for (i = 0; i + 2 * M <= n; i += 2 * M) {
        const auto a = hn::Sub(hn::PromoteTo(dd, hn::LoadU(dh, x + i)), vMean);
        const auto c = hn::Sub(hn::PromoteTo(dd, hn::LoadU(dh, x + i + M)), vMean);
        s0 = hn::MulAdd(a, a, s0);
        s1 = hn::MulAdd(c, c, s1);
    }
    double squares = hn::GetLane(hn::SumOfLanes(dd, hn::Add(s0, s1)));
    for (; i < n; ++i)
        squares += (x[i] - mean) * (x[i] - mean);
    const float inv = float(1.0 / std::sqrt(squares / double(n) + eps)), m = float(mean);
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vInv = hn::Set(df, inv), vM = hn::Set(df, m);
    for (i = 0; i + N <= n; i += N) {
        const auto v = hn::Mul(hn::Mul(hn::Sub(hn::LoadU(df, x + i), vM), vInv), hn::LoadU(df, w + i));
        hn::StoreU(b ? hn::Add(v, hn::LoadU(df, b + i)) : v, df, y + i);
    }
    for (; i < n; ++i)
        y[i] = (x[i] - m) * inv * w[i] + (b ? b[i] : 0.0f);
}

void SiluMul(float* g, const float* u, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    // exp(-g) is kept below overflow; silu is then 0 to float precision.
    const auto one = hn::Set(df, 1.0f), limit = hn::Set(df, 88.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto x = hn::LoadU(df, g + i);
        const auto e = hn::Exp(df, hn::Min(hn::Neg(x), limit));
        hn::StoreU(hn::Mul(hn::Div(x, hn::Add(one, e)), hn::LoadU(df, u + i)), df, g + i);
    }
    for (; i < n; ++i)
        g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
}

void ClampedSwigluMul(float* g, const float* u, int64_t n, float limit, float alpha) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto one = hn::Set(df, 1.0f), vLimit = hn::Set(df, limit), vAlpha = hn::Set(df, alpha),
               expLimit = hn::Set(df, 88.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto gate = hn::Min(hn::LoadU(df, g + i), vLimit);
        const auto up = hn::Clamp(hn::LoadU(df, u + i), hn::Neg(vLimit), vLimit);
        const auto e = hn::Exp(df, hn::Min(hn::Neg(hn::Mul(vAlpha, gate)), expLimit));
        hn::StoreU(hn::Mul(hn::Add(up, one), hn::Div(gate, hn::Add(one, e))), df, g + i);
    }
    for (; i < n; ++i) {
        const float gate = std::min(g[i], limit), up = std::clamp(u[i], -limit, limit);
        g[i] = (up + 1.0f) * (gate / (1.0f + std::exp(std::min(-alpha * gate, 88.0f))));
    }
}

void GeluTanhMul(float* g, const float* u, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const float k = 0.7978845608028654f; // sqrt(2 / pi)
    const auto half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f), vk = hn::Set(df, k),
               c = hn::Set(df, 0.044715f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto x = hn::LoadU(df, g + i);
        const auto inner = hn::Mul(vk, hn::MulAdd(hn::Mul(c, x), hn::Mul(x, x), x));
        const auto t = hn::Tanh(df, inner);
        hn::StoreU(hn::Mul(hn::Mul(hn::Mul(half, x), hn::Add(one, t)), hn::LoadU(df, u + i)), df, g + i);
    }
    for (; i < n; ++i) {
        const float x = g[i];
        g[i] = 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x))) * u[i];
    }
}

void FinishLogits(float* x, int64_t n, float scale, const float* rowScales, float cap) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vScale = hn::Set(df, scale), vCap = hn::Set(df, cap),
               vInv = hn::Set(df, cap > 0 ? 1.0f / cap : 0.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        auto v = hn::Mul(hn::LoadU(df, x + i), vScale);
        if (rowScales)
            v = hn::Mul(v, hn::LoadU(df, rowScales + i));
        if (cap > 0)
            v = hn::Mul(vCap, hn::Tanh(df, hn::Mul(v, vInv)));
        hn::StoreU(v, df, x + i);
    }
    for (; i < n; ++i) {
        float v = x[i] * scale;
        if (rowScales)
            v *= rowScales[i];
        x[i] = cap > 0 ? cap * std::tanh(v / cap) : v;
    }
}

float MaxValue(const float* x, int64_t n) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    int64_t i = 0;
    float best = x[0];
    if (n >= N) {
        auto m = hn::LoadU(df, x);
        for (i = N; i + N <= n; i += N)
            m = hn::Max(m, hn::LoadU(df, x + i));
        best = hn::GetLane(hn::MaxOfLanes(df, m));
    }
    for (; i < n; ++i)
        best = std::max(best, x[i]);
    return best;
}

double ExpWeights(const float* x, int64_t n, float shift, float scale, float* w, double* runSums) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const auto vShift = hn::Set(df, shift), vScale = hn::Set(df, scale);
    double total = 0;
    // Float sums over short runs, added up in double.
    for (int64_t run = 0; run * kWeightRun < n; ++run) {
        const int64_t end = std::min(n, (run + 1) * kWeightRun);
        int64_t i = run * kWeightRun;
        auto sum = hn::Zero(df);
        for (; i + N <= end; i += N) {
            const auto e = hn::Exp(df, hn::Mul(hn::Sub(hn::LoadU(df, x + i), vShift), vScale));
            hn::StoreU(e, df, w + i);
            sum = hn::Add(sum, e);
        }
        double runSum = double(hn::GetLane(hn::SumOfLanes(df, sum)));
        for (; i < end; ++i)
            runSum += double(w[i] = std::exp((x[i] - shift) * scale));
        if (runSums)
            runSums[run] = runSum;
        total += runSum;
    }
    return total;
}

void PositiveBitRange(const float* w, int64_t n, uint32_t* low, uint32_t* high) {
    const hn::ScalableTag<int32_t> di;
    const int64_t N = int64_t(hn::Lanes(di));
    // As signed integers positive floats lie in (0, +inf]; negatives are below 0, NaNs above.
    const auto inf = hn::Set(di, 0x7F800000), zero = hn::Zero(di), top = hn::Set(di, INT32_MAX);
    auto lo = top, hi = zero;
    const auto* bits = reinterpret_cast<const int32_t*>(w);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto v = hn::LoadU(di, bits + i);
        const auto positive = hn::And(hn::Gt(v, zero), hn::Not(hn::Gt(v, inf)));
        lo = hn::Min(lo, hn::IfThenElse(positive, v, top));
        hi = hn::Max(hi, hn::IfThenElseZero(positive, v));
    }
    int32_t l = hn::GetLane(hn::MinOfLanes(di, lo)), h = hn::GetLane(hn::MaxOfLanes(di, hi));
    for (; i < n; ++i)
        if (bits[i] > 0 && bits[i] <= 0x7F800000)
            l = std::min(l, bits[i]), h = std::max(h, bits[i]);
    *low = uint32_t(l), *high = uint32_t(h);
}

void WeightBuckets(const float* w, int64_t n, uint32_t low, int shift, uint16_t none, uint16_t* out) {
    const hn::ScalableTag<int32_t> di;
    const hn::Rebind<uint16_t, decltype(di)> d16;
    const int64_t N = int64_t(hn::Lanes(di));
    const auto inf = hn::Set(di, 0x7F800000), zero = hn::Zero(di), base = hn::Set(di, int32_t(low));
    const auto other = hn::Set(di, int32_t(none));
    const auto* bits = reinterpret_cast<const int32_t*>(w);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto v = hn::LoadU(di, bits + i);
        const auto positive = hn::And(hn::Gt(v, zero), hn::Not(hn::Gt(v, inf)));
        const auto b = hn::IfThenElse(positive, hn::ShiftRightSame(hn::Sub(v, base), shift), other);
        hn::StoreU(hn::DemoteTo(d16, b), d16, out + i);
    }
    for (; i < n; ++i)
        out[i] = bits[i] > 0 && bits[i] <= 0x7F800000 ? uint16_t((uint32_t(bits[i]) - low) >> shift) : none;
}

int64_t FindInRanges(const uint16_t* keys, int64_t n, const uint16_t* ranges, int32_t* out) {
    const hn::ScalableTag<int32_t> d;
    const hn::Rebind<uint16_t, decltype(d)> d16;
    const int64_t N = int64_t(hn::Lanes(d));
    const auto lo0 = hn::Set(d, ranges[0]), hi0 = hn::Set(d, ranges[1]);
    const auto lo1 = hn::Set(d, ranges[2]), hi1 = hn::Set(d, ranges[3]);
    auto inside = [&](auto v) {
        return hn::Or(hn::And(hn::Not(hn::Lt(v, lo0)), hn::Not(hn::Gt(v, hi0))),
                      hn::And(hn::Not(hn::Lt(v, lo1)), hn::Not(hn::Gt(v, hi1))));
    };
    int64_t found = 0, i = 0;
    for (; i + N <= n; i += N) {
        const auto mask = inside(hn::PromoteTo(d, hn::LoadU(d16, keys + i)));
        if (hn::AllFalse(d, mask))
            continue;
        hn::CompressStore(hn::Iota(d, int32_t(i)), mask, d, out + found);
        found += int64_t(hn::CountTrue(d, mask));
    }
    for (; i < n; ++i)
        if ((keys[i] >= ranges[0] && keys[i] <= ranges[1]) || (keys[i] >= ranges[2] && keys[i] <= ranges[3]))
            out[found++] = int32_t(i);
    return found;
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(RmsNorm);
HWY_EXPORT(AddRmsNorm);
HWY_EXPORT(LayerNorm);
HWY_EXPORT(SiluMul);
HWY_EXPORT(GeluTanhMul);
HWY_EXPORT(ClampedSwigluMul);
HWY_EXPORT(FinishLogits);
HWY_EXPORT(MaxValue);
HWY_EXPORT(ExpWeights);
HWY_EXPORT(PositiveBitRange);
HWY_EXPORT(WeightBuckets);
HWY_EXPORT(FindInRanges);

void rmsNorm(const float* x, const float* w, float* y, int64_t n, float eps) {
    HWY_DYNAMIC_DISPATCH(RmsNorm)(x, w, y, n, eps);
}
void addRmsNorm(float* x, const float* y, const float* w, float* z, int64_t n, float eps) {
    HWY_DYNAMIC_DISPATCH(AddRmsNorm)(x, y, w, z, n, eps);
}
void siluMul(float* g, const float* u, int64_t n) {
    HWY_DYNAMIC_DISPATCH(SiluMul)(g, u, n);
}
void geluTanhMul(float* g, const float* u, int64_t n) {
    HWY_DYNAMIC_DISPATCH(GeluTanhMul)(g, u, n);
}
void clampedSwigluMul(float* g, const float* u, int64_t n, float limit, float alpha) {
    HWY_DYNAMIC_DISPATCH(ClampedSwigluMul)(g, u, n, limit, alpha);
}
void finishLogits(float* logits, int64_t rows, int64_t vocab, float scale, const float* rowScales, float cap,
                  ThreadPool* pool) {
    if (scale == 1.0f && !rowScales && !(cap > 0))
        return;
    // Columns in runs long enough to be worth a hand-over, so a single row is spread too.
    constexpr int64_t kRun = 8192;
    const int64_t runs = (vocab + kRun - 1) / kRun;
    pool->parallelFor(rows * runs, [&](int64_t b, int64_t e) {
        for (int64_t job = b; job < e; ++job) {
            const int64_t row = job / runs, from = job % runs * kRun, to = std::min(vocab, from + kRun);
            HWY_DYNAMIC_DISPATCH(FinishLogits)
            (logits + row * vocab + from, to - from, scale, rowScales ? rowScales + from : nullptr, cap);
        }
    });
}
float maxValue(const float* x, int64_t n) {
    return HWY_DYNAMIC_DISPATCH(MaxValue)(x, n);
}
double expWeights(const float* x, int64_t n, float shift, float scale, float* w, double* runSums) {
    return HWY_DYNAMIC_DISPATCH(ExpWeights)(x, n, shift, scale, w, runSums);
}
void positiveBitRange(const float* w, int64_t n, uint32_t* low, uint32_t* high) {
    HWY_DYNAMIC_DISPATCH(PositiveBitRange)(w, n, low, high);
}
void weightBuckets(const float* w, int64_t n, uint32_t low, int shift, uint16_t none, uint16_t* out) {
    HWY_DYNAMIC_DISPATCH(WeightBuckets)(w, n, low, shift, none, out);
}
int64_t findInRanges(const uint16_t* keys, int64_t n, const uint16_t* ranges, int32_t* out) {
    return HWY_DYNAMIC_DISPATCH(FindInRanges)(keys, n, ranges, out);
}

void reluSquaredMul(float* g, const float* u, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const float r = g[i] > 0 ? g[i] : 0.0f;
        g[i] = r * r * u[i];
    }
}

void xielu(float* g, int64_t n, float alphaP, float alphaN, float beta, float eps) {
    for (int64_t i = 0; i < n; ++i) {
        const float x = g[i];
        g[i] = x > 0 ? alphaP * x * x + beta * x : (std::expm1(std::min(x, eps)) - x) * alphaN + beta * x;
    }
}

void layerNorm(const float* x, const float* w, const float* b, float* y, int64_t n, float eps) {
    HWY_DYNAMIC_DISPATCH(LayerNorm)(x, w, b, y, n, eps);
}

} // namespace orvik
#endif // HWY_ONCE
