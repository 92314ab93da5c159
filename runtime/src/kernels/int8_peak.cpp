// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/int8_peak.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>
// clang-format on

#include "kernels/int8_peak.h"

#include "core/thread_pool.h"
#include "kernels/quantized_int8-inl.h"

#include <algorithm>
#include <chrono>
#include <ctime>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// More chains than the instruction's latency times its throughput on any core we know, so the
// loop runs at the throughput.
constexpr int kPeakChains = 16;

#if ORVIK_INT8_KERNELS
ORVIK_INT8_BEGIN

// Makes the compiler take v as changed, at no cost, so it cannot move the products out of the loop.
template <class V> HWY_INLINE void Opaque(V& v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    asm volatile("" : "+v"(v.raw));
#else
    asm volatile("" : : "r"(&v) : "memory");
#endif
}

int64_t Int8PeakChains(int64_t rounds) {
    const DQ d;
    const hn::RebindToSigned<DQ> di;
    const hn::Repartition<uint8_t, DQ> du8;
    const hn::Repartition<int8_t, DQ> di8;
    // 4-bit weights, as the kernels' products take them.
    auto w = hn::BitCast(du8, hn::Set(di, 0x0B07050F));
    auto x = hn::BitCast(di8, hn::Set(di, int32_t(0x7F81407Fu)));
    hn::Vec<decltype(di)> acc[kPeakChains];
    for (int i = 0; i < kPeakChains; ++i)
        acc[i] = hn::Set(di, i);
    for (int64_t r = 0; r < rounds; ++r) {
        Opaque(w);
        Opaque(x);
        HWY_UNROLL(16)
        for (int i = 0; i < kPeakChains; ++i)
            acc[i] = Dot4<4>(acc[i], w, x);
    }
    for (int i = 1; i < kPeakChains; ++i)
        acc[0] = hn::Add(acc[0], acc[i]);
    (void)d;
    return hn::GetLane(hn::SumOfLanes(di, acc[0]));
}

ORVIK_INT8_END
#else
int64_t Int8PeakChains(int64_t rounds) {
    return rounds;
}
#endif

int64_t Int8PeakMacsPerRound() {
#if ORVIK_INT8_KERNELS
    return kPeakChains * 4 * int64_t(hn::Lanes(hn::RebindToSigned<DQ>()));
#else
    return 0;
#endif
}

const char* Int8PeakInstruction() {
#if HWY_TARGET == HWY_AVX3_DL
    return "vpdpbusd zmm";
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    return "pmaddubsw+pmaddwd zmm";
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    return "pmaddubsw+pmaddwd ymm";
#elif HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
    return "pmaddubsw+pmaddwd xmm";
#elif ORVIK_INT8_KERNELS
    return "16-bit multiplies";
#else
    return "none";
#endif
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(Int8PeakChains);
HWY_EXPORT(Int8PeakMacsPerRound);
HWY_EXPORT(Int8PeakInstruction);

const char* int8PeakInstruction() {
    return HWY_DYNAMIC_DISPATCH(Int8PeakInstruction)();
}

double measureInt8Peak(ThreadPool* pool, int repeats) {
    using Clock = std::chrono::steady_clock;
    const int64_t perRound = HWY_DYNAMIC_DISPATCH(Int8PeakMacsPerRound)();
    if (perRound == 0)
        return 0;
    auto seconds = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    // Called through the dispatch table, the chains cannot be dropped though their sums go unused.
    // Rounds for about 20 ms a thread.
    int64_t rounds = 1 << 12;
    for (;;) {
        const auto start = Clock::now();
        HWY_DYNAMIC_DISPATCH(Int8PeakChains)(rounds);
        const double t = seconds(start);
        if (t > 0.002) {
            rounds = std::max<int64_t>(1, int64_t(double(rounds) * 0.02 / t));
            break;
        }
        rounds *= 4;
    }
    const int threads = pool ? pool->size() : 1;
    auto cpuTime = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    double best = 0;
    for (int r = 0; r < std::max(1, repeats); ++r) {
        const auto start = Clock::now();
        const double cpuStart = cpuTime();
        auto run = [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                HWY_DYNAMIC_DISPATCH(Int8PeakChains)(rounds);
        };
        if (pool)
            pool->parallelFor(threads, run, 1);
        else
            run(0, 1);
        const double time = pool ? seconds(start) : cpuTime() - cpuStart;
        best = std::max(best, double(perRound) * double(rounds) * threads / time);
    }
    return best;
}

} // namespace orvik
#endif // HWY_ONCE
