#pragma once

// What mixes a layer's positions before its feed-forward block: attention of one of its kinds
// or a recurrent mixer. A decoder's layer holds the one it has and hands it one piece of a step
// at a time.

#include "kernels/quantized.h"

#include <cstddef>
#include <cstdint>

namespace orvik {

class KVCache;
class ThreadPool;
struct RopeTable;

// The piece's buffers that attention works in, sized by the decoder for its widest layer.
struct AttentionBuffers {
    float *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr;
    float* gatedQueries = nullptr; // with an output gate from q_proj: [n][heads][2][headDim]
    float* outputGate = nullptr;   // with an output gate
    float* fused = nullptr;        // a grouped fused projection's output, before it is split
    float* beside = nullptr;       // a second mixer's output beside attention's
};

// One piece of a step as a layer's mixer sees it: `n` positions from `start`.
struct MixerStep {
    int64_t n = 0, start = 0;
    int64_t layer = 0; // the layer's keys and values and state in the cache
    KVCache* cache = nullptr;
    ThreadPool* pool = nullptr;
    bool bidirectional = false; // attention reaches the piece's later positions too
    // cos and sin of the piece's positions for full and sliding layers, where any layer rotates.
    const RopeTable* globalRope = nullptr;
    const RopeTable* localRope = nullptr;
    const AttentionBuffers* buffers = nullptr;
};

// What a layer keeps in the cache for each position.
struct KeyValueShape {
    bool kept = false;
    int64_t kvHeads = 0, headDim = 0;
};

class LayerMixer {
public:
    virtual ~LayerMixer() = default;
    // out[n][hidden] for the layer's normed input x[n][hidden]; out may be x. With `finish`
    // (only where takesFinish()), the output's blocks go to it as they are computed.
    virtual void forward(const float* x, float* out, const MixerStep& step,
                         const ProductFinish* finish = nullptr) const = 0;
    // Floats of recurrent state the layer keeps in the cache, which forward() moves on.
    virtual size_t stateFloats() const { return 0; }
    virtual KeyValueShape keysValues() const { return {}; }
    // Whether it can read the piece's later positions too (see MixerStep::bidirectional).
    virtual bool bidirectional() const { return false; }
    virtual bool takesFinish() const { return false; }
    // Bytes of weights read for one position.
    virtual size_t weightBytes() const = 0;
};

} // namespace orvik
