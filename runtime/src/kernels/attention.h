#pragma once

// Scaled dot-product attention of new query tokens over a key/value cache, causal, with grouped
// query heads and an optional sliding window. SIMD-dispatched at run time.
//
// The cache holds keys and values in half precision (or, for measuring the rest of a model's
// arithmetic against an exact reference, in single precision), in chunks of kKVChunk positions, so
// that it grows without copying. A chunk holds, for each key/value head h:
//   keys at [h * kKVChunk * headDim]: runs of kKeyBlock positions, each run stored transposed
//     (component d of its i-th position at [d * kKeyBlock + i]), so scores are vector products
//     over positions;
//   values at [(kvHeads + h) * kKVChunk * headDim]: rows of headDim, one per position.
//
// Queries and outputs are row-major floats, [n][heads * headDim], for the n new tokens at
// positions start .. start + n - 1. Query head h reads key/value head h / (heads / kvHeads). The
// token at position p attends to positions max(0, p - window + 1) .. p, or 0 .. p when window is 0;
// with `bidirectional`, to the new tokens after it too, up to start + n - 1.

#include <cstdint>

namespace orvik {

class ThreadPool;

struct AttentionParams {
    int64_t heads = 0;
    int64_t kvHeads = 0; // divides heads
    int64_t headDim = 0;
    float scale = 1.0f; // applied to q . k before the softmax, usually 1 / sqrt(headDim)
    int64_t window = 0; // 0: no window
    // [heads] or null: a learned logit per query head that joins every row's softmax without a
    // value, so a row may give its keys less than all of the weight.
    const float* sinks = nullptr;
    bool single = false; // the cache holds floats rather than halves
    float softcap = 0;   // > 0: scaled scores become softcap * tanh(score / softcap)
    bool bidirectional = false;
};

constexpr int64_t kKVChunk = 256;
constexpr int64_t kKeyBlock = 32;

// Elements in one chunk.
constexpr int64_t kvChunkElements(int64_t kvHeads, int64_t headDim) {
    return 2 * kvHeads * kKVChunk * headDim;
}

// Stores keys and values ([n][kvHeads * headDim] floats each) of positions [at, at + n) into the
// chunks that hold them, as halves unless `single`. Magnitudes beyond half precision's range are
// stored as its largest value.
void storeKeysValues(int64_t kvHeads, int64_t headDim, uint16_t* const* chunks, int64_t at, int64_t n,
                     const float* keys, const float* values, bool single = false);

// A decoding token's own keys and values ([kvHeads * headDim] floats each), for attention to
// store at its position as storeKeysValues does: each head's by the job that reads the head's last
// block, just before it does, so no thread waits for the stores and their cache lines come in once.
struct NewKeysValues {
    uint16_t* const* chunks; // the chunks attention reads
    const float* keys;
    const float* values;
};

// Reads the positions up to start + n - 1, which must have been stored, or with `store` (n = 1,
// not bidirectional) all but position start, which it stores first.
void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start,
               const uint16_t* const* chunks, float* out, ThreadPool* pool,
               const NewKeysValues* store = nullptr);

namespace reference {
// Keys and values as float rows: [start + n][kvHeads * headDim].
void attention(const AttentionParams& p, const float* q, int64_t n, int64_t start, const float* keys,
               const float* values, float* out);
} // namespace reference

} // namespace orvik
