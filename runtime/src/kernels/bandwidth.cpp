// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/bandwidth.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
// clang-format on

#include "kernels/bandwidth.h"

#include "core/buffer.h"
#include "core/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace orvik {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Reads the bytes as four streams, one per quarter, each asking for its lines a kilobyte ahead:
// one stream per core leaves most of its outstanding misses unused, and on a server that read
// about half of what two threads can (10.9 against 19.7 GB/s), less than decoding itself reads.
float StreamSumImpl(const void* data, size_t bytes) {
    const hn::ScalableTag<float> df;
    const size_t N = hn::Lanes(df);
    const float* p = static_cast<const float*>(data);
    const size_t n = bytes / sizeof(float), quarter = n / 4 / (4 * N) * (4 * N);
    constexpr size_t kAhead = 1024 / sizeof(float);
    auto a = hn::Zero(df), b = hn::Zero(df), c = hn::Zero(df), d = hn::Zero(df);
    const float* q[4] = {p, p + quarter, p + 2 * quarter, p + 3 * quarter};
    for (size_t i = 0; i < quarter; i += 4 * N) {
        for (const float* s : q)
            for (size_t line = 0; line < 4 * N; line += 64 / sizeof(float))
                hwy::Prefetch(s + i + kAhead + line);
        for (const float* s : q) {
            a = hn::Add(a, hn::LoadU(df, s + i));
            b = hn::Add(b, hn::LoadU(df, s + i + N));
            c = hn::Add(c, hn::LoadU(df, s + i + 2 * N));
            d = hn::Add(d, hn::LoadU(df, s + i + 3 * N));
        }
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(hn::Add(a, b), hn::Add(c, d))));
    for (size_t i = 4 * quarter; i < n; ++i)
        sum += p[i];
    return sum;
}

} // namespace HWY_NAMESPACE
} // namespace orvik
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvik {

HWY_EXPORT(StreamSumImpl);

float streamSum(const void* data, size_t bytes) {
    return HWY_DYNAMIC_DISPATCH(StreamSumImpl)(data, bytes);
}

double measureReadBandwidth(ThreadPool* pool, size_t bytes, int repeats) {
    auto buffer = Buffer::allocate(bytes, Buffer::WhenFreed::release); // not kept for reuse
    // Touch every page first so the timing sees memory, not page faults.
    std::memset(buffer->data(), 1, bytes);
    const int tasks = pool ? pool->size() : 1;
    const size_t slice = bytes / size_t(tasks) / 64 * 64;
    volatile float sink = 0;
    double best = 0;
    for (int r = 0; r < std::max(1, repeats); ++r) {
        auto start = std::chrono::steady_clock::now();
        auto run = [&](int64_t b, int64_t e) {
            float s = 0;
            for (int64_t t = b; t < e; ++t)
                s += streamSum(buffer->as<uint8_t>() + size_t(t) * slice, slice);
            sink = sink + s;
        };
        if (pool)
            pool->parallelFor(tasks, run, 1);
        else
            run(0, 1);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(slice) * tasks / seconds);
    }
    return best;
}

} // namespace orvik
#endif // HWY_ONCE
