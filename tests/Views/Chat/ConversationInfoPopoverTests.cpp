// The conversation settings popover, opened from the chat header, over the real chat controller
// and the scripted model.
#include "DesignSystem/OrvikTheme.h"
#include "Views/Chat/ChatHeaderFixture.h"
#include "Views/Chat/ChatHeaderRules.h"
#include "Views/Chat/ContextGauge.h"
#include "Views/Chat/ConversationInfoPopover.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "support/ViewTestKit.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <orvik/scripted_model.h>

using namespace ChatHeaderRules;
using TestSupport::spinUntil;

namespace {

class ConversationInfoPopoverTest : public ChatHeaderFixture {};

} // namespace

TEST_F(ConversationInfoPopoverTest, AReplyStoredWhileTheSettingsAreOpenIsKeptByTheNextEdits) {
    start(R"({"turns": [{"steps": [{"wait": "reply"}, {"chunk": "The answer"}]}]})");
    Conversation c = make(QStringLiteral("Settings"));
    app->modify(
        c.id,
        [](Conversation& x) {
            x.systemPrompt = QStringLiteral("Old prompt");
            x.params.temperature = 3; // beyond the slider: opening must not write 2
        },
        false);
    app->setSelectedConversationID(c.id);

    ConversationInfoPopover* popover = openInfo();
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->width(), ConversationInfoPopover::kWidth);
    EXPECT_EQ(popover->systemPromptEditor()->toPlainText(), QStringLiteral("Old prompt"));
    EXPECT_EQ(current(c.id).params.temperature, 3.0f);

    app->chat()->send(QStringLiteral("Question"), current(c.id));
    orvik::scripted::openGate("reply");
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    ASSERT_EQ(current(c.id).messages.size(), 2);
    const QDateTime replied = current(c.id).updatedAt;
    ASSERT_TRUE(popover->isVisible());

    // Each keystroke writes the current conversation, reply included.
    QPlainTextEdit* prompt = popover->systemPromptEditor();
    prompt->selectAll();
    ViewTestKit::type(prompt, QStringLiteral("Be brief"));
    EXPECT_EQ(current(c.id).systemPrompt, QStringLiteral("Be brief"));
    EXPECT_EQ(current(c.id).messages.size(), 2);
    ASSERT_TRUE(stored(c.id));
    EXPECT_EQ(stored(c.id)->systemPrompt, QStringLiteral("Be brief"));
    EXPECT_EQ(stored(c.id)->messages.size(), 2);
    EXPECT_EQ(stored(c.id)->messages.last().content, QStringLiteral("The answer"));

    // The parameters the same way.
    popover->paramsEditor()->seedField()->setFocus();
    ViewTestKit::type(popover->paramsEditor()->seedField(), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(current(c.id).params.seed, std::numeric_limits<quint64>::max());
    EXPECT_EQ(current(c.id).params.temperature, 3.0f);
    EXPECT_EQ(current(c.id).messages.size(), 2);
    popover->paramsEditor()->penaltySlider()->setValue(DoubleSlider::kSteps);
    EXPECT_EQ(stored(c.id)->params.repetitionPenalty, std::optional<float>(1.5f));
    EXPECT_EQ(stored(c.id)->messages.size(), 2);

    // Cleared, the prompt is absent rather than empty.
    prompt->selectAll();
    QTest::keyClick(prompt, Qt::Key_Delete);
    EXPECT_EQ(current(c.id).systemPrompt, std::nullopt);
    EXPECT_EQ(stored(c.id)->systemPrompt, std::nullopt);
    EXPECT_EQ(current(c.id).updatedAt, replied); // settings are no activity
}

TEST_F(ConversationInfoPopoverTest, GaugeShowsTheFiguresOfTheLastFetchOnceTheEngineHasASession) {
    start(R"({"turns": [{"steps": [{"chunk": "Fine"}]}]})");
    const Conversation c = make(QStringLiteral("Gauge"));
    app->setSelectedConversationID(c.id);

    // No chat session yet: no figures, no gauge.
    ConversationInfoPopover* popover = openInfo();
    QCoreApplication::processEvents();
    EXPECT_EQ(header->contextUsage(), std::nullopt);
    EXPECT_EQ(popover->gauge(), nullptr);
    closeInfo();

    app->chat()->send(QStringLiteral("Hello there"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    const auto usage = app->engine()->contextUsage();
    ASSERT_TRUE(usage);

    // The popover opens with the previous figures (none) and takes the new ones a turn later.
    popover = openInfo();
    ASSERT_TRUE(spinUntil([&] { return popover->gauge() != nullptr; }));
    const ContextUsage expected{usage->first, usage->second};
    EXPECT_EQ(header->contextUsage(), expected);
    EXPECT_EQ(popover->gauge()->figuresText(), gaugeText(expected));
    EXPECT_EQ(popover->gauge()->tint(), OrvikTheme::accent().resolve(popover));
    closeInfo();

    // After another reply the next opening still starts with the figures fetched before, then
    // takes the new ones; they are not fetched again while it stays open.
    app->chat()->send(QStringLiteral("Tell me more about it"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    const auto later = app->engine()->contextUsage();
    ASSERT_TRUE(later);
    ASSERT_NE(later->first, usage->first);
    header->infoButton()->click();
    popover = header->infoPopover();
    ASSERT_TRUE(popover);
    ASSERT_NE(popover->gauge(), nullptr);
    EXPECT_EQ(popover->gauge()->usage(), expected);
    const ContextUsage newer{later->first, later->second};
    ASSERT_TRUE(spinUntil([&] { return popover->gauge()->usage() == newer; }));
}
