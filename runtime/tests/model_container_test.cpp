/*
 * Checks that loading a model folder either gives a working container or fails with a message that
 * points at the cause. Most tests write a tiny model into a scratch folder, damage or extend its
 * files, load it and then look at the error text, the stop tokens or the active memory count.
 * Weight edits go through a read, change and rewrite of the whole safetensors file, so the folder
 * stays well formed apart from the one defect under test. Memory is compared with a baseline taken
 * just before the load, which means the baseline has to be read after the folder is prepared.
 */
#include "io/safetensors.h"
#include "model_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <orvik/chat_session.h>
#include <orvik/memory.h>
#include <orvik/model_container.h>
#include <orvik/tokenizer.h>

using namespace orvik;
using orvik::support::readFile;
using orvik::support::writeFile;

namespace {

// Turns the outcome of a load into text that can be compared. A load that succeeds gives "no
// failure", and its container is dropped at once, so the caller's memory count is not held up by
// it.
std::string loadFailure(const std::string& folder) {
    try {
        loadContainer(folder);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Rewrites a model's weights file after `change` has edited its tensors.
void editWeights(const std::string& folder,
                 const std::function<void(std::vector<fixtures::RawTensor>&)>& change) {
    std::vector<fixtures::RawTensor> tensors;
    {
        // The archive lives in its own scope so that it is gone before the file it was opened from
        // is rewritten below. The bytes are copied out of t.data for the same reason: they have to
        // outlive the archive.
        auto archive = SafetensorsArchive::openFolder(folder);
        for (const auto& t : archive.tensors()) {
            const auto* bytes = static_cast<const uint8_t*>(t.data);
            tensors.push_back({t.name, std::string(dtypeName(t.dtype)), t.shape, {bytes, bytes + t.bytes}});
        }
    }
    change(tensors);
    fixtures::writeSafetensors(folder + "/model.safetensors", tensors);
}

// The name must be present, since the search result is dereferenced as it is. The reference points
// into the vector, so it holds until tensors are added or removed.
fixtures::RawTensor& tensor(std::vector<fixtures::RawTensor>& tensors, const std::string& name) {
    return *std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; });
}

TEST(LoadContainer, RegisteredArchitecturesAreTheDenseAndHybridDecoders) {
    // Vector equality compares order as well as content, so registering an architecture, or moving
    // one, means editing this list at the same position. The prompt cache tests run once for each
    // entry of the same function's result.
    EXPECT_EQ(registeredArchitectures(), (std::vector<std::string>{"mistral",        "mixtral",
                                                                   "llama",          "phi",
                                                                   "phi3",           "phimoe",
                                                                   "gemma",          "gemma2",
                                                                   "gemma3",         "gemma3_text",
                                                                   "gemma3n",        "gemma4",
                                                                   "gemma4_unified", "gemma4_text",
                                                                   "qwen2",          "qwen3",
                                                                   "qwen3_moe",      "qwen3_next",
                                                                   "qwen3_5",        "qwen3_5_moe",
                                                                   "qwen3_5_text",   "qwen3_5_moe_text",
                                                                   "starcoder2",     "cohere",
                                                                   "openelm",        "deepseek_v3",
                                                                   "granite",        "glm4_moe",
                                                                   "glm4_moe_lite",  "acereason",
                                                                   "bitnet",         "smollm3",
                                                                   "lfm2",           "gpt_oss",
                                                                   "lille-130m",     "olmoe",
                                                                   "olmo2",          "olmo3",
                                                                   "bailing_moe",    "lfm2_moe",
                                                                   "nanochat",       "afmoe",
                                                                   "mistral3",       "internlm2",
                                                                   "glm4",           "exaone4",
                                                                   "ernie4_5",       "minicpm",
                                                                   "mimo",           "apertus",
                                                                   "baichuan_m1",    "mamba2",
                                                                   "nemotron_h",     "granitemoehybrid",
                                                                   "jamba"}));
}

TEST(LoadContainer, UnknownModelTypeNamesTheType) {
    support::ScratchFolder scratch;
    // The folder has a config and nothing else, so the exact message below also shows that the
    // type is rejected before a tokenizer or weights are missed.
    writeFile(scratch.path / "config.json", R"({"model_type": "bert", "hidden_size": 8})");
    EXPECT_EQ(loadFailure(scratch.str()), "Unsupported model type: bert");
}

TEST(LoadContainer, WeightsBeyondAvailableMemoryFailBeforeAnyIsRead) {
    support::ScratchFolder scratch;
    const std::string folder = scratch.tinyModel("llama");
    const size_t before = memory::activeMemory();
    // Leaves 4096 bytes of headroom over what is already in use, less than the tiny model needs,
    // so the load has to be refused.
    memory::setMemoryLimitForTesting(before + 4096);
    std::string text;
    try {
        loadContainer(folder);
    } catch (const OutOfMemoryError& e) {
        // If nothing is thrown the text stays empty and the search for "memory" fails the test. An
        // exception of another type is not caught here and fails it too.
        text = e.what();
    }
    // The limit is shared by the process, so it is put back before the checks and before other
    // tests load their models.
    memory::setMemoryLimitForTesting(0);
    EXPECT_NE(text.find("memory"), std::string::npos) << text;
    // Equality with the baseline shows that the refused load left nothing allocated.
    EXPECT_EQ(memory::activeMemory(), before);
}

TEST(LoadContainer, BrokenFoldersFailWithoutPathsOrTheWordMemory) {
    // One way to damage a good folder, with the pieces of text its error must contain. An empty
    // list asks just for some failure, as in the tokenizer case.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> breakIt;
        std::vector<std::string> expected; // pieces of the text
    };
    // Builds a breakIt function for one tensor name. The name is captured by value because the
    // returned function runs later, in the loop, when the argument no longer exists.
    auto dropTensor = [](const std::string& name) {
        return [name](const std::string& f) {
            editWeights(f,
                        [&](auto& ts) { std::erase_if(ts, [&](const auto& t) { return t.name == name; }); });
        };
    };
    const Case cases[] = {
        {"no config",
         [](const std::string& f) { std::filesystem::remove(f + "/config.json"); },
         {"config.json"}},
        {"no model type", [](const std::string& f) { writeFile(f + "/config.json", "{}"); }, {"model_type"}},
        {"no tokenizer", [](const std::string& f) { std::filesystem::remove(f + "/tokenizer.json"); }, {}},
        {"absurd heads",
         [](const std::string& f) {
             auto c = readFile(f + "/config.json");
             // The 24 characters replaced are exactly the quoted key, the colon, the space and the
             // digit 4, so the rest of the JSON stays valid. The match depends on the fixture
             // writing the key with this spacing and value. The huge count must be refused as a
             // config error, not surface as a failed allocation.
             c.replace(c.find("\"num_attention_heads\": 4"), 24, "\"num_attention_heads\": 4000000");
             writeFile(f + "/config.json", c);
         },
         {"config.json", "num_attention_heads"}},
        {"missing tensor", dropTensor("model.norm.weight"), {"model.norm.weight"}},
        {"missing scales partner",
         dropTensor("model.layers.1.mlp.up_proj.biases"),
         {"model.layers.1.mlp.up_proj.biases"}},
        {"wrong shape",
         [](const std::string& f) {
             editWeights(f, [](auto& ts) {
                 // Edits the shape alone and leaves the bytes as they were, so the error has to
                 // come from the declared shape.
                 tensor(ts, "model.layers.0.self_attn.k_proj.scales").shape = {16, 4};
             });
         },
         {"model.safetensors", "model.layers.0.self_attn.k_proj.scales", "shape"}},
        {"wrong dtype",
         [](const std::string& f) {
             editWeights(f, [](auto& ts) {
                 auto& t = tensor(ts, "model.layers.0.input_layernorm.weight");
                 // Relabels the tensor without converting its bytes.
                 t.dtype = "I16";
             });
         },
         {"model.safetensors", "model.layers.0.input_layernorm.weight", "dtype"}},
        {"NaN weight",
         [](const std::string& f) {
             editWeights(f, [](auto& ts) {
                 auto& t = tensor(ts, "model.layers.1.post_attention_layernorm.weight");
                 // This pattern is a NaN both as BF16 and as F16, because in either format the
                 // exponent bits are all ones and the mantissa is not zero. Written at byte 6, it
                 // replaces the fourth two-byte element, so looking at the first element is not
                 // enough to find it.
                 const uint16_t nan = 0x7fc0;
                 std::memcpy(t.bytes.data() + 6, &nan, 2);
             });
         },
         {"model.safetensors", "model.layers.1.post_attention_layernorm.weight", "finite"}},
        {"infinite last scale",
         [](const std::string& f) {
             editWeights(f, [](auto& ts) {
                 auto& t = tensor(ts, "model.layers.0.mlp.down_proj.scales");
                 // The infinity pattern below depends on the format, so other dtypes stop here.
                 // The assertion leaves just this lambda, which is allowed because it returns
                 // void.
                 ASSERT_TRUE(t.dtype == "F16" || t.dtype == "BF16") << t.dtype;
                 // The two patterns are not interchangeable: 0x7c00 is infinity in F16 but a
                 // finite number in BF16, and 0x7f80 is infinity in BF16 but a NaN in F16.
                 const uint16_t infinity = t.dtype == "F16" ? 0x7c00 : 0x7f80;
                 // Overwrites the last two bytes, the final element, so a check that stops short
                 // of the end would miss it.
                 std::memcpy(t.bytes.data() + t.bytes.size() - 2, &infinity, 2);
             });
         },
         {"model.safetensors", "model.layers.0.mlp.down_proj.scales", "finite"}},
        {"truncated weights",
         [](const std::string& f) {
             auto bytes = readFile(f + "/model.safetensors");
             // Keeps the first half, so the file ends before the content it describes does.
             writeFile(f + "/model.safetensors", bytes.substr(0, bytes.size() / 2));
         },
         {"model.safetensors"}},
    };
    for (const auto& c : cases) {
        // Built anew for each case. The folder name comes from the running test, so every case
        // uses the same path, and the previous case's folder is removed at the end of its
        // iteration.
        support::ScratchFolder scratch;
        const std::string folder = scratch.tinyModel("llama");
        c.breakIt(folder);
        // Read after the damage is done, so that the comparison at the end covers the load alone.
        const size_t before = memory::activeMemory();
        const std::string text = loadFailure(folder);
        EXPECT_NE(text, "no failure") << c.what;
        for (const auto& piece : c.expected)
            EXPECT_NE(text.find(piece), std::string::npos) << c.what << ": " << text;
        // Messages may name a file such as config.json, but not the folder it lies in.
        EXPECT_EQ(text.find(scratch.str()), std::string::npos) << c.what << ": " << text;
        // Keeps damaged input distinct from the out-of-memory error, whose text does contain this
        // word.
        EXPECT_EQ(text.find("memory"), std::string::npos) << c.what << ": " << text;
        memory::clearCache();
        EXPECT_EQ(memory::activeMemory(), before) << c.what;
    }
}

TEST(LoadContainer, StopTokensJoinConfigGenerationConfigAndTokenizer) {
    support::ScratchFolder scratch;
    const std::string folder = scratch.tinyModel("qwen3");
    // Adds a second source of stop tokens beside the model's config and tokenizer. Token 7 comes
    // from here alone.
    writeFile(folder + "/generation_config.json", R"({"eos_token_id": [7, 302]})");
    auto container = loadContainer(folder);
    auto stops = container->stopTokenIds();
    // Sorted because the order of the stop tokens is not what is being checked.
    std::sort(stops.begin(), stops.end());
    // Three entries are expected although this file alone lists 7 and 302, so 302 has to be one of
    // the two named tokens, and a token given by several sources must appear once.
    EXPECT_EQ(stops, (std::vector<int32_t>{7, fixtures::TinyTokens::endOfText, fixtures::TinyTokens::imEnd}));
    EXPECT_EQ(container->modelType(), "qwen3");
    EXPECT_EQ(container->tokenizer()->eosTokenId(), fixtures::TinyTokens::imEnd);
}

TEST(LoadContainer, ActiveMemoryReturnsToItsBaselineAfterTheModelGoes) {
    support::ScratchFolder scratch;
    const std::string folder = scratch.tinyModel("gemma3");
    // Clears the cache before the baseline as well as before the final reading, so both are taken
    // in the same state.
    memory::clearCache();
    const size_t before = memory::activeMemory();
    {
        auto container = loadContainer(folder);
        EXPECT_GT(memory::activeMemory(), before);
        // A short reply is generated so that memory taken while running, such as the session's
        // prompt cache, is covered too. Session and container both end with this block, and the
        // final count is valid only after that.
        ChatSession session(container, std::nullopt, {}, {.maxTokens = 4, .temperature = 0});
        session.respond("Hi", [](const GenerationEvent&) {});
    }
    memory::clearCache();
    EXPECT_EQ(memory::activeMemory(), before);
}

} // namespace
