#include "models/kv_cache.h"

#include "kernels/attention.h"

#include <algorithm>

namespace orvik {

KVCache::KVCache(int64_t layers, int64_t kvHeads, int64_t headDim)
    : kvHeads_(kvHeads), headDim_(headDim), attention_(size_t(layers), true), pointers_(size_t(layers)) {}

KVCache::KVCache(std::vector<bool> attention, int64_t kvHeads, int64_t headDim,
                 const std::vector<size_t>& stateSizes, bool single, std::vector<int64_t> layerKVHeads,
                 std::vector<int64_t> layerHeadDims)
    : kvHeads_(kvHeads), headDim_(headDim), layerKVHeads_(std::move(layerKVHeads)),
      layerHeadDims_(std::move(layerHeadDims)), single_(single), attention_(std::move(attention)),
      pointers_(attention_.size()) {
    if (std::any_of(stateSizes.begin(), stateSizes.end(), [](size_t s) { return s > 0; }))
        recurrent_ = std::make_unique<RecurrentState>(stateSizes);
}

void KVCache::trim(int64_t length) {
    length = std::max<int64_t>(length, 0);
    if (length >= length_)
        return;
    length_ = recurrent_ ? recurrent_->restore(length) : length;
}

void KVCache::reserve(int64_t positions) {
    const size_t chunks = size_t((positions + kKVChunk - 1) / kKVChunk);
    // A chunk is a whole number of kilobytes (kvChunkElements is a multiple of 512), so every
    // chunk in a block starts on a cache line.
    auto chunkBytes = [&](size_t l) {
        return size_t(kvChunkElements(layerKVHeads_.empty() ? kvHeads_ : layerKVHeads_[l],
                                      layerHeadDims_.empty() ? headDim_ : layerHeadDims_[l])) *
               (single_ ? 4 : 2);
    };
    size_t total = 0;
    for (size_t l = 0; l < pointers_.size(); ++l)
        if (attention_[l] && pointers_[l].size() < chunks)
            total += (chunks - pointers_[l].size()) * chunkBytes(l);
    if (total == 0)
        return;
    // Blocks of this size are seldom asked for again: kept in the buffer cache once freed, they
    // would only hold memory there.
    blocks_.push_back(Buffer::allocate(total, Buffer::WhenFreed::release));
    auto* at = blocks_.back()->as<uint8_t>();
    for (size_t l = 0; l < pointers_.size(); ++l)
        while (attention_[l] && pointers_[l].size() < chunks) {
            pointers_[l].push_back(reinterpret_cast<uint16_t*>(at));
            at += chunkBytes(l);
        }
}

size_t KVCache::bytes() const {
    size_t total = 0;
    for (const auto& b : blocks_)
        total += b->capacity();
    return total + (recurrent_ ? recurrent_->bytes() : 0);
}

} // namespace orvik
