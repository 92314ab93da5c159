#include "models/decoder.h"

#include "kernels/elementwise.h"
#include "models/config.h"
#include "models/weights.h"

namespace orvik {

void embedTokens(const Linear& table, const int32_t* tokens, int64_t n, float scale, float* x) {
    const int64_t H = table.cols();
    for (int64_t t = 0; t < n; ++t) {
        table.row(tokens[t], x + t * H);
        if (scale != 1.0f)
            for (int64_t i = 0; i < H; ++i)
                x[t * H + i] *= scale;
    }
}

void headLogits(const Linear& head, const float* x, int64_t m, float* logits, int64_t vocab, float scale,
                const float* rowScales, float softcap, ThreadPool* pool) {
    head.apply(x, m, logits, pool);
    finishLogits(logits, m, vocab, scale, rowScales, softcap, pool);
}

WeightPrefix findWeightPrefix(const WeightBinder& bind, const ModelConfig& c) {
    for (const auto& candidate : c.weightPrefixes)
        if (bind.has(candidate + c.names.embedding + ".weight")) {
            const std::string model = "model.";
            return {candidate,
                    candidate.ends_with(model) ? candidate.substr(0, candidate.size() - model.size()) : ""};
        }
    throw ModelFormatError("The weights lack the tensor \"" + c.weightPrefixes.front() + c.names.embedding +
                           ".weight\"");
}

Linear bindHead(WeightBinder& bind, const WeightPrefix& prefix, const ModelConfig& c, const Linear& embedding,
                bool& tied) {
    const std::string head = prefix.outer + c.names.head;
    tied = !bind.has(head + ".weight") && c.tieWordEmbeddings;
    // Without either, binding names the missing tensor.
    return tied ? embedding : bind.linear(head, c.vocabSize, c.hiddenSize, c.headBias);
}

} // namespace orvik
