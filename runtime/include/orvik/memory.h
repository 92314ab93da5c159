#pragma once

// The runtime's memory figures. Every buffer the runtime allocates (weights it maps, KV caches,
// activations) goes through one allocator that keeps these process-wide counters.

#include <cstddef>
#include <orvik/errors.h>

namespace orvik {

namespace memory {

// Bytes held by live buffers and mapped files.
size_t activeMemory();
// The high-water mark of activeMemory() since the start or the last reset.
size_t peakMemory();
void resetPeakMemory();

// Bytes of freed buffers kept for reuse.
size_t cacheMemory();
// The most freed bytes kept for reuse; lowering it releases the excess at once.
void setCacheLimit(size_t bytes);
size_t cacheLimit();
// Returns every kept buffer to the system.
void clearCache();
// Returns the kept buffers of `bytes` or more to the system, keeping the smaller ones.
void releaseCached(size_t bytes);

// Bytes that can still be allocated before the limit: the system's available memory plus the
// cache, bounded by the testing limit when one is set.
size_t availableMemory();

// A hard limit on activeMemory() for tests; 0 removes it.
void setMemoryLimitForTesting(size_t bytes);

} // namespace memory
} // namespace orvik
