#include "models/transformer.h"

#include "core/thread_pool.h"
#include "models/altup.h"
#include "models/gemma4.h"
#include "models/plain_decoder.h"
#include "models/weights.h"

#include <algorithm>
#include <orvik/memory.h>
#include <stdexcept>

namespace orvik {

namespace {

// A long prompt goes through the layers in pieces, none shorter than this, so that the products
// still read each weight for many tokens at once.
constexpr int64_t kPieceMinimum = 64;

void checkTokens(const int32_t* tokens, int64_t n, int64_t vocab) {
    for (int64_t t = 0; t < n; ++t)
        if (tokens[t] < 0 || tokens[t] >= vocab)
            throw std::out_of_range("token id " + std::to_string(tokens[t]) + " is outside the vocabulary");
}

} // namespace

Transformer::Transformer(ModelConfig config, SafetensorsArchive archive)
    : config_(std::move(config)), archive_(std::move(archive)) {
    WeightBinder bind(archive_, config_.quantization);
    const WeightPrefix prefix = findWeightPrefix(bind, config_);
    const MakeDecoder make = config_.gemma4.enabled     ? makeGemma4Decoder
                             : config_.altUp.inputs > 0 ? makeAltUpDecoder
                                                        : makePlainDecoder;
    decoder_ = make(bind, config_, prefix);
    copies_ = bind.takeCopies();
}

Transformer::~Transformer() = default;

std::unique_ptr<KVCache> Transformer::newCache() const {
    std::vector<bool> keysValues;
    std::vector<int64_t> kvHeads, headDims;
    std::vector<size_t> stateSizes;
    // The exact path, which measures the products against exact arithmetic, keeps its keys and
    // values (latent attention's latents) in single precision: in half precision, their rounding
    // alone would be most of what it measures over a long prompt.
    const bool single = config_.quantization.activations == ActivationPrecision::Float;
    for (const LayerCache& layer : decoder_->layout()) {
        keysValues.push_back(layer.keysValues.kept);
        kvHeads.push_back(layer.keysValues.kvHeads);
        headDims.push_back(layer.keysValues.headDim);
        stateSizes.push_back(layer.stateFloats);
    }
    return std::make_unique<KVCache>(std::move(keysValues), config_.numKVHeads, config_.headDim, stateSizes,
                                     single, std::move(kvHeads), std::move(headDims));
}

int64_t Transformer::pieceTokens(int64_t n) const {
    if (n <= kPieceMinimum)
        return n;
    const int64_t most =
        std::max<int64_t>(kPieceMinimum, pieceBudget_ / std::max<int64_t>(decoder_->pieceBytesPerToken(), 1));
    if (n <= most)
        return n;
    // Equal pieces rather than a short last one, each a whole number of the products' blocks.
    const int64_t pieces = (n + most - 1) / most;
    return ((n + pieces - 1) / pieces + 15) / 16 * 16;
}

bool Transformer::forward(const int32_t* tokens, int64_t n, KVCache& cache, float* logits, bool allLogits,
                          std::stop_token stop, ThreadPool* pool) const {
    if (n <= 0)
        return true;
    if (!pool)
        pool = &ThreadPool::shared();
    checkTokens(tokens, n, config_.vocabSize);

    const int64_t start = cache.length();
    cache.reserve(start + n);
    // A step cut short or failed once the recurrent state has moved goes back to the state's
    // latest checkpoint at or before the step's start: the start itself after a prompt, earlier
    // after decoded tokens, which are then read again. Keys and values past the length are
    // simply not counted.
    struct StateGuard {
        KVCache& cache;
        int64_t start;
        bool touched = false, done = false;
        ~StateGuard() {
            if (!done && touched)
                cache.setLength(cache.recurrent()->restore(start));
        }
    } guard{cache, start};

    // A long prompt goes through the layers a piece at a time, so its buffers stay small.
    const int64_t piece = pieceTokens(n);
    const int64_t vocab = config_.vocabSize;
    // A prompt's buffers are sized by its pieces, which the next prompt seldom matches: they go
    // back to the system once it is read, instead of staying beside the reply's growing cache.
    // The smallest of them holds a piece's residual stream; a decoding step's are all smaller.
    struct PromptBuffers {
        size_t smallest;
        ~PromptBuffers() {
            if (smallest > 0)
                memory::releaseCached(smallest);
        }
    } promptBuffers{n > kPieceMinimum ? size_t(piece * config_.hiddenSize) * sizeof(float) : 0};
    for (int64_t at = 0; at < n; at += piece) {
        const int64_t m = std::min(piece, n - at);
        const bool last = at + m == n;
        DecoderPiece p;
        p.tokens = tokens + at;
        p.n = m;
        p.start = start + at;
        p.cache = &cache;
        p.logits = allLogits ? logits + at * vocab : last ? logits : nullptr;
        p.allLogits = allLogits;
        p.stop = stop;
        p.stopAnywhere = n > 1;
        p.pool = pool;
        p.touched = &guard.touched;
        if (!decoder_->forward(p))
            return false;
    }
    guard.done = true;
    cache.setLength(start + n);
    if (cache.recurrent() && n > 1)
        cache.recurrent()->checkpoint(start + n);
    return true;
}

bool Transformer::denoise(const int32_t* tokens, int64_t n, KVCache& cache, float* logits,
                          std::stop_token stop, ThreadPool* pool) const {
    if (n <= 0)
        return true;
    if (!decoder_->bidirectional() || cache.recurrent())
        throw std::logic_error("Bidirectional steps need a decoder of plain attention layers");
    if (!pool)
        pool = &ThreadPool::shared();
    checkTokens(tokens, n, config_.vocabSize);
    const int64_t start = cache.length();
    cache.reserve(start + n);
    // One piece whatever its length: pieces would each miss the keys of the pieces after them.
    bool touched = false;
    DecoderPiece p;
    p.tokens = tokens;
    p.n = n;
    p.start = start;
    p.cache = &cache;
    p.logits = logits;
    p.allLogits = true;
    p.stop = stop;
    p.stopAnywhere = true;
    p.bidirectional = true;
    p.pool = pool;
    p.touched = &touched;
    return decoder_->forward(p);
}

} // namespace orvik
