#include "core/buffer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvik {

namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kPageSize = 4096;
// Blocks from this size on come straight from mmap, so freeing them returns them to the system.
constexpr size_t kMapThreshold = 256 * 1024;
constexpr size_t kHugePage = size_t(2) << 20;

struct State {
    std::atomic<size_t> active{0};
    std::atomic<size_t> peak{0};
    std::atomic<size_t> limit{0};
    std::mutex cacheMutex;
    std::multimap<size_t, void*> cache; // capacity -> block
    size_t cached = 0;
    size_t cacheLimit = size_t(512) << 20;
};

State& state() {
    static State* s = new State; // never destroyed: buffers may outlive static destruction order
    return *s;
}

// Messages name the file only: folder paths are the user's business and may contain any word.
std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

size_t roundUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

size_t capacityFor(size_t bytes) {
    bytes = std::max(bytes, kAlignment);
    return bytes >= kMapThreshold ? roundUp(bytes, kPageSize) : roundUp(bytes, kAlignment);
}

std::string describe(size_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

void notePeak(size_t now) {
    auto& s = state();
    size_t peak = s.peak.load(std::memory_order_relaxed);
    while (now > peak && !s.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Counts `bytes` as active, or throws when that would pass the testing limit.
void charge(size_t bytes) {
    auto& s = state();
    size_t now = s.active.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    size_t limit = s.limit.load(std::memory_order_relaxed);
    if (limit && now > limit) {
        s.active.fetch_sub(bytes, std::memory_order_relaxed);
        throw OutOfMemoryError("Not enough memory for " + describe(bytes) + " more (limit " +
                               describe(limit) + ")");
    }
    notePeak(now);
}

void release(size_t bytes) {
    state().active.fetch_sub(bytes, std::memory_order_relaxed);
}

void* systemAllocate(size_t capacity) {
    if (capacity >= kMapThreshold) {
        // A block of a huge page or more starts on a huge page's boundary, so that the system can
        // back all of it with huge pages, not only the whole ones that happen to fall inside: the
        // mapping asks for one huge page more and gives back what lies before and after.
        const size_t slack = capacity >= kHugePage ? kHugePage : 0;
        void* p =
            ::mmap(nullptr, capacity + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        auto* start = static_cast<uint8_t*>(p);
        if (slack > 0) {
            auto* aligned =
                reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
            if (aligned > start)
                ::munmap(start, size_t(aligned - start));
            if (aligned + capacity < start + capacity + slack)
                ::munmap(aligned + capacity, size_t(start + capacity + slack - (aligned + capacity)));
            start = aligned;
        }
        ::madvise(start, capacity, MADV_HUGEPAGE);
        return start;
    }
    return std::aligned_alloc(kAlignment, capacity);
}

void systemFree(void* p, size_t capacity) {
    if (capacity >= kMapThreshold)
        ::munmap(p, capacity);
    else
        std::free(p);
}

// Frees cached blocks, largest first, until the cache holds at most `keep` bytes.
// Called with the cache mutex held; the blocks are freed after it is released.
std::vector<std::pair<size_t, void*>> trimCacheLocked(size_t keep) {
    auto& s = state();
    std::vector<std::pair<size_t, void*>> freed;
    while (s.cached > keep && !s.cache.empty()) {
        auto it = std::prev(s.cache.end());
        s.cached -= it->first;
        freed.emplace_back(it->first, it->second);
        s.cache.erase(it);
    }
    return freed;
}

void freeAll(const std::vector<std::pair<size_t, void*>>& blocks) {
    for (auto& [capacity, p] : blocks)
        systemFree(p, capacity);
}

} // namespace

std::shared_ptr<Buffer> Buffer::allocate(size_t bytes, WhenFreed whenFreed) {
    if (bytes > (size_t(1) << 48))
        throw OutOfMemoryError("Not enough memory for a buffer of " + describe(bytes));
    auto& s = state();
    const size_t wanted = capacityFor(bytes);
    void* block = nullptr;
    size_t capacity = wanted;
    {
        // Reuse a cached block unless it is more than a quarter larger than needed.
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        auto it = s.cache.lower_bound(wanted);
        if (it != s.cache.end() && it->first <= wanted + wanted / 4) {
            capacity = it->first;
            block = it->second;
            s.cached -= capacity;
            s.cache.erase(it);
        }
    }
    try {
        charge(capacity);
    } catch (...) {
        if (block) {
            std::lock_guard<std::mutex> lock(s.cacheMutex);
            s.cache.emplace(capacity, block);
            s.cached += capacity;
        }
        throw;
    }
    if (!block) {
        block = systemAllocate(capacity);
        if (!block) {
            // Give the cache back to the system and try once more before failing.
            memory::clearCache();
            block = systemAllocate(capacity);
        }
        if (!block) {
            release(capacity);
            throw OutOfMemoryError("Not enough memory for a buffer of " + describe(bytes));
        }
    }
    return std::shared_ptr<Buffer>(new Buffer(block, bytes, capacity, whenFreed));
}

Buffer::~Buffer() {
    auto& s = state();
    release(capacity_);
    std::vector<std::pair<size_t, void*>> freed;
    {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        if (whenFreed_ == WhenFreed::cache && capacity_ <= s.cacheLimit) {
            s.cache.emplace(capacity_, data_);
            s.cached += capacity_;
            freed = trimCacheLocked(s.cacheLimit);
        } else {
            freed.emplace_back(capacity_, data_);
        }
    }
    freeAll(freed);
}

std::shared_ptr<MappedFile> MappedFile::open(const std::string& path) {
    // Without blocking: a FIFO in a weight file's place is refused below, not waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open " + fileName(path) + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot read " + fileName(path) + ": " + std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot read " + fileName(path) + ": not a regular file");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    try {
        charge(size);
    } catch (...) {
        ::close(fd);
        throw;
    }
    const uint8_t* data = nullptr;
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            release(size);
            if (err == ENOMEM)
                throw OutOfMemoryError("Not enough memory to map " + describe(size));
            throw std::runtime_error("cannot map " + fileName(path) + ": " + std::strerror(err));
        }
        // Weights read from the disk then come in huge pages where the system can, so a
        // model's scattered experts cost fewer page-table walks.
        ::madvise(p, size, MADV_HUGEPAGE);
        data = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
    return std::shared_ptr<MappedFile>(new MappedFile(path, data, size));
}

MappedFile::~MappedFile() {
    if (data_)
        ::munmap(const_cast<uint8_t*>(data_), size_);
    release(size_);
}

const uint8_t* MappedFile::range(uint64_t offset, uint64_t length) const {
    if (!contains(offset, length))
        throw std::out_of_range("range " + std::to_string(offset) + "+" + std::to_string(length) +
                                " lies outside " + fileName(path_) + " (" + std::to_string(size_) +
                                " bytes)");
    return data_ + offset;
}

namespace memory {

size_t activeMemory() {
    return state().active.load(std::memory_order_relaxed);
}
size_t peakMemory() {
    return state().peak.load(std::memory_order_relaxed);
}
void resetPeakMemory() {
    state().peak.store(activeMemory(), std::memory_order_relaxed);
}

size_t cacheMemory() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    return s.cached;
}

void setCacheLimit(size_t bytes) {
    auto& s = state();
    std::vector<std::pair<size_t, void*>> freed;
    {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        s.cacheLimit = bytes;
        freed = trimCacheLocked(bytes);
    }
    freeAll(freed);
}

size_t cacheLimit() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.cacheMutex);
    return s.cacheLimit;
}

void clearCache() {
    auto& s = state();
    std::vector<std::pair<size_t, void*>> freed;
    {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        freed = trimCacheLocked(0);
    }
    freeAll(freed);
}

void releaseCached(size_t bytes) {
    auto& s = state();
    std::vector<std::pair<size_t, void*>> freed;
    {
        std::lock_guard<std::mutex> lock(s.cacheMutex);
        for (auto it = s.cache.lower_bound(bytes); it != s.cache.end(); it = s.cache.erase(it)) {
            s.cached -= it->first;
            freed.emplace_back(it->first, it->second);
        }
    }
    freeAll(freed);
}

size_t availableMemory() {
    size_t available = 0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                available = static_cast<size_t>(kib) * 1024;
                break;
            }
        }
        std::fclose(f);
    } else {
        available =
            static_cast<size_t>(::sysconf(_SC_AVPHYS_PAGES)) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    }
    available += cacheMemory();
    size_t limit = state().limit.load(std::memory_order_relaxed);
    if (limit) {
        size_t active = activeMemory();
        available = std::min(available, active >= limit ? 0 : limit - active);
    }
    return available;
}

void setMemoryLimitForTesting(size_t bytes) {
    state().limit.store(bytes, std::memory_order_relaxed);
}

} // namespace memory
} // namespace orvik
