#pragma once

// The running state of a model's recurrent layers (convolution tails, delta-net memories) after
// the positions processed so far, and copies of it taken at earlier positions. A recurrent layer
// cannot forget positions the way a KV cache does, so going back means resuming from a copy.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace orvik {

class RecurrentState {
public:
    using Blocks = std::vector<std::vector<float>>;

    // One block of `sizes[l]` floats for layer l (0 for layers that keep no state), all zero.
    explicit RecurrentState(const std::vector<size_t>& sizes);

    float* layer(int64_t l) { return live_[size_t(l)].data(); }

    // Keeps a copy of the state as it is after `position` positions. Only the most recent
    // kMaxCheckpoints are kept.
    void checkpoint(int64_t position);
    // Goes back to the latest copy taken at or before `position` (the zero state at 0 when there
    // is none), drops the later ones and returns the copy's position.
    int64_t restore(int64_t position);
    int64_t checkpointCount() const { return int64_t(checkpoints_.size()); }

    size_t bytes() const;

    static constexpr size_t kMaxCheckpoints = 4;

private:
    struct Checkpoint {
        int64_t position;
        Blocks blocks;
    };
    Blocks live_;
    std::deque<Checkpoint> checkpoints_;
};

} // namespace orvik
