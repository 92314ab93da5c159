#include "models/recurrent_state.h"

#include <algorithm>

namespace orvik {

RecurrentState::RecurrentState(const std::vector<size_t>& sizes) {
    for (size_t size : sizes)
        live_.emplace_back(size, 0.0f);
}

void RecurrentState::checkpoint(int64_t position) {
    while (!checkpoints_.empty() && checkpoints_.back().position >= position)
        checkpoints_.pop_back();
    if (checkpoints_.size() == kMaxCheckpoints)
        checkpoints_.pop_front();
    checkpoints_.push_back({position, live_});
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
