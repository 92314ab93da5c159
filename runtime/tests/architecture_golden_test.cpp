#include "core/thread_pool.h"
#include "io/safetensors.h"
#include "kernels_test_support.h"
#include "model_test_support.h"
#include "models/config.h"
#include "models/transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <orvik/model_container.h>
#include <orvik/model_fixtures.h>
#include <regex>
#include <simdjson.h>

using namespace orvik;

namespace {

using support::relativeError;

struct Golden {
    std::vector<int32_t> prompt;
    std::vector<std::vector<double>> logits;
    std::vector<int32_t> greedy;
};

// A recorded golden file of runtime/tests/data/models.
simdjson::dom::element goldenFile(simdjson::dom::parser& parser, const std::string& name) {
    return parser.load(
        (std::filesystem::path(ORVIK_SOURCE_DIR) / "runtime/tests/data/models" / name).string());
}

std::vector<std::vector<double>> rowsOf(simdjson::dom::array rows) {
    std::vector<std::vector<double>> out;
    for (auto row : rows) {
        out.emplace_back();
        for (auto v : row.get_array())
            out.back().push_back(double(v));
    }
    return out;
}

Golden readGolden(const std::string& architecture) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = goldenFile(parser, architecture + ".json");
    Golden g;
    for (auto v : doc["prompt"].get_array())
        g.prompt.push_back(int32_t(int64_t(v)));
    g.logits = rowsOf(doc["logits"].get_array());
    for (auto v : doc["greedy"].get_array())
        g.greedy.push_back(int32_t(int64_t(v)));
    return g;
}

class Architecture : public ::testing::TestWithParam<std::string> {
protected:
    // The reference is exact arithmetic, so products take their input exactly unless asked.
    std::unique_ptr<Transformer> load(ActivationPrecision activations = ActivationPrecision::Float) {
        const std::string folder = scratch.tinyModel(GetParam());
        auto config =
            parseModelConfig(GetParam(), support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = activations;
        return std::make_unique<Transformer>(std::move(config), SafetensorsArchive::openFolder(folder));
    }
    support::ScratchFolder scratch;
};

TEST_P(Architecture, LogitsAndGreedyTokensMatchTheNumpyReference) {
    const Golden golden = readGolden(GetParam());
    auto model = load();
    const int64_t vocab = model->config().vocabSize;
    ASSERT_EQ(size_t(vocab), golden.logits.front().size());

    auto cache = model->newCache();
    std::vector<float> logits(golden.prompt.size() * size_t(vocab));
    ASSERT_TRUE(
        model->forward(golden.prompt.data(), int64_t(golden.prompt.size()), *cache, logits.data(), true));
    for (size_t t = 0; t < golden.prompt.size(); ++t)
        EXPECT_LE(relativeError(logits.data() + t * size_t(vocab), golden.logits[t]), 1e-3)
            << "position " << t;

    std::vector<float> last(logits.end() - vocab, logits.end());
    std::vector<int32_t> greedy;
    for (size_t i = 0; i < golden.greedy.size(); ++i) {
        int32_t token = int32_t(std::max_element(last.begin(), last.end()) - last.begin());
        greedy.push_back(token);
        model->forward(&token, 1, *cache, last.data());
    }
    EXPECT_EQ(greedy, golden.greedy);
}

// The default, input rounded to 8 bits, stays close to the reference: nearly the same direction
// at every position, and the same top token wherever the reference's lead is clear (many of these
// random models' leads are within the rounding). Random tiny models amplify the rounding (cosines
// of 0.99 and more here); a product gone wrong lands far lower.
TEST_P(Architecture, Int8ActivationsStayCloseToTheNumpyReference) {
    const Golden golden = readGolden(GetParam());
    auto model = load(ActivationPrecision::Int8);
    const size_t vocab = size_t(model->config().vocabSize);
    auto cache = model->newCache();
    std::vector<float> logits(golden.prompt.size() * vocab);
    ASSERT_TRUE(
        model->forward(golden.prompt.data(), int64_t(golden.prompt.size()), *cache, logits.data(), true));
    for (size_t t = 0; t < golden.prompt.size(); ++t) {
        const float* got = logits.data() + t * vocab;
        const auto& want = golden.logits[t];
        double dot = 0, gotNorm = 0, wantNorm = 0, mean = 0;
        for (size_t i = 0; i < vocab; ++i) {
            dot += double(got[i]) * want[i];
            gotNorm += double(got[i]) * got[i];
            wantNorm += want[i] * want[i];
            mean += want[i] / double(vocab);
        }
        EXPECT_GE(dot / std::sqrt(gotNorm * wantNorm), 0.98) << "position " << t;
        std::vector<double> sorted = want;
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        const double spread = std::sqrt(wantNorm / double(vocab) - mean * mean);
        if (sorted[0] - sorted[1] > 0.3 * spread) {
            EXPECT_EQ(std::max_element(got, got + vocab) - got,
                      std::max_element(want.begin(), want.end()) - want.begin())
                << "position " << t;
        }
    }
}

TEST_P(Architecture, ReusedPrefixGivesTheLogitsOfAFreshPrefill) {
    const Golden golden = readGolden(GetParam());
    auto model = load();
    const size_t vocab = size_t(model->config().vocabSize);
    const auto& prompt = golden.prompt;
    // Every SIMD target: the token blocks of each step take the same kernels on all of them.
    orvik::testing::forEachTarget([&](const std::string& target) {
        auto fresh = model->newCache();
        std::vector<float> expected(vocab), actual(vocab);
        model->forward(prompt.data(), int64_t(prompt.size()), *fresh, expected.data());

        // An earlier turn that diverged after three tokens, then the rest in two steps. Recurrent
        // layers go back to their latest checkpoint within the three.
        auto reused = model->newCache();
        std::vector<int32_t> earlier(prompt.begin(), prompt.begin() + 3);
        earlier.insert(earlier.end(), {5, 6, 7, 8});
        model->forward(earlier.data(), int64_t(earlier.size()), *reused, actual.data());
        reused->trim(3);
        const int64_t kept = reused->length();
        ASSERT_LE(kept, 3);
        model->forward(prompt.data() + kept, 5 - kept, *reused, actual.data());
        model->forward(prompt.data() + 5, int64_t(prompt.size()) - 5, *reused, actual.data());

        ASSERT_EQ(reused->length(), int64_t(prompt.size()));
        std::vector<double> reference(expected.begin(), expected.end());
        // Only the attention's sums over different numbers of new tokens differ in order; a wrong
        // position or a stale cache entry is off by orders more.
        EXPECT_LE(relativeError(actual.data(), reference), 1e-5) << target;
    });
}

TEST_P(Architecture, StopBetweenLayersLeavesTheCacheAsItWas) {
    auto model = load();
    auto cache = model->newCache();
    std::vector<int32_t> tokens = {1, 2, 3};
    std::vector<float> logits(size_t(model->config().vocabSize));
    model->forward(tokens.data(), 3, *cache, logits.data());
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(model->forward(tokens.data(), 3, *cache, logits.data(), false, stop.get_token()));
    EXPECT_EQ(cache->length(), 3);
}

TEST_P(Architecture, APromptInPiecesGivesTheLogitsOfOneWholePass) {
    // Pieces of 64 tokens (the least a piece takes) and a short last one, after a first step, on
    // the default integer path. Products and attention take every token on its own; only an
    // expert's product may take another kernel for its share of a piece, which changes the sums'
    // last bits. The whole pass's gated feed-forward goes in two steps of 124 and 129 tokens,
    // longer than kFeedForwardStep; one without a gate takes them in one step.
    auto model = load(ActivationPrecision::Int8);
    const size_t vocab = size_t(model->config().vocabSize), n = 253;
    std::vector<int32_t> tokens(n + 7);
    for (size_t i = 0; i < tokens.size(); ++i)
        tokens[i] = int32_t((i * 53 + 5) % 300);
    const auto run = [&](int64_t budget) {
        model->setPieceBudget(budget);
        auto cache = model->newCache();
        std::vector<float> first(vocab), all(n * vocab);
        EXPECT_TRUE(model->forward(tokens.data(), 7, *cache, first.data()));
        EXPECT_TRUE(model->forward(tokens.data() + 7, int64_t(n), *cache, all.data(), true));
        EXPECT_EQ(cache->length(), int64_t(n + 7));
        return all;
    };
    const auto whole = run(int64_t(1) << 40);
    EXPECT_EQ(model->pieceTokens(int64_t(n)), int64_t(n));
    const auto pieces = run(1);
    EXPECT_EQ(model->pieceTokens(int64_t(n)), 64);
    for (size_t t = 0; t < n; ++t) {
        const std::vector<double> expected(whole.begin() + t * vocab, whole.begin() + (t + 1) * vocab);
        ASSERT_LE(relativeError(pieces.data() + t * vocab, expected), 1e-5) << "position " << t;
    }
}

TEST_P(Architecture, LogitsDoNotDependOnTheThreadCount) {
    // A prompt, a short step and single tokens past a few hundred positions, where decoding splits
    // the keys between jobs: every step's logits are the same bits at 1, 2 and 8 threads, on the
    // default integer path.
    auto model = load(ActivationPrecision::Int8);
    const size_t vocab = size_t(model->config().vocabSize);
    std::vector<int32_t> tokens(600);
    for (size_t i = 0; i < tokens.size(); ++i)
        tokens[i] = int32_t((i * 37 + 11) % 300);
    const auto run = [&](ThreadPool* pool) {
        auto cache = model->newCache();
        std::vector<float> logits(vocab);
        std::vector<std::vector<float>> steps;
        model->forward(tokens.data(), 200, *cache, logits.data(), false, {}, pool);
        steps.push_back(logits);
        model->forward(tokens.data() + 200, 5, *cache, logits.data(), false, {}, pool);
        steps.push_back(logits);
        for (size_t at = 205; at < tokens.size(); ++at) {
            model->forward(tokens.data() + at, 1, *cache, logits.data(), false, {}, pool);
            steps.push_back(logits);
        }
        return steps;
    };
    ThreadPool one(1), two(2), eight(8);
    const auto expected = run(&one);
    for (ThreadPool* pool : {&two, &eight}) {
        const auto actual = run(pool);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t step = 0; step < expected.size(); ++step)
            ASSERT_EQ(actual[step], expected[step]) << pool->size() << " threads, step " << step;
    }
}

// Test names take letters, digits and underscores only ("lille-130m" becomes lille_130m).
INSTANTIATE_TEST_SUITE_P(Registered, Architecture, ::testing::ValuesIn(registeredArchitectures()),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Each type's golden tells its conventions apart: one of them changed moves the logits by far more
// than the golden's tolerance.
TEST(Goldens, AWrongConventionFailsTheGolden) {
    const std::vector<std::pair<std::string, std::function<void(ModelConfig&)>>> cases = {
        {"gemma",
         [](ModelConfig& m) {
             m.embeddingMultiplier = 1.0;
         }},
        {"gemma2",
         [](ModelConfig& m) {
             m.attentionSoftcap = 0;
         }},
        {"phi",
         [](ModelConfig& m) {
             m.rotaryDim = m.headDim;
         }},
        {"starcoder2",
         [](ModelConfig& m) {
             m.norm = NormKind::rms;
         }},
        {"cohere",
         [](ModelConfig& m) {
             m.interleavedRope = false;
         }},
        {"granite",
         [](ModelConfig& m) {
             m.residualMultiplier = 1.0;
         }},
        {"olmo2",
         [](ModelConfig& m) {
             m.interleavedRope = true;
         }},
        {"olmo3",
         [](ModelConfig& m) {
             m.localRope = m.rope;
         }},
        {"mixtral",
         [](ModelConfig& m) {
             m.experts.normalizeTopK = false;
         }},
        {"phimoe",
         [](ModelConfig& m) {
             m.experts.jitterEps = 0;
         }},
        {"olmoe",
         [](ModelConfig& m) {
             m.qkvClip = 0;
         }},
        {"glm4_moe",
         [](ModelConfig& m) {
             m.interleavedRope = true;
         }},
        {"lfm2_moe",
         [](ModelConfig& m) {
             m.experts.routedScaling = 1.0;
         }},
        {"bailing_moe",
         [](ModelConfig& m) {
             m.qkNorm = false;
         }},
        {"afmoe",
         [](ModelConfig& m) {
             for (LayerSpec& layer : m.layers)
                 layer.useRope = true;
         }},
        {"nanochat",
         [](ModelConfig& m) {
             m.reversedRope = false;
         }},
        // The MLX port's rotation, which Lille's own code does not do.
        {"lille-130m",
         [](ModelConfig& m) {
             m.pairedHalvesRope = false;
             m.interleavedRope = true;
         }},
        {"bitnet",
         [](ModelConfig& m) {
             m.quantization.ternaryScaleDivides = true;
         }},
        {"openelm",
         [](ModelConfig& m) {
             m.interleavedRope = true;
         }},
        {"acereason",
         [](ModelConfig& m) {
             m.qkvBias = false;
         }},
        {"internlm2",
         [](ModelConfig& m) {
             m.names.qkvGrouped = false; // read as [q; k; v]
         }},
        {"glm4",
         [](ModelConfig& m) {
             m.interleavedRope = false;
         }},
        {"exaone4",
         [](ModelConfig& m) {
             for (LayerSpec& layer : m.layers)
                 layer.useRope = true;
         }},
        {"ernie4_5",
         [](ModelConfig& m) {
             m.interleavedRope = false;
         }},
        {"minicpm",
         [](ModelConfig& m) {
             m.logitMultiplier = 1.0; // a tied head reading the state as it is
         }},
        {"mimo",
         [](ModelConfig& m) {
             m.qkvBias = false;
         }},
        {"mamba2",
         [](ModelConfig& m) {
             m.mamba.normGroups = m.mamba.groups; // the gated norm per group, as Nemotron-H's
         }},
        {"nemotron_h",
         [](ModelConfig& m) {
             m.mamba.normGroups = 1; // the gated norm over all heads, as Mamba-2's
         }},
        {"granitemoehybrid",
         [](ModelConfig& m) {
             for (LayerSpec& layer : m.layers)
                 layer.useRope = true; // MLX's default position_embedding_type
         }},
        {"jamba",
         [](ModelConfig& m) {
             m.experts.scoring = ExpertsConfig::Scoring::softmaxTopK; // MLX's router
         }},
        // MLX's model, which leaves out key_multiplier and v_proj's share of attention_in_multiplier.
        {"falcon_h1",
         [](ModelConfig& m) {
             m.mup.key = m.mup.attentionIn = 1.0;
         }},
        // MLX's model: every layer softmax attention, the plain pre-norm residual.
        {"minimax",
         [](ModelConfig& m) {
             m.normedResidual = false;
         }},
        // MLX's model, which leaves out attention_value_scale.
        {"mimo_v2_flash",
         [](ModelConfig& m) {
             m.valueScale = 1.0;
         }},
        // The queries as rotated, without Llama 4's scaling by position.
        {"nemotron_labs_diffusion",
         [](ModelConfig& m) {
             m.queryPositionBeta = 0;
         }},
        // Apertus' llama3 rope scaling left out.
        {"apertus",
         [](ModelConfig& m) {
             m.rope.scaling = RopeConfig::Scaling::none;
         }},
        // Gemma 3n's last layers computing their own keys and values (transformers' path without a
        // cache) instead of reading the earlier layers' as generation does.
        {"gemma3n",
         [](ModelConfig& m) {
             m.altUp.kvSharedLayers = 0;
         }},
        // The experts' SwiGLU that most mixtures use, not Gemma's GeGLU. (Their weights left
        // unnormalised could not tell: the norm after the experts takes out the common scale.)
        {"gemma4",
         [](ModelConfig& m) {
             m.experts.activation = Activation::silu;
         }},
        // The full layers' whole heads turning, as a plain rope does, not the proportional quarter.
        {"gemma4_text",
         [](ModelConfig& m) {
             m.gemma4.globalFraction = 1.0;
         }},
        // The proportional rope's factor left out.
        {"gemma4_unified",
         [](ModelConfig& m) {
             m.gemma4.globalFactor = 1.0;
         }},
        // Keys and values as projected, without Baichuan-M1's convolution over two positions.
        {"baichuan_m1",
         [](ModelConfig& m) {
             m.keyValueConv = false;
         }},
    };
    for (const auto& [architecture, change] : cases) {
        const Golden golden = readGolden(architecture);
        support::ScratchFolder scratch;
        const std::string folder = scratch.tinyModel(architecture);
        auto config =
            parseModelConfig(architecture, support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = ActivationPrecision::Float;
        change(config);
        Transformer model(std::move(config), SafetensorsArchive::openFolder(folder));
        const size_t vocab = size_t(model.config().vocabSize);
        auto cache = model.newCache();
        std::vector<float> logits(golden.prompt.size() * vocab);
        ASSERT_TRUE(
            model.forward(golden.prompt.data(), int64_t(golden.prompt.size()), *cache, logits.data(), true));
        double worst = 0;
        for (size_t t = 0; t < golden.prompt.size(); ++t)
            worst = std::max(worst, relativeError(logits.data() + t * vocab, golden.logits[t]));
        EXPECT_GT(worst, 1e-2) << architecture;
    }
}

// Falcon-H1 in transformers' own layout (conv1d [C][1][K], the multipliers kept out of the
// weights) computes what the MLX folder with them folded in computes. The multipliers are powers
// of two, so dividing them out of the stored weights and scales is exact.
TEST(FalconH1, TheTransformersLayoutGivesTheLogitsOfTheFoldedWeights) {
    support::ScratchFolder scratch;
    const std::filesystem::path folded = scratch.tinyModel("falcon_h1", "folded");
    const std::filesystem::path raw = scratch.path / "raw";
    std::filesystem::copy(folded, raw);
    const std::map<std::string, double> scalars = {
        {"embedding_multiplier", 2.0}, {"lm_head_multiplier", 4.0},       {"attention_in_multiplier", 0.5},
        {"key_multiplier", 0.25},      {"attention_out_multiplier", 2.0}, {"ssm_in_multiplier", 0.5},
        {"ssm_out_multiplier", 0.25}};
    std::string config = support::readFile(folded / "config.json");
    for (const auto& [key, value] : scalars)
        config = std::regex_replace(config, std::regex("\"" + key + "\": [-0-9.e]+"),
                                    "\"" + key + "\": " + std::to_string(value));
    config = std::regex_replace(config, std::regex("\"mlp_multipliers\": \\[[^\\]]*\\]"),
                                "\"mlp_multipliers\": [2.0, 0.5]");
    const double ssm[5] = {0.5, 2.0, 0.25, 4.0, 0.5};
    config = std::regex_replace(config, std::regex("\"ssm_multipliers\": \\[[^\\]]*\\]"),
                                "\"ssm_multipliers\": [0.5, 2.0, 0.25, 4.0, 0.5]");
    support::writeFile(folded / "config.json", config);
    support::writeFile(raw / "config.json", config);
    const ModelConfig m = parseModelConfig("falcon_h1", config);
    const Mamba2Config& x = m.mamba;
    const int64_t inner = x.heads * x.headDim, bc = x.groups * x.stateSize;

    // What MLX's conversion multiplied each row of a module by.
    auto factor = [&](const std::string& module, int64_t row) -> double {
        auto ends = [&](const char* tail) {
            return module.ends_with(tail);
        };
        if (ends("embed_tokens"))
            return 2.0;
        if (ends("self_attn.q_proj") || ends("self_attn.k_proj"))
            return 0.5;
        if (ends("self_attn.o_proj"))
            return 2.0;
        if (ends("mamba.out_proj"))
            return 0.25;
        if (ends("feed_forward.gate_proj"))
            return 2.0;
        if (ends("feed_forward.down_proj"))
            return 0.5;
        if (ends("mamba.in_proj")) {
            const int64_t bounds[4] = {inner, 2 * inner, 2 * inner + bc, 2 * inner + 2 * bc};
            return 0.5 * ssm[std::upper_bound(bounds, bounds + 4, row) - bounds];
        }
        return 1.0;
    };
    const SafetensorsArchive archive = SafetensorsArchive::openFolder(folded.string());
    std::vector<fixtures::RawTensor> tensors;
    for (const TensorView& t : archive.tensors()) {
        fixtures::RawTensor out{t.name,
                                t.dtype == DType::BF16  ? "BF16"
                                : t.dtype == DType::F32 ? "F32"
                                                        : "U32",
                                t.shape,
                                std::vector<uint8_t>(static_cast<const uint8_t*>(t.data),
                                                     static_cast<const uint8_t*>(t.data) + t.bytes)};
        if (t.name.ends_with("conv1d.weight"))
            out.shape = {t.shape[0], 1, t.shape[1]}; // the same order of values
        const size_t dot = t.name.rfind('.');
        const std::string module = t.name.substr(0, dot), part = t.name.substr(dot + 1);
        const bool quantized = archive.find(module + ".scales") != nullptr;
        if ((quantized && (part == "scales" || part == "biases")) || (!quantized && part == "weight")) {
            ASSERT_EQ(out.dtype, "BF16") << t.name;
            const int64_t rows = t.shape[0], perRow = t.elements() / rows;
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t i = 0; i < perRow; ++i) {
                    uint8_t* b = out.bytes.data() + 2 * (r * perRow + i);
                    uint32_t bits = uint32_t(b[0] | (b[1] << 8)) << 16;
                    float v;
                    std::memcpy(&v, &bits, 4);
                    v = float(v / factor(module, r));
                    std::memcpy(&bits, &v, 4);
                    b[0] = uint8_t(bits >> 16);
                    b[1] = uint8_t(bits >> 24);
                }
        }
        tensors.push_back(std::move(out));
    }
    std::filesystem::remove(raw / "model.safetensors");
    fixtures::writeSafetensors((raw / "model.safetensors").string(), tensors);

    std::vector<std::vector<float>> logits;
    const std::vector<int32_t> prompt = {301, 72, 101, 108, 108, 111, 32, 119};
    for (const auto& folder : {folded, raw}) {
        auto c = parseModelConfig("falcon_h1", config);
        c.quantization.activations = ActivationPrecision::Float;
        Transformer model(std::move(c), SafetensorsArchive::openFolder(folder.string()));
        auto cache = model.newCache();
        logits.emplace_back(prompt.size() * size_t(model.config().vocabSize));
        ASSERT_TRUE(model.forward(prompt.data(), int64_t(prompt.size()), *cache, logits.back().data(), true));
    }
    const std::vector<double> expected(logits[0].begin(), logits[0].end());
    EXPECT_LT(relativeError(logits[1].data(), expected), 1e-5);
}

// A tensor of an odd number of 2-byte values (Gemma 4's layer_scalar, here also a spare one) puts
// every tensor after it off 4-byte alignment in a file written in any order. Packed weights and
// 2-byte scales, biases and weights are read where they lie, with the logits of the aligned file:
// bf16 scales and stacked experts (gemma4), f16 scales and biases (qwen2), a dense bf16 matrix
// among quantized ones of several widths (qwen3). Float32 tensors stay first, aligned.
TEST(WeightLayout, TensorsOffFourByteAlignmentAreReadWhereTheyLie) {
    for (const std::string architecture : {"gemma4", "qwen2", "qwen3"}) {
        SCOPED_TRACE(architecture);
        support::ScratchFolder scratch;
        const std::filesystem::path source = scratch.tinyModel(architecture, "source");
        const SafetensorsArchive archive = SafetensorsArchive::openFolder(source.string());
        std::vector<fixtures::RawTensor> floats, words, even, odd;
        for (const TensorView& t : archive.tensors()) {
            fixtures::RawTensor raw{t.name, std::string(dtypeName(t.dtype)), t.shape,
                                    std::vector<uint8_t>(static_cast<const uint8_t*>(t.data),
                                                         static_cast<const uint8_t*>(t.data) + t.bytes)};
            (t.dtype == DType::F32   ? floats
             : t.dtype == DType::U32 ? words
             : t.bytes % 4           ? odd
                                     : even)
                .push_back(std::move(raw));
        }
        const fixtures::RawTensor spare{"spare", "BF16", {1}, {0x80, 0x3f}};
        auto write = [&](const std::string& name, bool shifted) {
            std::vector<fixtures::RawTensor> tensors = floats;
            if (shifted)
                tensors.push_back(spare);
            for (const auto* part : {&words, &even, &odd})
                tensors.insert(tensors.end(), part->begin(), part->end());
            if (!shifted)
                tensors.push_back(spare);
            const std::filesystem::path folder = scratch.path / name;
            std::filesystem::copy(source, folder);
            std::filesystem::remove(folder / "model.safetensors");
            fixtures::writeSafetensors((folder / "model.safetensors").string(), tensors, true);
            return folder.string();
        };
        const std::string aligned = write("aligned", false), shifted = write("shifted", true);
        size_t offWords = 0, offScales = 0;
        for (const TensorView& t : SafetensorsArchive::openFolder(shifted).tensors()) {
            const bool off = reinterpret_cast<uintptr_t>(t.data) % 4 == 2;
            offWords += off && t.dtype == DType::U32;
            offScales += off && t.name.ends_with(".scales");
        }
        ASSERT_GT(offWords, 0u) << "the fixture no longer shifts the packed weights";
        ASSERT_GT(offScales, 0u) << "the fixture no longer shifts the scales";

        const std::vector<int32_t> prompt = {301, 72, 101, 108, 108, 111, 32, 119};
        for (const auto activations : {ActivationPrecision::Int8, ActivationPrecision::Float}) {
            std::vector<std::vector<float>> logits;
            for (const std::string& folder : {aligned, shifted}) {
                auto config = parseModelConfig(architecture, support::readFile(folder + "/config.json"));
                config.quantization.activations = activations;
                Transformer model(std::move(config), SafetensorsArchive::openFolder(folder));
                EXPECT_EQ(model.copiedBytes(), 0u) << folder;
                auto cache = model.newCache();
                logits.emplace_back(prompt.size() * size_t(model.config().vocabSize));
                ASSERT_TRUE(
                    model.forward(prompt.data(), int64_t(prompt.size()), *cache, logits.back().data(), true));
            }
            EXPECT_EQ(logits[0], logits[1]) << (activations == ActivationPrecision::Int8 ? "int8" : "float");
        }
    }
}

// The reference's logits of a 768-token prompt at every 64th position and the last.
struct LongGolden {
    std::vector<int64_t> positions;
    std::vector<std::vector<double>> logits;
};

LongGolden readLongGolden(const std::string& architecture) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = goldenFile(parser, architecture + ".long.json");
    LongGolden g;
    for (auto v : doc["positions"].get_array())
        g.positions.push_back(int64_t(v));
    g.logits = rowsOf(doc["logits"].get_array());
    return g;
}

TEST(LongPrompt, TheExactPathMatchesTheNumpyReference) {
    // Over a long prompt, keys and values rounded to half precision alone move these logits by up
    // to 2e-3 (gpt_oss at the last position by 3.5e-4 to 5.7e-4, depending on the prompt), and
    // latent attention's latents and rotated keys by up to 1.3e-3 (deepseek_v3, glm4_moe_lite).
    // The exact path keeps both in single precision, so only float arithmetic remains: whole, and
    // with the last token decoded on its own, its keys split between jobs. The prompt leaves the
    // closest router choice of the mixtures 1e-2 apart, far above that noise.
    constexpr int64_t kLength = 768;
    std::vector<int32_t> prompt(kLength);
    for (int64_t i = 0; i < kLength; ++i)
        prompt[size_t(i)] = int32_t((i * 113 + 3) % 300);
    ThreadPool pool(4);
    for (const std::string architecture :
         {"gpt_oss", "llama", "gemma3_text", "qwen3_5", "deepseek_v3", "glm4_moe_lite"}) {
        const LongGolden golden = readLongGolden(architecture);
        support::ScratchFolder scratch;
        const std::string folder = scratch.tinyModel(architecture);
        auto config =
            parseModelConfig(architecture, support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = ActivationPrecision::Float;
        Transformer model(std::move(config), SafetensorsArchive::openFolder(folder));
        const size_t vocab = size_t(model.config().vocabSize);
        ASSERT_EQ(golden.logits.front().size(), vocab);

        auto cache = model.newCache();
        std::vector<float> logits(size_t(kLength) * vocab);
        ASSERT_TRUE(model.forward(prompt.data(), kLength, *cache, logits.data(), true, {}, &pool));
        for (size_t i = 0; i < golden.positions.size(); ++i)
            EXPECT_LE(relativeError(logits.data() + size_t(golden.positions[i]) * vocab, golden.logits[i]),
                      2e-5)
                << architecture << " position " << golden.positions[i];

        auto stepped = model.newCache();
        std::vector<float> last(vocab);
        ASSERT_TRUE(model.forward(prompt.data(), kLength - 1, *stepped, last.data(), false, {}, &pool));
        ASSERT_TRUE(model.forward(prompt.data() + kLength - 1, 1, *stepped, last.data(), false, {}, &pool));
        ASSERT_EQ(golden.positions.back(), kLength - 1);
        EXPECT_LE(relativeError(last.data(), golden.logits.back()), 2e-5) << architecture << " decoded";
    }
}

} // namespace
