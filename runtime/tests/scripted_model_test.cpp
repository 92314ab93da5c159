#include "background_turn.h"
#include "model_test_support.h"

#include <orvik/chat_session.h>
#include <orvik/scripted_model.h>

using namespace orvik;

namespace {

struct Events {
    std::string text;
    std::vector<Completion> completions;
};

Events drain(support::BackgroundTurn& stream) {
    Events e;
    while (auto event = stream.next()) {
        if (auto* chunk = std::get_if<TextChunk>(&*event))
            e.text += chunk->text;
        else
            e.completions.push_back(std::get<Completion>(*event));
    }
    return e;
}

class Scripted : public ::testing::Test {
protected:
    std::shared_ptr<ModelContainer> load(const std::string& script) {
        scripted::writeFolder(scratch.str(), script);
        return loadContainer(scratch.str());
    }
    void TearDown() override { scripted::closeAllGates(); }
    support::ScratchFolder scratch;
};

TEST_F(Scripted, TurnsPlayTheirStepsInOrderAndTheLastRepeats) {
    auto container = load(R"({"turns": [
        {"steps": [{"chunk": "Hel"}, {"delay": 0.01}, {"chunk": "lo"}],
         "completion": {"promptTokenCount": 3, "generationTokenCount": 2, "promptTime": 0.5, "generateTime": 0.25,
                        "stopReason": "length"}},
        {"steps": [{"echo": true}]}]})");
    EXPECT_EQ(container->modelType(), "orvik_scripted");
    ChatSession session(container, std::string(""), {{"user", "Earlier"}, {"assistant", "Reply"}}, {});
    support::BackgroundTurn first(session, "Hi");
    Events e = drain(first);
    EXPECT_EQ(e.text, "Hello");
    ASSERT_EQ(e.completions.size(), 1u);
    EXPECT_EQ(e.completions[0].promptTokenCount, 3);
    EXPECT_EQ(e.completions[0].generationTokenCount, 2);
    EXPECT_DOUBLE_EQ(e.completions[0].promptTime, 0.5);
    EXPECT_DOUBLE_EQ(e.completions[0].generateTime, 0.25);
    EXPECT_EQ(e.completions[0].stopReason, StopReason::length);

    for (const char* prompt : {"Second", "Third"}) {
        support::BackgroundTurn next(session, prompt);
        Events n = drain(next);
        EXPECT_EQ(n.text, prompt);
        ASSERT_EQ(n.completions.size(), 1u);
        EXPECT_EQ(n.completions[0].generationTokenCount, 1);
        EXPECT_EQ(n.completions[0].stopReason, StopReason::stop);
    }

    // Instructions (even empty) come first as a system message; history and turns follow.
    auto transcript = scripted::transcript(*container);
    ASSERT_EQ(transcript.size(), 3u);
    const auto& last = transcript[2];
    ASSERT_EQ(last.size(), 8u);
    EXPECT_EQ(last[0].role, "system");
    EXPECT_EQ(last[0].content, "");
    EXPECT_EQ(last[1].content, "Earlier");
    EXPECT_EQ(last[3].content, "Hi");
    EXPECT_EQ(last[4].content, "Hello");
    EXPECT_EQ(last[7].content, "Third");
}

TEST_F(Scripted, ErrorsFailTheTurnAfterTheChunksBeforeThem) {
    auto container = load(R"({"turns": [{"steps": [{"chunk": "Par"}, {"error": "The model broke"}]}]})");
    ChatSession session(container, std::nullopt, {}, {});
    support::BackgroundTurn stream(session, "Hi");
    auto chunk = stream.next();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(std::get<TextChunk>(*chunk).text, "Par");
    try {
        stream.next();
        FAIL() << "no failure";
    } catch (const ModelError& e) {
        EXPECT_STREQ(e.what(), "The model broke");
    }
}

TEST_F(Scripted, GateBlocksUntilOpenedAndCancelEndsWithoutACompletion) {
    auto container = load(R"({"turns": [{"steps": [{"chunk": "A"}, {"wait": "go"}, {"chunk": "B"}]}]})");
    ChatSession session(container, std::nullopt, {}, {});
    {
        support::BackgroundTurn stream(session, "one");
        EXPECT_EQ(std::get<TextChunk>(*stream.next()).text, "A");
        stream.cancel();
        EXPECT_FALSE(stream.next());
    }
    EXPECT_EQ(session.history().back().content, "A");
    {
        support::BackgroundTurn stream(session, "two");
        EXPECT_EQ(std::get<TextChunk>(*stream.next()).text, "A");
        scripted::openGate("go");
        Events rest = drain(stream);
        EXPECT_EQ(rest.text, "B");
        EXPECT_EQ(rest.completions.size(), 1u);
    }
    // Dropping a blocked stream cancels it.
    scripted::closeAllGates();
    { support::BackgroundTurn dropped(session, "three"); }
    EXPECT_EQ(scripted::transcript(*container).size(), 3u);
}

TEST_F(Scripted, MaxTokensCutsTheReplyWithLength) {
    auto container = load(R"({"turns": [{"steps": [{"chunk": "a"}, {"chunk": "b"}, {"chunk": "c"}]}]})");
    ChatSession session(container, std::nullopt, {}, {.maxTokens = 2});
    support::BackgroundTurn turn(session, "x");
    Events e = drain(turn);
    EXPECT_EQ(e.text, "ab");
    ASSERT_EQ(e.completions.size(), 1u);
    EXPECT_EQ(e.completions[0].stopReason, StopReason::length);
}

TEST_F(Scripted, NoCompletionWhenTheScriptSaysSo) {
    auto container = load(R"({"turns": [{"steps": [{"chunk": "a"}], "completion": false}]})");
    ChatSession session(container, std::nullopt, {}, {});
    support::BackgroundTurn turn(session, "x");
    Events e = drain(turn);
    EXPECT_EQ(e.text, "a");
    EXPECT_TRUE(e.completions.empty());
}

TEST_F(Scripted, LoadFailsWithTheScriptedText) {
    scripted::writeFolder(scratch.str(), R"({"load": {"error": "Not enough memory for this one"}})");
    try {
        loadContainer(scratch.str());
        FAIL() << "no failure";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Not enough memory for this one");
    }
}

} // namespace
