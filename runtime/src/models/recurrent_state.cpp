#include "models/recurrent_state.h"

#include <algorithm>

namespace orvik {

RecurrentState::RecurrentState(const std::vector<size_t>& sizes) {
    for (size_t size : sizes)
        live_.emplace_back(size, 0.0f);
}

void RecurrentState::checkpoint(int64_t position) {
    // A copy that goes lends its blocks to the new one: a state of many megabytes is then copied
    // into memory already held rather than into fresh pages.
    Blocks spare;
    while (!checkpoints_.empty() && checkpoints_.back().position >= position) {
        spare = std::move(checkpoints_.back().blocks);
        checkpoints_.pop_back();
    }
    if (checkpoints_.size() == kMaxCheckpoints) {
        spare = std::move(checkpoints_.front().blocks);
        checkpoints_.pop_front();
    }
    spare = live_;
    checkpoints_.push_back({position, std::move(spare)});
}

int64_t RecurrentState::restore(int64_t position) {
    while (!checkpoints_.empty() && checkpoints_.back().position > position)
        checkpoints_.pop_back();
    if (checkpoints_.empty()) {
        for (auto& block : live_)
            std::fill(block.begin(), block.end(), 0.0f);
        return 0;
    }
    live_ = checkpoints_.back().blocks;
    return checkpoints_.back().position;
}

size_t RecurrentState::bytes() const {
    size_t floats = 0;
    for (const auto& block : live_)
        floats += block.capacity();
    for (const auto& c : checkpoints_)
        for (const auto& block : c.blocks)
            floats += block.capacity();
    return floats * sizeof(float);
}

} // namespace orvik
