#include "models/decoder.h"

#include "models/config.h"
#include "models/weights.h"

namespace orvik {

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
