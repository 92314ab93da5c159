/*
 * Runs two mixers on the same input and blends their outputs into out. The second goes first and
 * writes to the beside buffer, because out may be x itself: the first mixer's output would
 * overwrite the input that the second still has to read.
 */
#include "models/parallel_mixer.h"

#include "models/rows.h"
#include "models/weights.h"

namespace orvik {

ParallelMixer::ParallelMixer(std::unique_ptr<const LayerMixer> first,
                             std::unique_ptr<const LayerMixer> second, int64_t hidden, float firstScale,
                             float secondScale)
    : first_(std::move(first)), second_(std::move(second)), hidden_(hidden), firstScale_(firstScale),
      secondScale_(secondScale) {
    // A layer has one block of state, the second mixer's.
    if (first_->stateFloats() > 0)
        throw ModelFormatError("Two mixers of one layer cannot both keep state");
}

void ParallelMixer::forward(const float* x, float* out, const MixerStep& step, const ProductFinish*) const {
    const float* beside = step.buffers->beside;
    second_->forward(x, step.buffers->beside, step);
    first_->forward(x, out, step);
    const int64_t H = hidden_;
    const float a = firstScale_, b = secondScale_;
    // Row t touches only elements t * H up to (t + 1) * H, so rows can go to different threads.
    eachRow(step.pool, step.n, H, [&](int64_t t) {
        for (int64_t i = t * H; i < (t + 1) * H; ++i)
            out[i] = a * out[i] + b * beside[i];
    });
}

} // namespace orvik
