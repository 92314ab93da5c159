#pragma once

#include "core/buffer.h"
#include "models/recurrent_state.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvik {

// Keys and values of every layer for the positions processed so far, in half precision. Grows
// by whole chunks on demand, so a conversation has no fixed length limit and growing never
// copies; memory is counted by the memory figures. The chunks one growth adds to all layers
// share one block, large enough for the system to back with huge pages: attention streams the
// whole cache every token, and with small pages it spends a part of that on page walks.
//
// Models with recurrent layers also keep their state here. Going back then resumes from the
// latest of the state's checkpoints at or before the position asked for, so after trim() the
// length may be shorter than asked.
class KVCache {
public:
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim);
    // Keys and values only for the layers marked in `attention`, and recurrent state blocks of
    // `stateSizes` floats per layer; `single` keeps keys and values in single precision.
    // `layerKVHeads` and `layerHeadDims`, when given, hold each layer's own number of key and value
    // heads and their width.
    KVCache(std::vector<bool> attention, int64_t kvHeads, int64_t headDim,
            const std::vector<size_t>& stateSizes, bool single = false,
            std::vector<int64_t> layerKVHeads = {}, std::vector<int64_t> layerHeadDims = {});

    int64_t length() const { return length_; }
    // Forgets positions from `length` on.
    void trim(int64_t length);
    void reserve(int64_t positions);
    void setLength(int64_t length) { length_ = length; }
    // The chunks of one layer, in the layout of kernels/attention.h.
    uint16_t* const* chunks(int64_t layer) const { return pointers_[size_t(layer)].data(); }
    // Whether the chunks hold floats rather than halves.
    bool single() const { return single_; }
    // Bytes held for keys and values, and for recurrent state.
    size_t bytes() const;
    // The recurrent layers' state, or null for a model without them.
    RecurrentState* recurrent() { return recurrent_.get(); }

private:
    int64_t kvHeads_, headDim_;
    std::vector<int64_t> layerKVHeads_;  // empty: kvHeads_ in every layer
    std::vector<int64_t> layerHeadDims_; // empty: headDim_ in every layer
    bool single_ = false;
    int64_t length_ = 0;
    std::vector<bool> attention_;
    std::unique_ptr<RecurrentState> recurrent_;
    std::vector<std::shared_ptr<Buffer>> blocks_; // each holds the chunks one reserve() added
    std::vector<std::vector<uint16_t*>> pointers_;
};

} // namespace orvik
