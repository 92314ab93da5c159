#pragma once

// Two mixers side by side over one normed input, their outputs added with a factor each
// (Falcon-H1's attention and Mamba-2). The second's output waits in the step's `beside` buffer;
// the cache keeps the first's keys and values and the second's state.

#include "models/layer_mixer.h"

#include <memory>

namespace orvik {

class ParallelMixer final : public LayerMixer {
public:
    ParallelMixer(std::unique_ptr<const LayerMixer> first, std::unique_ptr<const LayerMixer> second,
                  int64_t hidden, float firstScale, float secondScale);

    void forward(const float* x, float* out, const MixerStep& step,
                 const ProductFinish* finish = nullptr) const override;
    size_t stateFloats() const override { return second_->stateFloats(); }
    KeyValueShape keysValues() const override { return first_->keysValues(); }
    size_t weightBytes() const override { return first_->weightBytes() + second_->weightBytes(); }

private:
    std::unique_ptr<const LayerMixer> first_, second_;
    int64_t hidden_;
    float firstScale_, secondScale_;
};

} // namespace orvik
