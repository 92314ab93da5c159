#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tok {

inline uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t hashBytes(std::string_view s) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (s.size() * 0x100000001B3ULL);
    const char* p = s.data();
    size_t n = s.size();
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix64(h ^ w) + 0x9E3779B97F4A7C15ULL;
        p += 8;
        n -= 8;
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = mix64(h ^ w ^ (static_cast<uint64_t>(n) << 56));
    }
    return h;
}

// Token texts by id, and ids by text, in one arena. Open addressing, no deletion.
class Vocabulary {
public:
    void reserve(size_t n) {
        entries_.reserve(n);
        size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        slots_.assign(cap, -1);
    }

    // False when the text or the id is already taken.
    bool add(std::string_view text, int32_t id) {
        if (id < 0) return false;
        if (slots_.empty() || entries_.size() * 2 >= slots_.size()) grow();
        const uint64_t h = hashBytes(text);
        size_t i = h & (slots_.size() - 1);
        while (slots_[i] >= 0) {
            if (textOf(slots_[i]) == text) return false;
            i = (i + 1) & (slots_.size() - 1);
        }
        if (static_cast<size_t>(id) >= byId_.size()) byId_.resize(static_cast<size_t>(id) + 1, -1);
        if (byId_[id] >= 0) return false;
        const auto entry = static_cast<int32_t>(entries_.size());
        entries_.push_back({static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(text.size()), id});
        arena_.append(text);
        slots_[i] = entry;
        byId_[id] = entry;
        return true;
    }

    std::optional<int32_t> find(std::string_view text) const {
        if (slots_.empty()) return std::nullopt;
        size_t i = hashBytes(text) & (slots_.size() - 1);
        while (slots_[i] >= 0) {
            if (textOf(slots_[i]) == text) return entries_[slots_[i]].id;
            i = (i + 1) & (slots_.size() - 1);
        }
        return std::nullopt;
    }

    // Null when the id is not in the vocabulary.
    const char* text(int32_t id, size_t& length) const {
        if (id < 0 || static_cast<size_t>(id) >= byId_.size() || byId_[id] < 0) return nullptr;
        const auto& e = entries_[byId_[id]];
        length = e.length;
        return arena_.data() + e.offset;
    }
    std::optional<std::string_view> text(int32_t id) const {
        size_t n = 0;
        const char* p = text(id, n);
        if (!p) return std::nullopt;
        return std::string_view(p, n);
    }

    size_t size() const { return entries_.size(); }
    // One more than the highest id.
    size_t idBound() const { return byId_.size(); }

private:
    struct Entry {
        uint32_t offset;
        uint32_t length;
        int32_t id;
    };
    std::string_view textOf(int32_t entry) const {
        const auto& e = entries_[entry];
        return std::string_view(arena_.data() + e.offset, e.length);
    }
    void grow() {
        std::vector<int32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, -1);
        for (size_t e = 0; e < entries_.size(); ++e) {
            size_t i = hashBytes(textOf(static_cast<int32_t>(e))) & (slots.size() - 1);
            while (slots[i] >= 0) i = (i + 1) & (slots.size() - 1);
            slots[i] = static_cast<int32_t>(e);
        }
        slots_.swap(slots);
    }

    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<int32_t> slots_;
    std::vector<int32_t> byId_;
};

// The merges of a BPE model: (left id, right id) -> (rank, merged id).
class MergeTable {
public:
    struct Merge {
        int32_t rank;
        int32_t id;
    };

    void reserve(size_t n) {
        size_t cap = 16;
        while (cap < n * 2) cap <<= 1;
        keys_.assign(cap, kEmpty);
        values_.assign(cap, {});
    }

    // Keeps the first (best-ranked) entry of a pair listed twice.
    void add(int32_t left, int32_t right, Merge m) {
        if (keys_.empty() || (count_ + 1) * 2 > keys_.size()) rehash(keys_.empty() ? 16 : keys_.size() * 2);
        const uint64_t key = pack(left, right);
        size_t i = mix64(key) & (keys_.size() - 1);
        while (keys_[i] != kEmpty) {
            if (keys_[i] == key) return;
            i = (i + 1) & (keys_.size() - 1);
        }
        keys_[i] = key;
        values_[i] = m;
        ++count_;
    }

    const Merge* find(int32_t left, int32_t right) const {
        if (keys_.empty()) return nullptr;
        const uint64_t key = pack(left, right);
        size_t i = mix64(key) & (keys_.size() - 1);
        while (keys_[i] != kEmpty) {
            if (keys_[i] == key) return &values_[i];
            i = (i + 1) & (keys_.size() - 1);
        }
        return nullptr;
    }

private:
    static constexpr uint64_t kEmpty = ~0ULL;
    static uint64_t pack(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    void rehash(size_t cap) {
        std::vector<uint64_t> keys(cap, kEmpty);
        std::vector<Merge> values(cap);
        for (size_t j = 0; j < keys_.size(); ++j) {
            if (keys_[j] == kEmpty) continue;
            size_t i = mix64(keys_[j]) & (cap - 1);
            while (keys[i] != kEmpty) i = (i + 1) & (cap - 1);
            keys[i] = keys_[j];
            values[i] = values_[j];
        }
        keys_.swap(keys);
        values_.swap(values);
    }

    std::vector<uint64_t> keys_;
    std::vector<Merge> values_;
    size_t count_ = 0;
};

} // namespace orvik::tok
