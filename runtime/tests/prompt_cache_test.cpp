/*
 * Checks that reusing a prompt cache changes how much is computed but not what the model answers.
 * The parameterized tests run for every registered architecture and work at two levels: directly
 * on a TransformerPromptCache, comparing logits with those of a fresh prefill, and through
 * ChatSession, comparing greedy replies and reuse counts with a session that has no cache. In
 * both, a cache is first filled by an earlier turn, then matched against a new prompt, and just
 * the remaining tokens are run. The single tests at the end cover replaced replies, templates that
 * rewrite past turns, caches from another container, and the cache's lifetime.
 */
#include "generation/language_model.h"
#include "generation/transformer_prompt_cache.h"
#include "io/safetensors.h"
#include "model_test_support.h"
#include "models/config.h"

#include <algorithm>
#include <cmath>
#include <orvik/chat_session.h>
#include <orvik/scripted_model.h>

using namespace orvik;

namespace {

using support::relativeError;

// Repeatable token ids from 0 to 299. Salt 1 starts 102, 143, 184 and salt 2 starts at 199. Since
// 41 shares no factor with 300, no id repeats within the first 300. The salts used below make each
// new tail differ from the cached tokens at its very first position, which the expected reuse
// counts rely on.
std::vector<int32_t> someTokens(size_t n, int32_t salt) {
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int32_t((i * 41 + size_t(salt) * 97 + 5) % 300);
    return out;
}

std::vector<int32_t> joined(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every registered architecture, the recurrent hybrids among them.
class PromptCacheOf : public ::testing::TestWithParam<std::string> {
protected:
    // Loads the folder twice: the container serves the session tests, and a separately built model
    // with float activations serves the tests that drive a cache directly.
    void SetUp() override {
        const std::string folder = scratch.tinyModel(GetParam());
        container = loadContainer(folder);
        // Float activations, so that what is compared is the cache's bookkeeping alone.
        auto config =
            parseModelConfig(GetParam(), support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = ActivationPrecision::Float;
        model = std::make_unique<Transformer>(std::move(config), SafetensorsArchive::openFolder(folder));
        // Read from the model because the config was moved into it. A run writes logits for one
        // position, so buffers of this size are enough.
        vocab = size_t(model->config().vocabSize);
    }
    std::shared_ptr<TransformerPromptCache> newCache() const {
        return std::make_shared<TransformerPromptCache>(*model, 0);
    }
    // Logits of a fresh prefill of the whole prompt.
    std::vector<float> fresh(const std::vector<int32_t>& prompt) const {
        auto cache = newCache();
        std::vector<float> logits(vocab);
        // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(cache->run(prompt.data(), prompt.size(), logits.data(), {}));
        return logits;
    }

    // Declared first and so destroyed last, after the container and model that were loaded from
    // it.
    support::ScratchFolder scratch;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<Transformer> model;
    size_t vocab = 0;
};

// The cache of a finished turn: a prompt prefilled in steps, then a reply decoded a token at a
// time. A later prompt adopts it up to the first differing token (to the latest recurrent
// checkpoint at or before it) and, computing only the rest, gives a fresh prefill's logits.
TEST_P(PromptCacheOf, AdoptedPrefixGivesTheLogitsOfAFreshPrefill) {
    // 48 tokens make three prefill steps of 16, and with the 6 reply tokens the cache ends at 54.
    const auto question = someTokens(48, 1), reply = someTokens(6, 2);
    // A cache without recurrent state can be cut back to any token. One with it can resume only
    // where a state was kept, hence the two expected counts in each case.
    const bool recurrent = model->newCache()->recurrent() != nullptr;
    const struct {
        const char* name;
        std::vector<int32_t> prompt;
        int64_t kept; // attention only; recurrent layers resume from their checkpoint at 48
        int64_t keptRecurrent;
    } cases[] = {
        {"at the turn boundary", joined({question, reply, someTokens(20, 3)}), 54, 54},
        {"inside the reply", joined({question, {reply.begin(), reply.begin() + 3}, someTokens(20, 4)}), 51,
         48},
        {"inside the question", joined({{question.begin(), question.begin() + 40}, someTokens(20, 5)}), 40,
         32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cache = newCache();
        std::vector<float> logits(vocab);
        // The step size matters: the ends of these steps are the checkpoints that the recurrent
        // counts above refer to.
        for (size_t at = 0; at < question.size(); at += 16)
            ASSERT_TRUE(cache->run(question.data() + at, 16, logits.data(), {}));
        for (int32_t token : reply)
            ASSERT_TRUE(cache->run(&token, 1, logits.data(), {}));
        ASSERT_EQ(cache->tokenCount(), 54);

        // The limit holds back at least the last token, because logits come from running a token
        // and not from the cache.
        const int64_t kept = cache->adopt(c.prompt, c.prompt.size() - 1);
        EXPECT_EQ(kept, recurrent ? c.keptRecurrent : c.kept);
        EXPECT_EQ(cache->tokenCount(), kept);
        // In the first case the prompt has 74 tokens and 54 are kept, so 20 are run. In the third,
        // 20 of 60 are run, or 28 with recurrent layers.
        ASSERT_TRUE(cache->run(c.prompt.data() + kept, c.prompt.size() - size_t(kept), logits.data(), {}));
        // The tolerance allows for rounding, as the reference runs the whole prompt in one step
        // while the cache was filled in several.
        EXPECT_LE(relativeError(logits, fresh(c.prompt)), 1e-4);
        EXPECT_EQ(cache->tokenCount(), int64_t(c.prompt.size()));
    }
}

TEST_P(PromptCacheOf, AdoptionLeavesTheLimitToBeComputed) {
    const auto prompt = someTokens(30, 6);
    auto cache = newCache();
    std::vector<float> logits(vocab);
    ASSERT_TRUE(cache->run(prompt.data(), prompt.size(), logits.data(), {}));
    // The prompt equals the cached tokens in full, so without the limit all 30 would match and
    // nothing would be left to run.
    const int64_t kept = cache->adopt(prompt, prompt.size() - 1);
    // An upper bound and not an equality, since recurrent layers may have no checkpoint at 29 and
    // then keep less.
    EXPECT_LE(kept, 29);
    ASSERT_TRUE(cache->run(prompt.data() + kept, prompt.size() - size_t(kept), logits.data(), {}));
    EXPECT_LE(relativeError(logits, fresh(prompt)), 1e-4);
}

// Temperature 0 makes replies repeatable, so that the texts of two sessions can be compared. The
// small prefill step splits longer prompts into several steps.
const GenerateParameters kGreedy{.maxTokens = 8, .temperature = 0, .prefillStepSize = 16};

struct Turn {
    std::string text;
    Completion completion;
};

// Gathers one turn's text chunks and its completion record. An event that is not a text chunk is
// taken to be the completion, and std::get throws if it is something else.
Turn respond(ChatSession& session, const std::string& prompt) {
    Turn turn;
    session.respond(prompt, [&](const GenerationEvent& event) {
        if (auto* chunk = std::get_if<TextChunk>(&event))
            turn.text += chunk->text;
        else
            turn.completion = std::get<Completion>(event);
    });
    return turn;
}

// A session rebuilt from the stored conversation over the cache the last one left answers as a
// session without a cache does, computing only what is not cached.
TEST_P(PromptCacheOf, RebuiltSessionOverTheCacheAnswersAsAFreshOne) {
    const std::string question = "Tell me about the weather in the hills this morning.";
    ChatSession first(container, std::string("Be brief."), {}, kGreedy);
    const Turn answer = respond(first, question);
    EXPECT_EQ(answer.completion.reusedTokenCount, 0);
    // Read now because the rebuilt session works on this same cache object and changes its count.
    const int64_t cachedBefore = first.promptCache()->tokenCount();
    EXPECT_GE(cachedBefore, answer.completion.promptTokenCount);

    // The history holds text, not tokens, so the rebuilt session has to render and encode it
    // again. Reuse then depends on how far those tokens agree with the cached ones.
    const std::vector<ChatMessage> stored{{"user", question}, {"assistant", answer.text}};
    ChatSession rebuilt(container, std::string("Be brief."), stored, kGreedy, first.promptCache());
    ChatSession uncached(container, std::string("Be brief."), stored, kGreedy);
    const Turn next = respond(rebuilt, "And tonight?");
    const Turn expected = respond(uncached, "And tonight?");
    EXPECT_EQ(next.text, expected.text);
    // The prompt count covers the whole prompt, reused tokens included, so it has to be the same
    // with and without a cache.
    EXPECT_EQ(next.completion.promptTokenCount, expected.completion.promptTokenCount);
    EXPECT_EQ(expected.completion.reusedTokenCount, 0);
    // At least the first turn's prompt (the recurrent layers' checkpoint), at most what was cached.
    EXPECT_GE(next.completion.reusedTokenCount, answer.completion.promptTokenCount);
    EXPECT_LE(next.completion.reusedTokenCount, cachedBefore);
}

INSTANTIATE_TEST_SUITE_P(Registered, PromptCacheOf, ::testing::ValuesIn(registeredArchitectures()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // lille-130m becomes lille_130m.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(PromptCache, ReplacedReplyIsReusedUpToWhereItDiffers) {
    support::ScratchFolder scratch;
    auto container = loadContainer(scratch.tinyModel("qwen3"));
    const auto& tokenizer = *container->tokenizer();
    ChatSession session(container, std::nullopt, {}, kGreedy);
    respond(session, "Hello there");
    // The caller keeps the reply in its own form, which the next turn renders.
    session.replaceLastReply("Hi! Nice to meet you.");
    const Turn next = respond(session, "Go on");
    // The part of the conversation that comes before the reply and is not touched by replacing it.
    const std::string head = "<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n";
    const auto headTokens = tokenizer.encode(head, false);
    // A lower bound, because the generated reply may happen to begin with the same tokens as its
    // replacement.
    EXPECT_GE(next.completion.reusedTokenCount, int64_t(headTokens.size()));
    EXPECT_EQ(session.history()[1].content, "Hi! Nice to meet you.");
    // The reference is given the replaced reply as its history, so equal text shows that nothing
    // of the generated reply is left in the cached state.
    ChatSession uncached(container, std::nullopt,
                         {{"user", "Hello there"}, {"assistant", "Hi! Nice to meet you."}}, kGreedy);
    EXPECT_EQ(respond(uncached, "Go on").text, next.text);
}

// A template that drops the reasoning from earlier replies renders a past turn differently from
// how it was generated: reuse stops at the first token where the two differ, and no later.
TEST(PromptCache, PastTurnRenderedDifferentlyIsReusedUpToTheFirstDifferingToken) {
    support::ScratchFolder scratch;
    const std::string folder = scratch.tinyModel("qwen3");
    auto config = support::readFile(folder + "/tokenizer_config.json");
    const std::string content = "message['content']";
    // The new expression applies to assistant messages that are not the last one and keeps the
    // trimmed text after the closing think tag. Its string literals use single quotes, so it can
    // stand inside the JSON string that holds the template.
    config.replace(config.find(content), content.size(),
                   "(message['content'].split('</think>')[-1] | trim if message['role'] == 'assistant' and "
                   "not loop.last else message['content'])");
    support::writeFile(folder + "/tokenizer_config.json", config);
    // Loaded after the edit, so that the container gets the changed template.
    auto container = loadContainer(folder);
    const auto& language = *std::static_pointer_cast<LanguageModelContainer>(container);
    const auto& tokenizer = *container->tokenizer();

    // The first turn as the model generated it, reasoning included.
    const std::string reply = "<think>The user greets me.</think>\n\nHello! How can I help?";
    // The cache has to come from this container, since a session refuses one from another.
    auto cache = std::dynamic_pointer_cast<TransformerPromptCache>(container->newPromptCache());
    // Prompt and reply are encoded as one string and run into the cache directly, which fixes the
    // reply's text instead of leaving it to the tiny model.
    const auto generated = tokenizer.encode(language.renderPrompt({{"user", "Hi"}}) + reply, false);
    std::vector<float> logits(size_t(language.model().config().vocabSize));
    ASSERT_TRUE(cache->run(generated.data(), generated.size(), logits.data(), {}));

    const std::vector<ChatMessage> stored{{"user", "Hi"}, {"assistant", reply}};
    auto next = stored;
    next.push_back({"user", "Tell me more"});
    const auto rendered = tokenizer.encode(language.renderPrompt(next), false);
    // Confirms that the changed template is in effect. If the reasoning were still rendered, the
    // two token sequences would not part where this test needs them to.
    ASSERT_EQ(language.renderPrompt(next).find("think"), std::string::npos);
    // Passing both ends lets the sequences differ in length. The distance to the first difference
    // is the number of tokens that can be reused.
    const auto differ = std::mismatch(generated.begin(), generated.end(), rendered.begin(), rendered.end());
    const int64_t common = int64_t(differ.first - generated.begin());
    ASSERT_GT(common, 0);
    // The difference has to fall inside the cached tokens, otherwise the whole cache would match
    // and no cut would be tested.
    ASSERT_LT(common, int64_t(generated.size()));

    ChatSession session(container, std::nullopt, stored, kGreedy, cache);
    const Turn turn = respond(session, "Tell me more");
    // Equality catches both a reuse that stops too early and one that runs past the first
    // difference.
    EXPECT_EQ(turn.completion.reusedTokenCount, common);
    ChatSession uncached(container, std::nullopt, stored, kGreedy);
    EXPECT_EQ(respond(uncached, "Tell me more").text, turn.text);
}

TEST(PromptCache, CacheOfAnotherContainerIsRefused) {
    support::ScratchFolder scratch;
    // Both models have the same architecture, so the refusal has to rest on which container made
    // the cache and not on its kind.
    auto a = loadContainer(scratch.tinyModel("qwen3", "a"));
    auto b = loadContainer(scratch.tinyModel("qwen3", "b"));
    EXPECT_THROW(ChatSession(a, std::nullopt, {}, kGreedy, b->newPromptCache()), std::invalid_argument);
    scripted::writeFolder(scratch.str() + "/scripted", "{}");
    auto s = loadContainer(scratch.str() + "/scripted");
    // Scripted and transformer containers must refuse each other's caches in both directions.
    EXPECT_THROW(ChatSession(s, std::nullopt, {}, kGreedy, a->newPromptCache()), std::invalid_argument);
    EXPECT_THROW(ChatSession(a, std::nullopt, {}, kGreedy, s->newPromptCache()), std::invalid_argument);
}

TEST(PromptCache, FreedWithTheLastReference) {
    support::ScratchFolder scratch;
    auto container = loadContainer(scratch.tinyModel("llama"));
    // A weak reference watches the cache without keeping it alive.
    std::weak_ptr<PromptCache> watched;
    {
        ChatSession session(container, std::nullopt, {}, kGreedy);
        respond(session, "Hello");
        watched = session.promptCache();
        // The turn must have stored something, or the release checked below would mean little. The
        // temporary reference from lock ends with this statement.
        EXPECT_GT(watched.lock()->bytes(), 0u);
    }
    // The container is still alive here, so this also shows that it keeps no reference to the
    // caches it hands out.
    EXPECT_TRUE(watched.expired());
}

} // namespace
