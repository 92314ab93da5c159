/*
 * Builds a reply block by block. Each block starts as one token sampled from the causal logits
 * followed by mask tokens, and denoising steps fix masked positions until none is left or a stop
 * token settles the outcome. The block is then cut before its first stop token, shown to the
 * sampler and passed to `onBlock`. Only a full block that leaves room for more runs through the
 * cache, which refills `logits` for the next one.
 */
#include "generation/block_diffusion.h"

#include "generation/sampler.h"
#include "generation/transformer_prompt_cache.h"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

// The probability the logits give `token`.
double probability(std::span<const float> logits, int32_t token) {
    // Taking the largest logit off first keeps `exp` from overflowing: logits 1000 and 999 become
    // 1 and 0.37, so the first gets 1 / 1.37 = 0.73.
    const float top = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float x : logits)
        sum += std::exp(double(x) - top);
    return std::exp(double(logits[size_t(token)]) - top) / sum;
}

// Whether the block ends at a stop token with nothing masked before it, so that no later step
// could change what is kept.
bool settledToAStop(const std::vector<int32_t>& canvas, const std::vector<char>& pending,
                    const std::unordered_set<int32_t>& stopTokens) {
    // The first masked position or stop token from the left decides: token, stop, mask is settled;
    // token, mask, stop is not.
    for (size_t i = 0; i < canvas.size(); ++i) {
        if (pending[i])
            return false;
        if (stopTokens.contains(canvas[i]))
            return true;
    }
    return false;
}

} // namespace

BlockReply generateBlocks(TransformerPromptCache& cache, const BlockDiffusionConfig& config, Sampler& sampler,
                          std::vector<float>& logits, const std::unordered_set<int32_t>& stopTokens,
                          std::optional<int64_t> maxTokens, std::stop_token stop,
                          const std::function<void(std::span<const int32_t>)>& onBlock) {
    BlockReply reply;
    const size_t vocab = logits.size();
    struct Pick {
        int32_t token = 0;
        double confidence = 0;
    };
    std::vector<int32_t> canvas;
    std::vector<char> pending;
    std::vector<Pick> picks;
    std::vector<float> rows, scratch(vocab);
    for (;;) {
        // Fires only on entry, for a limit of zero or less; later blocks meet the check after
        // `onBlock`.
        if (maxTokens && reply.generated >= *maxTokens) {
            reply.reason = StopReason::length;
            return reply;
        }
        // The last block ends at the limit.
        const size_t n = size_t(maxTokens ? std::min(config.blockLength, *maxTokens - reply.generated)
                                          : config.blockLength);
        requireFinite(logits);
        canvas.assign(n, config.maskToken);
        canvas[0] = sampler.sample(logits);
        if (!reply.firstToken)
            reply.firstToken = std::chrono::steady_clock::now();
        pending.assign(n, 1);
        pending[0] = 0;
        picks.resize(n);
        rows.resize(n * vocab);
        size_t masked = n - 1;
        // Every step fixes at least one position, so `masked` shrinks each time and the loop ends.
        for (int64_t step = 1; masked > 0 && !settledToAStop(canvas, pending, stopTokens); ++step) {
            if (stop.stop_requested() || !cache.denoise(canvas.data(), n, rows.data(), stop)) {
                // The unfinished block is dropped: nothing of it has been counted, observed or
                // passed on.
                reply.cancelled = true;
                return reply;
            }
            size_t best = n;
            for (size_t i = 0; i < n; ++i) {
                if (!pending[i])
                    continue;
                const std::span<const float> row(rows.data() + i * vocab, vocab);
                requireFinite(row);
                // The sampler gets a copy, so the confidence is read from the row as the model
                // gave it.
                std::copy(row.begin(), row.end(), scratch.begin());
                picks[i].token = sampler.sample(scratch);
                picks[i].confidence = probability(row, picks[i].token);
                // The first of equals: ties go to the earlier position.
                if (best == n || picks[i].confidence > picks[best].confidence)
                    best = i;
            }
            // The last step allowed fixes whatever is left.
            const bool last = step >= config.steps;
            // The best position is fixed even below the threshold. With threshold 0.9, confidences
            // 0.5, 0.95 and 0.6 fix the second; 0.5 and 0.6 alone fix the 0.6.
            for (size_t i = 0; i < n; ++i)
                if (pending[i] && (i == best || last || picks[i].confidence >= config.threshold)) {
                    canvas[i] = picks[i].token;
                    pending[i] = 0;
                    --masked;
                }
        }

        // After an early exit, masks remain only behind the stop token and so outside `kept`.
        size_t kept = n;
        for (size_t i = 0; i < n && kept == n; ++i)
            if (!pending[i] && stopTokens.contains(canvas[i]))
                kept = i;
        for (size_t i = 0; i < kept; ++i)
            sampler.observe(canvas[i]);
        reply.generated += int64_t(kept);
        if (kept > 0)
            onBlock(std::span<const int32_t>(canvas.data(), kept));
        if (kept < n) {
            reply.reason = StopReason::stop;
            return reply;
        }
        if (maxTokens && reply.generated >= *maxTokens) {
            reply.reason = StopReason::length;
            return reply;
        }
        // The block joins the cache causally, as a prefill of it would; its last logits begin the
        // next block.
        if (stop.stop_requested() || !cache.run(canvas.data(), n, logits.data(), stop)) {
            // Unlike a cancel during denoising, this one comes after the block was counted and
            // delivered.
            reply.cancelled = true;
            return reply;
        }
    }
}

} // namespace orvik
