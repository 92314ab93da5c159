/*
 * Checks the compare window's controller against real inference on two tiny models written to a
 * temporary folder. Each model first answers both prompts alone, in an engine and session of its
 * own, and those replies serve as the reference. The controller then loads both models and gets
 * the same prompts, and its output and prompt token counts must match the reference turn by turn.
 * This works only because sampling is greedy and both sides use the same parameters.
 */
#include "Engine/InferenceEngine.h"
#include "Engine/ThinkTagParser.h"
#include "Hub/ModelStore.h"
#include "ViewModels/CompareController.h"
#include "support/AsyncTestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <orvik/model_fixtures.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

struct Reply {
    QString answer;
    std::optional<GenerationStats> stats;
};

// What a column shows of a stream: the answer part as the splitter lets it through.
QCoro::Task<Reply> replyOf(ChannelReceiver<GenerationEvent> stream) {
    Reply reply;
    // One parser serves the whole stream, since a tag may be split between tokens and its state
    // must carry over. Only the answer part is kept; thinking is dropped.
    ThinkTagParser parser;
    while (auto event = co_await stream.next()) {
        if (event->kind == GenerationEvent::Kind::Token)
            reply.answer += parser.consume(event->text).answer;
        else if (event->kind == GenerationEvent::Kind::Stats)
            reply.stats = event->statistics;
    }
    co_return reply;
}

// Temperature 0 makes a model's choice repeatable, without which two separate runs could not be
// compared. The token limit keeps the runs short.
GenerationParams greedy() {
    GenerationParams params;
    params.temperature = 0;
    params.maxTokens = 24;
    return params;
}

// Two prompts in one session of a model of its own, as the compare window's column holds it.
QList<Reply> alone(const LocalModel& model, const QStringList& prompts) {
    InferenceEngine engine;
    runTask(engine.load(model));
    Conversation scratch;
    scratch.id = QUuid::createUuid();
    // The session is opened once for both prompts, so the second is answered with the first
    // exchange as context. Opening one per prompt would make the reference differ from the
    // controller's columns.
    engine.startSession(scratch);
    QList<Reply> replies;
    // A reply is read to its end before the next prompt goes out, as an exchange has to be
    // complete to serve as context.
    for (const QString& prompt : prompts)
        replies.append(runTask(replyOf(engine.generate(prompt, greedy()))));
    runTask(engine.unload());
    return replies;
}

TEST(CompareControllerWithModels, TwoRepliesStreamAtOnceAndTheSecondPromptHasTheFirstAsContext) {
    QTemporaryDir root;
    const QString models = root.filePath(QStringLiteral("Models"));
    // The two models differ only in id and seed. The check further down that their first answers
    // differ makes sure that swapped columns would be noticed.
    for (int seed : {1, 2})
        orvik::fixtures::writeTinyModel(
            QDir(models).filePath(QStringLiteral("test/tiny%1").arg(seed)).toStdString(), "qwen3",
            quint64(seed));
    ModelStore store(models, ModelStore::Revealer(), root.filePath(QStringLiteral("meta.json")));
    ASSERT_EQ(store.models().size(), 2);
    const QStringList prompts{QStringLiteral("Tell me a story."), QStringLiteral("And then?")};
    const QList<Reply> left = alone(*store.model(QStringLiteral("test/tiny1")), prompts);
    const QList<Reply> right = alone(*store.model(QStringLiteral("test/tiny2")), prompts);
    ASSERT_NE(left[0].answer, right[0].answer) << "the two models must be told apart";

    CompareController controller;
    controller.setSelection(0, QStringLiteral("test/tiny1"));
    controller.setSelection(1, QStringLiteral("test/tiny2"));
    runTask(controller.loadSelection(store));
    ASSERT_EQ(controller.state(0), CompareController::ColumnState::ready);
    ASSERT_EQ(controller.state(1), CompareController::ColumnState::ready);

    // The second pass depends on the first: the sessions inside the controller carry the exchange
    // over, so the prompts must go out in the reference's order.
    for (int turn = 0; turn < 2; ++turn) {
        SCOPED_TRACE(turn);
        controller.broadcast(prompts[turn], greedy());
        EXPECT_TRUE(controller.generating(0) && controller.generating(1)) << "both replies are under way";
        ASSERT_TRUE(spinUntil([&] { return !controller.generating(0) && !controller.generating(1); }));
        EXPECT_EQ(controller.output(0), left[turn].answer);
        EXPECT_EQ(controller.output(1), right[turn].answer);
        ASSERT_TRUE(controller.stats(0) && controller.stats(1));
        // The second prompt reaches each model after the first prompt and its own first reply.
        EXPECT_EQ(controller.stats(0)->promptTokenCount, left[turn].stats->promptTokenCount);
        EXPECT_EQ(controller.stats(1)->promptTokenCount, right[turn].stats->promptTokenCount);
    }
    // After the loop the statistics belong to the second turn. Its prompt count must exceed the
    // first turn's by more than 3 tokens, which shows that the earlier exchange was counted along
    // with the new prompt.
    EXPECT_GT(controller.stats(0)->promptTokenCount, left[0].stats->promptTokenCount + 3);

    runTask(controller.teardown());
    EXPECT_FALSE(controller.engine(0));
    EXPECT_FALSE(controller.engine(1));
}

} // namespace
