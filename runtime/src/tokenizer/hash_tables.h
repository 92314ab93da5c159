/*
 * Two lookup tables for tokenizers: one maps texts to ids and back, the other maps a pair of ids
 * to its merge. Both probe linearly through a power-of-two array, so a mask cuts the hash to a
 * slot and the search wraps at the end. Growing before an insertion keeps at least three eighths
 * of the slots empty, which is what ends each probe. Reserve first, then add, then look up:
 * reserve wipes the slots, and adding can move the memory that lookup results point into.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tok {

// Every step can be undone, so distinct inputs give distinct outputs; two keys collide only once
// the mask cuts the result to a slot.
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Mixing in the length helps keep a text apart from the same text with zero bytes after it, though
// both load the same padded word.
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

// Token texts by id, and ids by text, in one arena. Open addressing, no deletion; a slot holds
// the text's place so that a lookup touches only the slot and the text.
class Vocabulary {
public:
    // For n = 1000 the loop stops at 2048 slots: 1024 * 5 is below 8000, 2048 * 5 is not.
    void reserve(size_t n, size_t textBytes = 0) {
        size_t cap = 16;
        while (cap * 5 < n * 8)
            cap <<= 1; // load factor at most 0.625
        slots_.assign(cap, Slot{});
        byId_.reserve(n);
        arena_.reserve(textBytes ? textBytes : n * 8);
    }

    // False when the text or the id is already taken.
    bool add(std::string_view text, int32_t id) {
        if (id < 0)
            return false;
        // With 16 slots the eleventh text makes 88 > 80 and doubles the table. Doing this before
        // probing keeps the slot index found below valid, and an empty table gets its first slots
        // here.
        if ((count_ + 1) * 8 > slots_.size() * 5)
            grow();
        const uint64_t h = hashBytes(text);
        // The low bits pick the slot and the high half is kept as a tag, so neighbours in a probe
        // are mostly told apart without reading their texts.
        const auto tag = static_cast<uint32_t>(h >> 32);
        size_t i = h & (slots_.size() - 1);
        while (slots_[i].id >= 0) {
            if (slots_[i].tag == tag && textAt(slots_[i].offset, slots_[i].length) == text)
                return false;
            i = (i + 1) & (slots_.size() - 1);
        }
        // Ids may arrive in any order; skipped ones are marked kNone until their text comes.
        if (static_cast<size_t>(id) >= byId_.size())
            byId_.resize(static_cast<size_t>(id) + 1, Place{0, kNone});
        // Tested before the text is stored, so a refused id leaves no half-made entry.
        if (byId_[id].length != kNone)
            return false;
        const Place place{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(text.size())};
        arena_.append(text);
        slots_[i] = {place.offset, place.length, id, tag};
        byId_[id] = place;
        ++count_;
        return true;
    }

    std::optional<int32_t> find(std::string_view text) const {
        if (slots_.empty())
            return std::nullopt;
        const uint64_t h = hashBytes(text);
        const auto tag = static_cast<uint32_t>(h >> 32);
        size_t i = h & (slots_.size() - 1);
        while (slots_[i].id >= 0) {
            const Slot& s = slots_[i];
            if (s.tag == tag && s.length == text.size() && textAt(s.offset, s.length) == text)
                return s.id;
            i = (i + 1) & (slots_.size() - 1);
        }
        return std::nullopt;
    }

    std::optional<std::string_view> text(int32_t id) const {
        if (id < 0 || static_cast<size_t>(id) >= byId_.size() || byId_[id].length == kNone)
            return std::nullopt;
        return textAt(byId_[id].offset, byId_[id].length);
    }

    size_t size() const { return count_; }
    // One more than the highest id.
    size_t idBound() const { return byId_.size(); }

private:
    // A length of its own for unused ids, because 0 is the length of a valid empty text.
    static constexpr uint32_t kNone = ~0u;
    struct Slot {
        uint32_t offset = 0;
        uint32_t length = 0;
        int32_t id = -1; // -1: empty
        uint32_t tag = 0;
    };
    struct Place {
        uint32_t offset;
        uint32_t length;
    };
    std::string_view textAt(uint32_t offset, uint32_t length) const {
        return std::string_view(arena_.data() + offset, length);
    }
    void grow() {
        std::vector<Slot> slots(slots_.empty() ? 16 : slots_.size() * 2);
        for (const Slot& s : slots_) {
            if (s.id < 0)
                continue;
            // Hashed again because a slot keeps only the upper half of the hash. The texts are
            // already distinct, so the first empty slot will do.
            size_t i = hashBytes(textAt(s.offset, s.length)) & (slots.size() - 1);
            while (slots[i].id >= 0)
                i = (i + 1) & (slots.size() - 1);
            slots[i] = s;
        }
        slots_.swap(slots);
    }

    std::string arena_;
    std::vector<Slot> slots_;
    std::vector<Place> byId_;
    size_t count_ = 0;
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
        while (cap * 5 < n * 8)
            cap <<= 1;
        keys_.assign(cap, kEmpty);
        values_.assign(cap, {});
    }

    // Keeps the first (best-ranked) entry of a pair listed twice.
    void add(int32_t left, int32_t right, Merge m) {
        if (keys_.empty() || (count_ + 1) * 8 > keys_.size() * 5)
            rehash(keys_.empty() ? 16 : keys_.size() * 2);
        const uint64_t key = pack(left, right);
        size_t i = mix64(key) & (keys_.size() - 1);
        while (keys_[i] != kEmpty) {
            if (keys_[i] == key)
                return;
            i = (i + 1) & (keys_.size() - 1);
        }
        keys_[i] = key;
        values_[i] = m;
        ++count_;
    }

    const Merge* find(int32_t left, int32_t right) const {
        if (keys_.empty())
            return nullptr;
        const uint64_t key = pack(left, right);
        size_t i = mix64(key) & (keys_.size() - 1);
        while (keys_[i] != kEmpty) {
            if (keys_[i] == key)
                return &values_[i];
            i = (i + 1) & (keys_.size() - 1);
        }
        return nullptr;
    }

private:
    // Equals pack(-1, -1), so that pair must not be added; ids from a Vocabulary are never
    // negative.
    static constexpr uint64_t kEmpty = ~0ULL;
    // Going through uint32_t stops a negative id from spreading its sign over the other half;
    // pack(1, 2) is 0x0000000100000002.
    static uint64_t pack(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    void rehash(size_t cap) {
        std::vector<uint64_t> keys(cap, kEmpty);
        std::vector<Merge> values(cap);
        for (size_t j = 0; j < keys_.size(); ++j) {
            if (keys_[j] == kEmpty)
                continue;
            size_t i = mix64(keys_[j]) & (cap - 1);
            while (keys[i] != kEmpty)
                i = (i + 1) & (cap - 1);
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
