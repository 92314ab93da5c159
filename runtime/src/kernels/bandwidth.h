#pragma once

// Measures how fast this machine streams memory into the cores, the bound that decoding runs
// against: every weight is read once per generated token.

#include <cstddef>

namespace orvik {

class ThreadPool;

// The best of `repeats` timed passes reading a fresh `bytes`-long buffer on every thread of `pool`
// (or on the calling thread when it is null), in bytes per second.
double measureReadBandwidth(ThreadPool* pool, size_t bytes = size_t(1) << 30, int repeats = 5);

// Sums `bytes` floats-worth of memory at `data` with SIMD loads; the result only keeps the reads
// from being optimised away.
float streamSum(const void* data, size_t bytes);

} // namespace orvik
