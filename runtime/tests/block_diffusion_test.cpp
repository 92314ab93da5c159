/*
 * Checks block-by-block generation on a tiny model against the tokens and logits stored in a JSON
 * file. The fixture loads the model and an empty prompt cache for each test. Its generate helper
 * runs the golden prompt into that cache, passes the resulting logits to generateBlocks and
 * records what the callback receives. The test body shares the cache and can inspect it
 * afterwards, but a second generation in one test needs a new cache first, since a run appends to
 * the tokens already held. The chat test takes the longer path through ChatSession and counts text
 * pieces.
 */
#include "generation/block_diffusion.h"
#include "generation/sampler.h"
#include "generation/transformer_prompt_cache.h"
#include "io/safetensors.h"
#include "model_test_support.h"
#include "models/config.h"
#include "models/transformer.h"

#include <algorithm>
#include <cmath>
#include <orvik/chat_session.h>
#include <orvik/model_container.h>
#include <simdjson.h>

using namespace orvik;

namespace {

using support::relativeError;

constexpr const char* kType = "nemotron_labs_diffusion";

// The numpy reference's greedy block diffusion on the tiny model (tools/reference, --blocks).
struct BlockGolden {
    // The reply is kept apart from the prompt, so tokens[0] is the first generated token.
    std::vector<int32_t> prompt, tokens;
    // One row per block position, each holding a value for the whole vocabulary.
    std::vector<std::vector<double>> firstStep; // the logits of the first block's first step
};

// The document element points into the parser's memory, so every value is copied out before the
// parser goes out of scope.
BlockGolden readBlockGolden() {
    simdjson::dom::parser parser;
    const simdjson::dom::element doc =
        parser.load((std::filesystem::path(ORVIK_SOURCE_DIR) /
                     "runtime/tests/data/models/nemotron_labs_diffusion.blocks.json")
                        .string());
    BlockGolden g;
    // simdjson reads integers as 64-bit, so each id is narrowed after the conversion.
    for (auto v : doc["prompt"].get_array())
        g.prompt.push_back(int32_t(int64_t(v)));
    for (auto v : doc["tokens"].get_array())
        g.tokens.push_back(int32_t(int64_t(v)));
    for (auto row : doc["first_step_logits"].get_array()) {
        g.firstStep.emplace_back();
        for (auto v : row.get_array())
            g.firstStep.back().push_back(double(v));
    }
    return g;
}

class BlockDiffusion : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = scratch.tinyModel(kType);
        // The reference is exact arithmetic, so products take their input exactly.
        auto config =
            parseModelConfig(kType, support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = ActivationPrecision::Float;
        // The precision has to be set before this line, because the model takes the config by
        // move. The vocabulary size below is read back from the model for the same reason.
        model = std::make_unique<Transformer>(std::move(config), SafetensorsArchive::openFolder(folder));
        vocab = size_t(model->config().vocabSize);
        cache = std::make_unique<TransformerPromptCache>(*model, 0);
    }

    struct Run {
        // The delivered blocks joined in order; `blocks` keeps the boundaries that joining loses.
        std::vector<int32_t> tokens;
        std::vector<size_t> blocks; // the length of each block delivered
        BlockReply reply;
    };
    // Greedy blocks after the golden prompt, on `cache`.
    Run generate(std::optional<int64_t> maxTokens, const std::unordered_set<int32_t>& stops = {},
                 std::stop_source* stopAfterABlock = nullptr,
                 std::optional<BlockDiffusionConfig> settings = std::nullopt) {
        // Filled by the prompt run with the logits that follow its last token, from which the
        // first token of the reply is chosen.
        std::vector<float> logits(vocab);
        EXPECT_TRUE(cache->run(golden.prompt.data(), golden.prompt.size(), logits.data(), {}));
        Sampler sampler(GenerateParameters{.temperature = 0});
        std::stop_source own;
        // Without a caller's source the local one is used, and nothing requests a stop on it. A
        // given source also acts as the switch that makes the callback below request one.
        std::stop_source& stop = stopAfterABlock ? *stopAfterABlock : own;
        Run run;
        // Settings passed by a test replace the model's own diffusion settings as a whole.
        run.reply = generateBlocks(*cache, settings.value_or(model->config().diffusion), sampler, logits,
                                   stops, maxTokens, stop.get_token(), [&](std::span<const int32_t> block) {
                                       run.tokens.insert(run.tokens.end(), block.begin(), block.end());
                                       run.blocks.push_back(block.size());
                                       // The request is made while the block is being delivered,
                                       // so it can only take effect after that block.
                                       if (stopAfterABlock)
                                           stop.request_stop();
                                   });
        return run;
    }

    // Members are destroyed in reverse order: the cache goes before the model it was built on, and
    // the folder goes last.
    support::ScratchFolder scratch;
    // Read while the fixture is constructed, so it is ready before SetUp runs.
    const BlockGolden golden = readBlockGolden();
    std::unique_ptr<Transformer> model;
    std::unique_ptr<TransformerPromptCache> cache;
    size_t vocab = 0;
};

TEST_F(BlockDiffusion, GreedyBlocksMatchTheNumpyReference) {
    ASSERT_TRUE(model->config().diffusion.enabled);
    ASSERT_EQ(golden.tokens.size(), 40u);
    // The limit of 40 is not a multiple of the block length 16: two full blocks make 32 and leave
    // 8 for the last.
    const Run run = generate(int64_t(golden.tokens.size()));
    EXPECT_EQ(run.tokens, golden.tokens);
    EXPECT_EQ(run.blocks, (std::vector<size_t>{16, 16, 8})) << "the last block ends at the limit";
    EXPECT_EQ(run.reply.reason, StopReason::length);
    EXPECT_EQ(run.reply.generated, 40);
    EXPECT_FALSE(run.reply.cancelled);

    // Every block but the last went into the cache, as a prefill of the same tokens leaves it:
    // what the bidirectional steps stored past the cache's length is gone.
    std::vector<int32_t> kept = golden.prompt;
    // The first 32 tokens are the two full blocks. The final 8 were delivered to the callback but
    // are not in the cache.
    kept.insert(kept.end(), golden.tokens.begin(), golden.tokens.begin() + 32);
    ASSERT_EQ(cache->tokens(), kept);
    std::vector<float> next(vocab), fresh(vocab);
    // Feeding one more token makes the model read everything the cache holds, so leftovers of the
    // denoising steps would show up in these logits.
    ASSERT_TRUE(cache->run(&golden.tokens[32], 1, next.data(), {}));
    kept.push_back(golden.tokens[32]);
    // A second cache on the same model takes the same tokens in a single run. The small tolerance
    // below leaves room for rounding between computing in pieces and at once.
    TransformerPromptCache prefilled(*model, 0);
    ASSERT_TRUE(prefilled.run(kept.data(), kept.size(), fresh.data(), {}));
    EXPECT_LE(relativeError(next.data(), std::vector<double>(fresh.begin(), fresh.end())), 1e-5);
}

// The golden tells a block read both ways from one read causally, as a prefill would.
TEST_F(BlockDiffusion, AStepReadsTheBlockBothWaysOverTheCache) {
    std::vector<float> logits(vocab);
    ASSERT_TRUE(cache->run(golden.prompt.data(), golden.prompt.size(), logits.data(), {}));
    // The canvas a first step starts from: position 0 holds the most likely token after the prompt
    // and the other 15 hold the mask token.
    std::vector<int32_t> canvas(16, model->config().diffusion.maskToken);
    canvas[0] = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    ASSERT_EQ(canvas[0], golden.tokens[0]);
    ASSERT_EQ(golden.firstStep.size(), canvas.size());

    // Both buffers are laid out by position, so the row for position t starts at t * vocab.
    std::vector<float> both(canvas.size() * vocab), causal(canvas.size() * vocab);
    ASSERT_TRUE(cache->denoise(canvas.data(), canvas.size(), both.data(), {}));
    EXPECT_EQ(cache->tokenCount(), int64_t(golden.prompt.size())) << "a step keeps nothing";
    // The comparison needs its own cache with the prompt in it, because the causal pass adds the
    // canvas to whatever cache it is given. The `logits` buffer is only reused as an output here;
    // its earlier contents have already served to choose canvas[0].
    auto fresh = model->newCache();
    ASSERT_TRUE(model->forward(golden.prompt.data(), int64_t(golden.prompt.size()), *fresh, logits.data()));
    ASSERT_TRUE(model->forward(canvas.data(), int64_t(canvas.size()), *fresh, causal.data(), true));
    double causalWorst = 0;
    for (size_t t = 0; t < canvas.size(); ++t) {
        EXPECT_LE(relativeError(both.data() + t * vocab, golden.firstStep[t]), 1e-3) << "position " << t;
        // Keeping the worst position is enough: one row far from the golden proves that the two
        // ways of reading give different results.
        causalWorst = std::max(causalWorst, relativeError(causal.data() + t * vocab, golden.firstStep[t]));
    }
    // The bound is 50 times the 1e-3 allowed above, so a step that read the block causally could
    // not pass the first check by luck.
    EXPECT_GT(causalWorst, 0.05) << "a causal read of the block passes for the model's";
}

// With a single step there is no later one to leave masked positions to. Position 0 comes from the
// prompt's logits, and positions 1 to 15 must each be the highest entry of their own first-step
// row, even where the full number of steps would settle on another token.
TEST_F(BlockDiffusion, TheLastStepAllowedFixesEveryPositionLeft) {
    // A copy, so the model's own settings stay as they were.
    BlockDiffusionConfig once = model->config().diffusion;
    once.steps = 1;
    const Run run = generate(16, {}, nullptr, once);
    ASSERT_EQ(run.tokens.size(), 16u);
    EXPECT_EQ(run.tokens[0], golden.tokens[0]);
    for (size_t t = 1; t < 16; ++t) {
        const auto& row = golden.firstStep[t];
        EXPECT_EQ(run.tokens[t], std::max_element(row.begin(), row.end()) - row.begin()) << "position " << t;
    }
}

// Uses real tokens of the golden reply as stop tokens. Stopping at position 18 keeps tokens 0 to
// 17, delivered as a block of 16 and a shortened one of 2. Stopping at 0 or 16 must not deliver an
// empty block, which the expected lengths would reveal.
TEST_F(BlockDiffusion, AStopTokenEndsTheReplyBeforeIt) {
    const struct {
        const char* where;
        size_t at; // the golden position of the stop token, its first occurrence
        std::vector<size_t> blocks;
    } cases[] = {
        {"the first token", 0, {}},
        {"the token that begins the second block", 16, {16}},
        {"inside the second block", 18, {16, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const int32_t token = golden.tokens[c.at];
        // If the token also occurred earlier, the reply would rightly end there and the expected
        // lengths would be wrong, so the case data is checked first.
        ASSERT_EQ(std::find(golden.tokens.begin(), golden.tokens.end(), token) - golden.tokens.begin(),
                  std::ptrdiff_t(c.at));
        // The previous case left its prompt and blocks in the cache, and the prompt has to start
        // from an empty one.
        cache = std::make_unique<TransformerPromptCache>(*model, 0);
        // No token limit is given, so the stop token is what has to end the reply.
        const Run run = generate(std::nullopt, {token});
        EXPECT_EQ(run.tokens, std::vector<int32_t>(golden.tokens.begin(), golden.tokens.begin() + c.at));
        EXPECT_EQ(run.blocks, c.blocks);
        EXPECT_EQ(run.reply.reason, StopReason::stop);
        // The stop token itself is not counted: stopping at position 16 reports 16 generated
        // tokens.
        EXPECT_EQ(run.reply.generated, int64_t(c.at));
        EXPECT_FALSE(run.reply.cancelled);
    }
}

TEST_F(BlockDiffusion, AStopRequestEndsTheReplyBetweenSteps) {
    // Requested after the first block: that block is delivered and not computed into the cache.
    std::stop_source stop;
    Run run = generate(std::nullopt, {}, &stop);
    EXPECT_TRUE(run.reply.cancelled);
    EXPECT_EQ(run.tokens, std::vector<int32_t>(golden.tokens.begin(), golden.tokens.begin() + 16));
    EXPECT_EQ(cache->tokenCount(), int64_t(golden.prompt.size()));

    // Requested before the first step: nothing is delivered.
    cache = std::make_unique<TransformerPromptCache>(*model, 0);
    // The helper requests its stop from inside the block callback, which is too late here, so the
    // call is spelled out with a source that is already stopped.
    std::vector<float> logits(vocab);
    ASSERT_TRUE(cache->run(golden.prompt.data(), golden.prompt.size(), logits.data(), {}));
    Sampler sampler(GenerateParameters{.temperature = 0});
    std::stop_source early;
    early.request_stop();
    int blocks = 0;
    const BlockReply reply = generateBlocks(*cache, model->config().diffusion, sampler, logits, {}, 40,
                                            early.get_token(), [&](std::span<const int32_t>) { ++blocks; });
    EXPECT_TRUE(reply.cancelled);
    EXPECT_EQ(blocks, 0);
}

// A chat turn streams a text piece per block, unless the folder asks for decoding a token at a time.
TEST(BlockDiffusionChat, TextArrivesABlockAtATime) {
    support::ScratchFolder scratch;
    const struct {
        const char* mode; // default_generation_mode, or none
        bool blocks;
    } cases[] = {{nullptr, true}, {"diffusion", true}, {"ar", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "none");
        // The mode also names the folder, so each case edits a config.json of its own.
        const std::string folder = scratch.tinyModel(kType, c.mode ? c.mode : "none");
        if (c.mode) {
            const std::filesystem::path config = std::filesystem::path(folder) / "config.json";
            std::string text = support::readFile(config);
            // Inserted right after the opening brace as the first key; the trailing comma joins it
            // to the fields already there.
            text.insert(text.find('{') + 1, "\"default_generation_mode\": \"" + std::string(c.mode) + "\", ");
            support::writeFile(config, text);
        }
        ChatSession session(loadContainer(folder), std::nullopt, {}, {.maxTokens = 40, .temperature = 0});
        std::vector<std::string> chunks;
        std::optional<Completion> completion;
        session.respond("Hello", [&](const GenerationEvent& event) {
            if (auto* chunk = std::get_if<TextChunk>(&event))
                chunks.push_back(chunk->text);
            else
                completion = std::get<Completion>(event);
        });
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->generationTokenCount, 40);
        EXPECT_EQ(completion->stopReason, StopReason::length);
        // In blocks, 40 tokens arrive as exactly three pieces. Decoding a token at a time has no
        // exact count, since text can be held back between tokens, so only more than three is
        // required.
        if (c.blocks)
            EXPECT_EQ(chunks.size(), 3u) << "blocks of 16, 16 and 8 tokens";
        else
            EXPECT_GT(chunks.size(), 3u);
    }
}

} // namespace
