/*
 * Runs whole chat turns on tiny models and checks the text, the event order, the token counts, the
 * history and the errors. Most tests go through the run helper, which gathers a turn's events into
 * a Reply. Expected text is seldom written down: it comes from another session given the same
 * input, which works because greedy or seeded sampling repeats itself. The parameterised tests
 * cover a model that decodes token by token and one that decodes in blocks, so their assertions
 * have to hold for both.
 */
#include "background_turn.h"
#include "model_test_support.h"

#include <filesystem>
#include <fstream>
#include <orvik/chat_session.h>
#include <orvik/errors.h>
#include <orvik/tokenizer.h>
#include <thread>

using namespace orvik;

namespace {

// What one turn delivered. The text is the chunks joined in order, and the completion stays empty
// when the turn was stopped before its end.
struct Reply {
    std::string text;
    std::vector<std::string> chunks;
    std::optional<Completion> completion;
};

// Runs one turn on the calling thread and returns once respond does. If respond throws, the
// exception passes through and the events gathered so far are lost with the local reply. A given
// stop source is also the switch for stopping at the first chunk.
Reply run(ChatSession& session, const std::string& prompt, std::stop_source* stopAfterFirstChunk = nullptr) {
    Reply reply;
    std::stop_source own;
    std::stop_source& stop = stopAfterFirstChunk ? *stopAfterFirstChunk : own;
    session.respond(
        prompt,
        [&](const GenerationEvent& event) {
            if (auto* chunk = std::get_if<TextChunk>(&event)) {
                // Together with the check in the other branch, this enforces the order of events:
                // any number of chunks, then at most one completion and nothing after it.
                EXPECT_FALSE(reply.completion) << "chunk after the completion";
                reply.chunks.push_back(chunk->text);
                reply.text += chunk->text;
                // Requested from inside the callback, so the chunk at hand is already recorded.
                // Further chunks may still follow, and repeating the request does no harm.
                if (stopAfterFirstChunk)
                    stop.request_stop();
            } else {
                EXPECT_FALSE(reply.completion) << "second completion";
                // An event that is not a chunk must be a completion; std::get throws for anything
                // else.
                reply.completion = std::get<Completion>(event);
            }
        },
        stop.get_token());
    return reply;
}

// Temperature 0 picks the most likely token each time, so two sessions with the same input can be
// compared by their text.
const GenerateParameters kGreedy{.maxTokens = 12, .temperature = 0};

// A decoder that samples a token at a time, and one that generates in blocks.
class TinyModelSession : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { container = loadContainer(scratch.tinyModel(GetParam())); }
    support::ScratchFolder scratch;
    std::shared_ptr<ModelContainer> container;
};

TEST_P(TinyModelSession, ReplyEndsWithACompletionCountingTheWholePrompt) {
    ChatSession session(container, std::string("Be brief."), {{"user", "Hi"}, {"assistant", "Hello"}},
                        kGreedy);
    Reply reply = run(session, "How are you?");
    ASSERT_TRUE(reply.completion);
    EXPECT_EQ(reply.completion->stopReason, StopReason::length);
    EXPECT_EQ(reply.completion->generationTokenCount, 12);
    // The conversation as the chat template should lay it out, ending with the opened assistant
    // turn. Encoding it separately shows that the reported count covers the system prompt and the
    // earlier messages as well as the new one.
    const std::string rendered =
        "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
        "<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>user\nHow are you?<|im_end|>\n"
        "<|im_start|>assistant\n";
    EXPECT_EQ(reply.completion->promptTokenCount,
              int64_t(container->tokenizer()->encode(rendered, false).size()));
    EXPECT_GE(reply.completion->promptTime, 0);
    EXPECT_GE(reply.completion->generateTime, 0);
    for (const auto& chunk : reply.chunks)
        EXPECT_FALSE(chunk.empty());
    auto history = session.history();
    // Two messages given at the start plus this turn's question and answer make four; the system
    // prompt is not part of the history.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[2].content, "How are you?");
    EXPECT_EQ(history[3].role, "assistant");
    EXPECT_EQ(history[3].content, reply.text);
}

// A model whose config.json gives `window` as its context.
std::shared_ptr<ModelContainer> withContextWindow(const support::ScratchFolder& scratch,
                                                  const std::string& type, int64_t window) {
    // The window is part of the folder name, so models with different windows can live side by
    // side in one scratch folder.
    const std::string folder = scratch.tinyModel(type, "windowed" + std::to_string(window));
    const std::filesystem::path config = std::filesystem::path(folder) / "config.json";
    std::string text = support::readFile(config);
    // Goes in as the first key of the object, with a comma to join it to the fields that follow.
    text.insert(text.find('{') + 1, "\"max_position_embeddings\": " + std::to_string(window) + ", ");
    // The temporary stream is flushed and closed at the end of this statement, before the folder
    // is loaded. Binary mode keeps the line endings as they were read.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    return loadContainer(folder);
}

TEST_P(TinyModelSession, APromptWithNoRoomForAReplyFailsBeforeAnythingIsComputed) {
    const std::string rendered = "<|im_start|>user\nHow are you?<|im_end|>\n<|im_start|>assistant\n";
    const int64_t promptTokens = int64_t(container->tokenizer()->encode(rendered, false).size());
    // Keeps the smaller window tried below, one less than this count, at 2 or more.
    ASSERT_GT(promptTokens, 2);
    // The first window is too short for the prompt itself. The second holds it exactly but leaves
    // no token for a reply, and must fail the same way.
    for (const int64_t window : {promptTokens - 1, promptTokens}) {
        const std::shared_ptr<ModelContainer> tight = withContextWindow(scratch, GetParam(), window);
        // Created here and handed to the session so the test can see afterwards that no prompt
        // token was computed.
        const std::shared_ptr<PromptCache> cache = tight->newPromptCache();
        ChatSession session(tight, std::nullopt, {}, kGreedy, cache);
        int events = 0;
        try {
            session.respond("How are you?", [&](const GenerationEvent&) { ++events; });
            ADD_FAILURE() << "no failure for a window of " << window;
        } catch (const ModelError& e) {
            const std::string sentence = e.what();
            EXPECT_NE(sentence.find("The prompt is " + std::to_string(promptTokens) + " tokens long"),
                      std::string::npos)
                << sentence;
            EXPECT_NE(sentence.find("holds " + std::to_string(window) + " tokens"), std::string::npos)
                << sentence;
        }
        EXPECT_EQ(events, 0);
        EXPECT_EQ(cache->tokenCount(), 0) << "nothing computed";
        // The failed question must not stay in the history, where it would become part of the next
        // prompt.
        EXPECT_TRUE(session.history().empty());
    }

    // One token of room is enough to answer; large counts are grouped.
    const std::shared_ptr<ModelContainer> roomy = withContextWindow(scratch, GetParam(), promptTokens + 1);
    // A copy limited to one token, so that prompt and reply together fill the window of
    // promptTokens + 1 exactly.
    GenerateParameters one = kGreedy;
    one.maxTokens = 1;
    ChatSession session(roomy, std::nullopt, {}, one);
    const Reply reply = run(session, "How are you?");
    ASSERT_TRUE(reply.completion);
    EXPECT_EQ(reply.completion->promptTokenCount, promptTokens);
    // A window of four digits is needed to see the grouping: the message must say 1,000 where the
    // smaller windows above appear as plain digits.
    ChatSession wordy(withContextWindow(scratch, GetParam(), 1000), std::nullopt, {}, kGreedy);
    std::string longPrompt;
    // 400 numbered words are meant to come to more than 1,000 tokens; should they fit after all,
    // the failure below reports it.
    for (int i = 0; i < 400; ++i)
        longPrompt += "word" + std::to_string(i) + " ";
    try {
        wordy.respond(longPrompt, [](const GenerationEvent&) {});
        ADD_FAILURE() << "a prompt of over a thousand tokens fits a window of 1,000";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("holds 1,000 tokens, reply included."), std::string::npos)
            << e.what();
    }
}

// The kept session answers its second turn with the first still in its cache, while the fresh one
// has to compute the same conversation from its history. Equal text shows that reuse changes
// nothing, and equal prompt counts show that tokens already in the cache are counted too.
TEST_P(TinyModelSession, FollowUpOnTheCacheEqualsAFreshSessionGivenTheHistory) {
    ChatSession kept(container, std::nullopt, {}, kGreedy);
    Reply first = run(kept, "Hello");
    Reply second = run(kept, "And then?");

    ChatSession fresh(container, std::nullopt, {{"user", "Hello"}, {"assistant", first.text}}, kGreedy);
    Reply again = run(fresh, "And then?");
    EXPECT_EQ(second.text, again.text);
    ASSERT_TRUE(second.completion && again.completion);
    EXPECT_EQ(second.completion->promptTokenCount, again.completion->promptTokenCount);
}

// Two separate sessions are used because a second turn in the same one would have a longer prompt.
// The text is sampled at temperature 1, so it is the shared seed that makes the replies agree.
TEST_P(TinyModelSession, SeedMakesSampledRepliesReproducible) {
    GenerateParameters sampled{
        .maxTokens = 16, .temperature = 1.0f, .topP = 0.9f, .repetitionPenalty = 1.3f, .seed = 42};
    ChatSession a(container, std::nullopt, {}, sampled), b(container, std::nullopt, {}, sampled);
    EXPECT_EQ(run(a, "Tell me").text, run(b, "Tell me").text);
}

TEST_P(TinyModelSession, StopEndsTheReplyWithoutACompletionAndKeepsThePartialReply) {
    // The limit of 50 is well above one block of 16, so the stop and not the length is what ends
    // the reply.
    ChatSession session(container, std::nullopt, {}, {.maxTokens = 50, .temperature = 0});
    std::stop_source stop;
    Reply reply = run(session, "Hello", &stop);
    EXPECT_FALSE(reply.completion);
    // A block is generated whole before its text goes out, so the stop cannot cut it short. Its
    // text may also come in more than one chunk, which is why the reply is compared with a
    // 16-token one instead of counting chunks.
    if (GetParam() == "nemotron_labs_diffusion") {
        // Stopped after its first block of 16, with any text held back from its end flushed.
        ChatSession oneBlock(container, std::nullopt, {}, {.maxTokens = 16, .temperature = 0});
        EXPECT_EQ(reply.text, run(oneBlock, "Hello").text);
    } else {
        EXPECT_EQ(reply.chunks.size(), 1u);
    }
    // What the user saw and what the next prompt will contain have to be the same partial text.
    EXPECT_EQ(session.history().back().content, reply.text);

    // The session stays usable and consistent with a fresh one.
    session.setParameters(kGreedy);
    // Copied before the next turn, which adds its own messages to the history.
    const auto before = session.history();
    Reply next = run(session, "Go on");
    ChatSession same(container, std::nullopt, before, kGreedy);
    EXPECT_EQ(next.text, run(same, "Go on").text);
}

TEST_P(TinyModelSession, StopTokenEndsTheReplyWithStopReasonStop) {
    // Every id an end token: the first sampled token ends the reply.
    std::string ids;
    for (int64_t id = 0; id < fixtures::TinyTokens::vocabSize; ++id)
        ids += (id ? ", " : "") + std::to_string(id);
    // Written into the folder that SetUp filled. The container loaded there has already read its
    // settings, so a second one is loaded to pick up the new list.
    support::writeFile(scratch.path / "model" / "generation_config.json",
                       "{\"eos_token_id\": [" + ids + "]}");
    auto stopping = loadContainer((scratch.path / "model").string());
    ChatSession session(stopping, std::nullopt, {}, kGreedy);
    Reply reply = run(session, "Hello");
    ASSERT_TRUE(reply.completion);
    EXPECT_EQ(reply.completion->stopReason, StopReason::stop);
    // The end token is not counted and gives no text. Unlike a stop request, it still produces a
    // completion.
    EXPECT_EQ(reply.completion->generationTokenCount, 0);
    EXPECT_TRUE(reply.text.empty());
}

TEST_P(TinyModelSession, ATurnOnItsOwnThreadDeliversChunksThenOneCompletion) {
    ChatSession session(container, std::nullopt, {}, kGreedy);
    // Declared after the session, so it is destroyed first and its thread has ended before the
    // session goes away.
    support::BackgroundTurn turn(session, "Hello");
    std::string text;
    int completions = 0;
    // The loop ends when the turn is over and the queue is empty. A failure on the turn's thread
    // is rethrown here and fails the test.
    while (auto event = turn.next()) {
        if (auto* chunk = std::get_if<TextChunk>(&*event)) {
            EXPECT_EQ(completions, 0);
            text += chunk->text;
        } else {
            ++completions;
        }
    }
    EXPECT_EQ(completions, 1);
    ChatSession other(container, std::nullopt, {}, kGreedy);
    EXPECT_EQ(run(other, "Hello").text, text);
}

TEST_P(TinyModelSession, TwoContainersRunAtOnce) {
    // Needs a folder name of its own, or it would share the default one with the fixture's model.
    auto second = loadContainer(scratch.tinyModel("llama", "second"));
    ChatSession a(container, std::nullopt, {}, kGreedy), b(second, std::nullopt, {}, kGreedy);
    std::string expectedA = run(a, "One").text, expectedB = run(b, "Two").text;
    // New sessions, because the first pair already has a turn in its history and would build a
    // different prompt. The expected texts were produced one after the other, so a difference now
    // points to the two models disturbing each other.
    ChatSession c(container, std::nullopt, {}, kGreedy), d(second, std::nullopt, {}, kGreedy);
    std::string gotA, gotB;
    // Each thread writes only its own string, which is read after both joins.
    std::thread t1([&] { gotA = run(c, "One").text; });
    std::thread t2([&] { gotB = run(d, "Two").text; });
    t1.join();
    t2.join();
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
}

// Runs each test of the suite once per model type. The second name is also compared in the stop
// test to choose its expectations, so the two spellings must agree.
INSTANTIATE_TEST_SUITE_P(Types, TinyModelSession, ::testing::Values("qwen3", "nemotron_labs_diffusion"));

TEST(ChatSessionWithoutTemplate, TurnFailsWithNoChatTemplate) {
    support::ScratchFolder scratch;
    const std::string folder = scratch.tinyModel("llama");
    auto config = support::readFile(folder + "/tokenizer_config.json");
    // Replaces the 15 characters of the quoted key and leaves its value, so the file remains valid
    // JSON without a template under the expected name.
    config.replace(config.find("\"chat_template\""), 15, "\"unused_field\"");
    support::writeFile(folder + "/tokenizer_config.json", config);
    auto container = loadContainer(folder);
    ChatSession session(container, std::nullopt, {}, kGreedy);
    EXPECT_THROW(run(session, "Hi"), NoChatTemplateError);
}

// Finite weights that overflow in use: the turn ends with its sentence, whether it samples or not,
// instead of streaming one token until the limit.
TEST(ChatSessionOverflow, OutputThatIsNoLongerANumberEndsTheTurnWithItsSentence) {
    support::ScratchFolder scratch;
    for (const std::string& type : std::vector<std::string>{"qwen3", "nemotron_labs_diffusion"}) {
        // One folder per model type, so the second model does not overwrite the first.
        const std::string folder = (scratch.path / type).string();
        fixtures::writeOverflowingTinyModel(folder, type);
        auto container = loadContainer(folder);
        // Zero takes the greedy path and 0.8 the sampling one; both have to notice the bad logits.
        for (const float temperature : {0.0f, 0.8f}) {
            SCOPED_TRACE(type + " at " + std::to_string(temperature));
            ChatSession session(container, std::nullopt, {}, {.maxTokens = 64, .temperature = temperature});
            Reply reply;
            try {
                reply = run(session, "Hi");
                ADD_FAILURE() << "the turn ended normally with " << reply.text.size() << " bytes";
            } catch (const ModelError& e) {
                // Only this part of the message is matched, so the words around it can change
                // without breaking the test.
                EXPECT_NE(std::string(e.what()).find("no longer a number"), std::string::npos);
            }
        }
    }
}

} // namespace
