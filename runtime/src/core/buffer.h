#pragma once

// Buffers and mapped files counted by the memory figures of orvik/memory.h.

#include "orvik/memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvik {

// A 64-byte aligned block of uninitialised bytes. Freed blocks go back to a process-wide cache
// and are reused by later allocations of about the same size, up to memory::cacheLimit().
class Buffer {
public:
    // What becomes of the block once freed: kept in the cache, or given back to the system at once
    // (for large blocks of sizes seldom asked for again, which would only wait there).
    enum class WhenFreed { cache, release };
    // Throws OutOfMemoryError when the testing limit would be exceeded or the system refuses.
    static std::shared_ptr<Buffer> allocate(size_t bytes, WhenFreed whenFreed = WhenFreed::cache);

    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* data() { return data_; }
    const void* data() const { return data_; }
    template <class T> T* as() { return static_cast<T*>(data_); }
    template <class T> const T* as() const { return static_cast<const T*>(data_); }
    // The bytes asked for; the block may be larger.
    size_t size() const { return size_; }
    // The bytes held, as counted in memory::activeMemory().
    size_t capacity() const { return capacity_; }

private:
    Buffer(void* data, size_t size, size_t capacity, WhenFreed whenFreed)
        : data_(data), size_(size), capacity_(capacity), whenFreed_(whenFreed) {}
    void* data_;
    size_t size_;
    size_t capacity_;
    WhenFreed whenFreed_;
};

// A whole file mapped read-only, counted in memory::activeMemory() while it lives.
class MappedFile {
public:
    // Throws std::runtime_error when the file cannot be opened or mapped, OutOfMemoryError when the
    // mapping would exceed the testing limit.
    static std::shared_ptr<MappedFile> open(const std::string& path);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::string& path() const { return path_; }

    // Whether [offset, offset + length) lies inside the file, without overflow.
    bool contains(uint64_t offset, uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // The bytes at [offset, offset + length); throws std::out_of_range when they are not all inside.
    const uint8_t* range(uint64_t offset, uint64_t length) const;

private:
    MappedFile(std::string path, const uint8_t* data, size_t size)
        : path_(std::move(path)), data_(data), size_(size) {}
    std::string path_;
    const uint8_t* data_;
    size_t size_;
};

} // namespace orvik
