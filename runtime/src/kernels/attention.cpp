// Attention in tiles: a tile of query rows (the tokens of a query block times the query heads of one
// key/value head) against one block of keys at a time, with the softmax kept running across blocks.
// Every key and value is then read once per tile rather than once per query row.

// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/attention.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>
// clang-format on

#include "kernels/attention.h"

#include "core/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef ORVIK_KERNELS_ATTENTION_JOBS
#define ORVIK_KERNELS_ATTENTION_JOBS
namespace orvik::detail {

// One call's work: tiles x kvHeads x splits jobs, the largest tiles first.
struct AttentionJobs {
    AttentionParams p;
    const float* q;
    int64_t n, start;
    const uint16_t* const* chunks;
    float* out;
    int64_t tile; // tokens per query tile
    int64_t tiles;
    int64_t splits;  // key ranges per tile and head, merged afterwards
    float* partials; // splits > 1: per job and row, max, sum and headDim unscaled outputs
    int64_t rowsMax; // rows of a full tile
    // splits > 1: per tile and head, the splits still running; the last to finish merges them.
    std::atomic<int64_t>* pending;
    const NewKeysValues* store; // or null
};

inline int64_t firstKey(const AttentionParams& p, int64_t pos) {
    return p.window > 0 ? std::max<int64_t>(0, pos - p.window + 1) : 0;
}

} // namespace orvik::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DH = hn::Rebind<hwy::float16_t, DF>;
using D1 = hn::CappedTag<float, 1>;
using DH1 = hn::Rebind<hwy::float16_t, D1>;
using VF = hn::Vec<DF>;

constexpr int64_t B = kKeyBlock;
constexpr int64_t C = kKVChunk;
// Vectors per row when four rows of outputs are summed at once: x86 below AVX-512 has 16
// registers.
constexpr int kWideRows = HWY_ARCH_X86 && HWY_TARGET > HWY_AVX3 ? 2 : 4;

// Cached elements as floats: halves, or floats as they are.
HWY_INLINE VF LoadElements(const hwy::float16_t* p) {
    return hn::PromoteTo(DF(), hn::LoadU(DH(), p));
}
HWY_INLINE VF LoadElements(const float* p) {
    return hn::LoadU(DF(), p);
}
HWY_INLINE float ElementToFloat(const hwy::float16_t* p) {
    return hn::GetLane(hn::PromoteTo(D1(), hn::LoadU(DH1(), p)));
}
HWY_INLINE float ElementToFloat(const float* p) {
    return *p;
}

// S[r][0, B) = scale * q_r . k_j over one block of transposed keys, for R rows.
// `next`, when set, is the following block's keys, asked for a line per component on the way.
template <int R, class T>
HWY_INLINE void ScoreRows(const float* const* q, const T* keys, int64_t hd, float scale, float* S,
                          const T* next) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const VF vScale = hn::Set(df, scale);
    for (int64_t c = 0; c < B; c += 2 * N) {
        VF a[R], b[R];
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r)
            a[r] = b[r] = hn::Zero(df);
        for (int64_t d = 0; d < hd; ++d) {
            if (next && c == 0)
                hwy::Prefetch(next + d * B);
            const VF k0 = LoadElements(keys + d * B + c), k1 = LoadElements(keys + d * B + c + N);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                const VF qd = hn::Set(df, q[r][d]);
                a[r] = hn::MulAdd(qd, k0, a[r]);
                b[r] = hn::MulAdd(qd, k1, b[r]);
            }
        }
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r) {
            hn::StoreU(hn::Mul(a[r], vScale), df, S + r * B + c);
            hn::StoreU(hn::Mul(b[r], vScale), df, S + r * B + c + N);
        }
    }
}

// S[n] = cap * tanh(S / cap); n a multiple of the lanes.
HWY_INLINE void SoftCap(float* S, int64_t n, float cap) {
    const DF df;
    const VF vCap = hn::Set(df, cap), vInv = hn::Set(df, 1.0f / cap);
    for (int64_t i = 0; i < n; i += int64_t(hn::Lanes(df)))
        hn::StoreU(hn::Mul(vCap, hn::Tanh(df, hn::Mul(hn::LoadU(df, S + i), vInv))), df, S + i);
}

// O[r] += sum_j P[r][j] v_j for j in [j0, j1), for R rows, V vectors of each row at a time: each
// value is converted once for all R rows, and the R x V sums stay in registers.
// `next`, when set, is the following block's values, asked for row by row on the way.
template <int R, int V, class T>
HWY_INLINE void AccumulateRows(const float* P, const T* values, int64_t j0, int64_t j1, int64_t hd, float* O,
                               const T* next) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    int64_t d = 0;
    for (; d + V * N <= hd; d += V * N) {
        VF o[R][V];
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r) {
            HWY_UNROLL(4)
            for (int i = 0; i < V; ++i)
                o[r][i] = hn::LoadU(df, O + r * hd + d + i * N);
        }
        for (int64_t j = j0; j < j1; ++j) {
            if (next && d == 0)
                for (int64_t e = 0; e < hd; e += 32)
                    hwy::Prefetch(next + (j - j0) * hd + e);
            const T* v = values + j * hd + d;
            VF vs[V];
            HWY_UNROLL(4)
            for (int i = 0; i < V; ++i)
                vs[i] = LoadElements(v + i * N);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r) {
                const VF w = hn::Set(df, P[r * B + j]);
                HWY_UNROLL(4)
                for (int i = 0; i < V; ++i)
                    o[r][i] = hn::MulAdd(w, vs[i], o[r][i]);
            }
        }
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r) {
            HWY_UNROLL(4)
            for (int i = 0; i < V; ++i)
                hn::StoreU(o[r][i], df, O + r * hd + d + i * N);
        }
    }
    for (; d + N <= hd; d += N) {
        VF o[R];
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r)
            o[r] = hn::LoadU(df, O + r * hd + d);
        for (int64_t j = j0; j < j1; ++j) {
            const VF v = LoadElements(values + j * hd + d);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r)
                o[r] = hn::MulAdd(hn::Set(df, P[r * B + j]), v, o[r]);
        }
        HWY_UNROLL(4)
        for (int r = 0; r < R; ++r)
            hn::StoreU(o[r], df, O + r * hd + d);
    }
    for (; d < hd; ++d)
        for (int64_t j = j0; j < j1; ++j) {
            const float v = ElementToFloat(values + j * hd + d);
            HWY_UNROLL(4)
            for (int r = 0; r < R; ++r)
                O[r * hd + d] += P[r * B + j] * v;
        }
}

void Scale(float* x, int64_t n, float s) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    const VF vs = hn::Set(df, s);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Mul(hn::LoadU(df, x + i), vs), df, x + i);
    for (; i < n; ++i)
        x[i] *= s;
}

// Folds one block's scores of a row into its running max m and sum l, rescaling its output, and
// turns the scores into weights.
void SoftmaxStep(float* S, float& m, float& l, float* O, int64_t hd) {
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    VF best = hn::Set(df, -INFINITY);
    for (int64_t j = 0; j < B; j += N)
        best = hn::Max(best, hn::LoadU(df, S + j));
    const float blockMax = hn::GetLane(hn::MaxOfLanes(df, best));
    if (blockMax == -INFINITY) {
        std::fill(S, S + B, 0.0f);
        return;
    }
    const float mNew = std::max(m, blockMax);
    const VF shift = hn::Set(df, mNew);
    VF sum = hn::Zero(df);
    for (int64_t j = 0; j < B; j += N) {
        const VF e = hn::Exp(df, hn::Sub(hn::LoadU(df, S + j), shift));
        hn::StoreU(e, df, S + j);
        sum = hn::Add(sum, e);
    }
    // Most blocks leave the maximum where it was: no exponential for them.
    const float alpha = mNew > m ? std::exp(m - mNew) : 1.0f;
    if (alpha != 1.0f)
        Scale(O, hd, alpha);
    l = l * alpha + hn::GetLane(hn::SumOfLanes(df, sum));
    m = mNew;
}

// Half-precision copies of n floats; out of range magnitudes saturate.
void ToHalves(const float* x, int64_t n, hwy::float16_t* out) {
    const DF df;
    const DH dh;
    const int64_t N = int64_t(hn::Lanes(df));
    const VF hi = hn::Set(df, 65504.0f), lo = hn::Set(df, -65504.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::DemoteTo(dh, hn::Min(hn::Max(hn::LoadU(df, x + i), lo), hi)), dh, out + i);
    const D1 d1;
    const DH1 dh1;
    for (; i < n; ++i)
        hn::StoreU(hn::DemoteTo(dh1, hn::Set(d1, std::clamp(x[i], -65504.0f, 65504.0f))), dh1, out + i);
}

// Key and value of head h at position pos.
void StoreHead(int64_t kvHeads, int64_t hd, uint16_t* const* chunks, int64_t pos, int64_t h, const float* key,
               const float* value, bool single) {
    const int64_t i = pos % C;
    const int64_t keyAt = (h * C + i / B * B) * hd + i % B, valueAt = ((kvHeads + h) * C + i) * hd;
    if (single) {
        auto* chunk = reinterpret_cast<float*>(chunks[pos / C]);
        for (int64_t d = 0; d < hd; ++d)
            chunk[keyAt + d * B] = key[d];
        std::copy(value, value + hd, chunk + valueAt);
        return;
    }
    thread_local std::vector<hwy::float16_t> row;
    row.resize(size_t(hd));
    auto* chunk = reinterpret_cast<hwy::float16_t*>(chunks[pos / C]);
    ToHalves(key, hd, row.data());
    for (int64_t d = 0; d < hd; ++d)
        chunk[keyAt + d * B] = row[size_t(d)];
    ToHalves(value, hd, chunk + valueAt);
}

struct Scratch {
    std::vector<float> S, m, l, O;
    std::vector<const float*> q;
};

// Each row of one tile and head from its splits' partial results, weighed by their maxima.
void MergeSplits(const detail::AttentionJobs& w, int64_t group, int64_t tileIndex, int64_t kvHead) {
    const AttentionParams& p = w.p;
    const int64_t hd = p.headDim, G = p.heads / p.kvHeads, qDim = p.heads * hd;
    const int64_t t0 = tileIndex * w.tile, rows = (std::min(w.n, t0 + w.tile) - t0) * G;
    const DF df;
    const int64_t N = int64_t(hn::Lanes(df));
    for (int64_t r = 0; r < rows; ++r) {
        auto part = [&](int64_t split) {
            return w.partials + ((group * w.splits + split) * w.rowsMax + r) * (hd + 2);
        };
        float m = -INFINITY;
        for (int64_t split = 0; split < w.splits; ++split)
            m = std::max(m, part(split)[0]);
        float* o = w.out + (t0 + r / G) * qDim + (kvHead * G + r % G) * hd;
        std::fill(o, o + hd, 0.0f);
        float l = 0;
        for (int64_t split = 0; split < w.splits; ++split) {
            const float* ps = part(split);
            const float weight = ps[0] == -INFINITY ? 0.0f : std::exp(ps[0] - m);
            l += ps[1] * weight;
            const VF vw = hn::Set(df, weight);
            int64_t d = 0;
            for (; d + N <= hd; d += N)
                hn::StoreU(hn::MulAdd(hn::LoadU(df, ps + 2 + d), vw, hn::LoadU(df, o + d)), df, o + d);
            for (; d < hd; ++d)
                o[d] += ps[2 + d] * weight;
        }
        if (p.sinks)
            l += std::exp(p.sinks[kvHead * G + r % G] - m);
        Scale(o, hd, 1.0f / l);
    }
}

template <class T> void RunJob(const detail::AttentionJobs& w, int64_t job) {
    const AttentionParams& p = w.p;
    const int64_t hd = p.headDim, G = p.heads / p.kvHeads, qDim = p.heads * hd;
    const int64_t perTile = p.kvHeads * w.splits;
    const int64_t tileIndex = w.tiles - 1 - job / perTile;
    const int64_t kvHead = job % perTile / w.splits, split = job % w.splits;
    const int64_t t0 = tileIndex * w.tile, t1 = std::min(w.n, t0 + w.tile);
    const int64_t rows = (t1 - t0) * G;

    thread_local Scratch s;
    s.S.resize(size_t(rows * B));
    s.m.assign(size_t(rows), -INFINITY);
    s.l.assign(size_t(rows), 0.0f);
    s.O.assign(size_t(rows * hd), 0.0f);
    s.q.resize(size_t(rows));
    for (int64_t r = 0; r < rows; ++r)
        s.q[size_t(r)] = w.q + (t0 + r / G) * qDim + (kvHead * G + r % G) * hd;

    // Rows are token-major, so the first row has the smallest positions and the last the largest.
    // Bidirectionally every row reads through the last new token.
    const int64_t end = w.start + w.n;
    const int64_t lo = detail::firstKey(p, w.start + t0), hi = p.bidirectional ? end - 1 : w.start + t1 - 1;
    const int64_t loLast = detail::firstKey(p, w.start + t1 - 1),
                  hiFirst = p.bidirectional ? end - 1 : w.start + t0;
    const int64_t b0 = lo / B, blocks = hi / B + 1 - b0;
    const int64_t from = b0 + blocks * split / w.splits, to = b0 + blocks * (split + 1) / w.splits;
    const auto* chunks = reinterpret_cast<const T* const*>(w.chunks);
    if (w.store && split == w.splits - 1) // the split holding the new position
        StoreHead(p.kvHeads, hd, w.store->chunks, w.start, kvHead, w.store->keys + kvHead * hd,
                  w.store->values + kvHead * hd, p.single);

    for (int64_t b = from; b < to; ++b) {
        const int64_t at = b * B;
        const T* chunk = chunks[at / C];
        const T* keys = chunk + (kvHead * C + at % C) * hd;
        const T* values = chunk + ((p.kvHeads + kvHead) * C + at % C) * hd;
        // The next block's lines are asked for while this one is worked on.
        const T *nextKeys = nullptr, *nextValues = nullptr;
        if (b + 1 < to) {
            const T* nextChunk = chunks[(at + B) / C];
            nextKeys = nextChunk + (kvHead * C + (at + B) % C) * hd;
            nextValues = nextChunk + ((p.kvHeads + kvHead) * C + (at + B) % C) * hd;
        }
        int64_t r = 0;
        for (; r + 4 <= rows; r += 4)
            ScoreRows<4>(s.q.data() + r, keys, hd, p.scale, s.S.data() + r * B, r == 0 ? nextKeys : nullptr);
        const T* tailNext = r == 0 ? nextKeys : nullptr;
        switch (rows - r) {
        case 3:
            ScoreRows<3>(s.q.data() + r, keys, hd, p.scale, s.S.data() + r * B, tailNext);
            break;
        case 2:
            ScoreRows<2>(s.q.data() + r, keys, hd, p.scale, s.S.data() + r * B, tailNext);
            break;
        case 1:
            ScoreRows<1>(s.q.data() + r, keys, hd, p.scale, s.S.data() + r * B, tailNext);
            break;
        default:
            break;
        }
        if (p.softcap > 0)
            SoftCap(s.S.data(), rows * B, p.softcap);
        // Positions outside a row's range, including those not stored yet, get no weight.
        const bool whole = at >= loLast && at + B - 1 <= hiFirst;
        for (r = 0; r < rows; ++r) {
            float* S = s.S.data() + r * B;
            if (!whole) {
                const int64_t pos = w.start + t0 + r / G;
                const int64_t j0 = std::clamp<int64_t>(detail::firstKey(p, pos) - at, 0, B);
                const int64_t j1 = std::clamp<int64_t>((p.bidirectional ? end : pos + 1) - at, 0, B);
                std::fill(S, S + j0, -INFINITY);
                std::fill(S + j1, S + B, -INFINITY);
            }
            SoftmaxStep(S, s.m[size_t(r)], s.l[size_t(r)], s.O.data() + r * hd, hd);
        }
        const int64_t j0 = std::max<int64_t>(0, lo - at), j1 = std::min<int64_t>(B, hi + 1 - at);
        // Four rows at a time where there are four (a group of four query heads decoding, or a
        // prompt's tile); with 16 vector registers, two vectors of each.
        for (r = 0; r + 4 <= rows; r += 4)
            AccumulateRows<4, kWideRows>(s.S.data() + r * B, values, j0, j1, hd, s.O.data() + r * hd,
                                         r == 0 ? nextValues : nullptr);
        for (; r + 2 <= rows; r += 2)
            AccumulateRows<2, 4>(s.S.data() + r * B, values, j0, j1, hd, s.O.data() + r * hd,
                                 r == 0 ? nextValues : nullptr);
        if (r < rows)
            AccumulateRows<1, 4>(s.S.data() + r * B, values, j0, j1, hd, s.O.data() + r * hd,
                                 r == 0 ? nextValues : nullptr);
    }

    for (int64_t r = 0; r < rows; ++r) {
        const float* O = s.O.data() + r * hd;
        if (w.splits == 1) {
            float* out = w.out + (t0 + r / G) * qDim + (kvHead * G + r % G) * hd;
            const float sink = p.sinks ? std::exp(p.sinks[kvHead * G + r % G] - s.m[size_t(r)]) : 0.0f;
            const float inv = 1.0f / (s.l[size_t(r)] + sink);
            for (int64_t d = 0; d < hd; ++d)
                out[d] = O[d] * inv;
        } else {
            float* part = w.partials + (job * w.rowsMax + r) * (hd + 2);
            part[0] = s.m[size_t(r)];
            part[1] = s.l[size_t(r)];
            std::copy(O, O + hd, part + 2);
        }
    }
    // The last split of a tile and head to finish merges them all, so no merge waits for the
    // whole call on the calling thread.
    const int64_t group = job / w.splits;
    if (w.splits > 1 && w.pending[group].fetch_sub(1, std::memory_order_acq_rel) == 1)
        MergeSplits(w, group, tileIndex, kvHead);
}

void RunJobs(const detail::AttentionJobs& w, int64_t begin, int64_t end) {
    for (int64_t job = begin; job < end; ++job)
        if (w.p.single)
            RunJob<float>(w, job);
        else
            RunJob<hwy::float16_t>(w, job);
}

void StoreKeysValues(int64_t kvHeads, int64_t hd, uint16_t* const* chunks, int64_t at, int64_t n,
                     const float* keys, const float* values, bool single) {
    for (int64_t t = 0; t < n; ++t)
        for (int64_t h = 0; h < kvHeads; ++h)
            StoreHead(kvHeads, hd, chunks, at + t, h, keys + (t * kvHeads + h) * hd,
                      values + (t * kvHeads + h) * hd, single);
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(RunJobs);
HWY_EXPORT(StoreKeysValues);

void storeKeysValues(int64_t kvHeads, int64_t headDim, uint16_t* const* chunks, int64_t at, int64_t n,
                     const float* keys, const float* values, bool single) {
    HWY_DYNAMIC_DISPATCH(StoreKeysValues)(kvHeads, headDim, chunks, at, n, keys, values, single);
}

void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start,
               const uint16_t* const* chunks, float* out, ThreadPool* pool, const NewKeysValues* store) {
    if (n <= 0)
        return;
    if (store && (n != 1 || p.bidirectional))
        throw std::invalid_argument("attention stores the keys and values of one causal token only");
    const int64_t G = p.heads / p.kvHeads, hd = p.headDim;
    detail::AttentionJobs w{p, q, n, start, chunks, out, n == 1 ? 1 : 16, 0, 1, nullptr, 0, nullptr, store};
    w.tiles = (n + w.tile - 1) / w.tile;
    w.rowsMax = w.tile * G;
    // One tile over many keys (decoding): split the keys too, four blocks or more each. The split
    // follows from the shapes alone, never from the thread count, so that neither are the results.
    const int64_t keyBlocks = (start + n - 1) / kKeyBlock + 1 - detail::firstKey(p, start) / kKeyBlock;
    const int64_t base = w.tiles * p.kvHeads;
    if (w.tiles == 1)
        w.splits = std::clamp<int64_t>(keyBlocks / 4, 1, 64);
    const int64_t jobs = base * w.splits;

    thread_local std::vector<float> partials;
    thread_local std::unique_ptr<std::atomic<int64_t>[]> pending;
    thread_local int64_t pendingSize = 0;
    if (w.splits > 1) {
        partials.resize(size_t(jobs * w.rowsMax * (hd + 2)));
        w.partials = partials.data();
        if (pendingSize < base) {
            pending = std::make_unique<std::atomic<int64_t>[]>(size_t(base));
            pendingSize = base;
        }
        for (int64_t i = 0; i < base; ++i)
            pending[size_t(i)].store(w.splits, std::memory_order_relaxed);
        w.pending = pending.get();
    }
    // Jobs too small to be worth a hand-over run on the calling thread.
    const int64_t work = w.rowsMax * keyBlocks * kKeyBlock * hd / w.splits;
    auto run = [&](int64_t b, int64_t e) {
        HWY_DYNAMIC_DISPATCH(RunJobs)(w, b, e);
    };
    if (pool)
        pool->parallelFor(jobs, run, std::max<int64_t>(1, 65536 / std::max<int64_t>(work, 1)));
    else
        run(0, jobs);
}

} // namespace orvik
#endif // HWY_ONCE
