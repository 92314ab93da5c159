#include "core/thread_pool.h"
#include "io/safetensors.h"
#include "model_test_support.h"
#include "models/config.h"
#include "models/transformer.h"

#include <algorithm>
#include <cmath>

using namespace orvik;

namespace {

using support::relativeError;

// Logits of a prompt and a few decoding steps after it, end to end.
std::vector<float> logitsOf(const std::string& folder, const std::string& architecture,
                            ActivationPrecision activations, ThreadPool& pool) {
    auto config =
        parseModelConfig(architecture, support::readFile(std::filesystem::path(folder) / "config.json"));
    config.quantization.activations = activations;
    Transformer model(std::move(config), SafetensorsArchive::openFolder(folder));
    const size_t vocab = size_t(model.config().vocabSize);
    std::vector<int32_t> prompt;
    for (int i = 0; i < 24; ++i)
        prompt.push_back((i * 7919) % 5000);
    auto cache = model.newCache();
    std::vector<float> logits(vocab), all;
    model.forward(prompt.data(), int64_t(prompt.size()), *cache, logits.data(), false, {}, &pool);
    all = logits;
    for (int32_t token : {17, 311, 4000}) {
        model.forward(&token, 1, *cache, logits.data(), false, {}, &pool);
        all.insert(all.end(), logits.begin(), logits.end());
    }
    return all;
}

TEST(Int8Accuracy, DefaultPathErrsNoMoreThanRoundingItsInputAlone) {
    // Random weights at the widths of Qwen3-0.6B and Llama-3.2-1B (two of their layers, which show
    // the same proportions as all of them): the integer path's logits stay within 1.25 times the
    // distance that rounding each product's input to 8 bits alone puts between them and the exact
    // path's.
    fixtures::ModelShape qwen;
    qwen.layers = 2;
    fixtures::ModelShape llama;
    llama.architecture = "llama";
    llama.hidden = 2048;
    llama.intermediate = 8192;
    llama.layers = 2;
    llama.heads = 32;
    llama.kvHeads = 8;
    llama.headDim = 64;
    llama.vocab = 128256;
    support::ScratchFolder scratch;
    ThreadPool pool(4);
    for (const auto& shape : {qwen, llama}) {
        const std::string folder = (scratch.path / shape.architecture).string();
        fixtures::writeRandomModel(folder, shape, 7);
        const auto exact = logitsOf(folder, shape.architecture, ActivationPrecision::Float, pool);
        const double rounding = relativeError(
            logitsOf(folder, shape.architecture, ActivationPrecision::RoundedFloat, pool), exact);
        const double int8 =
            relativeError(logitsOf(folder, shape.architecture, ActivationPrecision::Int8, pool), exact);
        EXPECT_GT(rounding, 0) << shape.architecture;
        EXPECT_LE(int8, 1.25 * rounding) << shape.architecture << ": rounding alone " << rounding;
        std::filesystem::remove_all(folder);
    }
}

} // namespace
