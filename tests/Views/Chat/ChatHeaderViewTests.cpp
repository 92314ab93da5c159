// The chat header inside the real chat view, over the real chat controller and the scripted
// model.
#include "App/Shell/AppCommands.h"
#include "DesignSystem/OrvikTheme.h"
#include "Services/ExportService.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatHeaderFixture.h"
#include "Views/Chat/ChatHeaderRules.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Shared/PlainLabel.h"
#include "support/MessageBuilders.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using namespace ChatHeaderRules;
using TestSupport::spinUntil;

namespace {

class ChatHeaderTest : public ChatHeaderFixture {};

} // namespace

TEST_F(ChatHeaderTest, TitleIsCommittedOnReturnOnlyAndRefilledOnSwitchAndOnChange) {
    start("{}", false);
    const Conversation a = make(QStringLiteral("Alpha"));
    const Conversation b = make(QStringLiteral("Beta"));
    app->setSelectedConversationID(a.id);
    QLineEdit* field = header->titleField();
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Title"));
    EXPECT_LE(field->width(), ChatHeaderView::kTitleMaxWidth);

    // Typing alone saves nothing; switching away discards it.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("Typed"));
    EXPECT_EQ(current(a.id).title, QStringLiteral("Alpha"));
    app->setSelectedConversationID(b.id);
    EXPECT_EQ(field->text(), QStringLiteral("Beta"));
    EXPECT_EQ(header->chip()->conversationID(), b.id) << "the chip picks for the conversation shown";
    EXPECT_TRUE(header->chip()->isVisible());
    app->setSelectedConversationID(a.id);
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(header->chip()->conversationID(), a.id);

    // Return renames, in the list and in the file, without moving the date.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("Renamed"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("Renamed"));
    EXPECT_EQ(current(a.id).updatedAt, a.updatedAt);
    ASSERT_TRUE(stored(a.id));
    EXPECT_EQ(stored(a.id)->title, QStringLiteral("Renamed"));

    // White space is a title; an empty commit keeps the old one and the field stays empty.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("  "));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("  "));
    field->clear();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("  "));
    EXPECT_EQ(field->text(), QString());

    // A title set elsewhere (an automatic one) replaces what is being typed.
    ViewTestKit::type(field, QStringLiteral("half typ"));
    app->modify(
        a.id, [](Conversation& c) { c.title = QStringLiteral("Automatic"); }, false);
    EXPECT_EQ(field->text(), QStringLiteral("Automatic"));
}

TEST_F(ChatHeaderTest, ALongTitleEndsInAnEllipsisWithTheWholeTitleAsTooltip) {
    start("{}", false);
    const QString longTitle = QStringLiteral("A very long conversation title about ") +
                              QString(12, QChar('x')) +
                              QStringLiteral(" that cannot fit the header's title field in any window");
    const Conversation a = make(longTitle);
    const Conversation b = make(QStringLiteral("Short"));
    app->setSelectedConversationID(a.id);
    QLineEdit* field = header->titleField();
    field->clearFocus();
    ASSERT_EQ(field->text(), longTitle);
    EXPECT_EQ(field->toolTip(), longTitle);
    app->setSelectedConversationID(b.id);
    EXPECT_EQ(field->toolTip(), QString()) << "no tooltip for a title that fits";
}

TEST_F(ChatHeaderTest, LiveSpeedFollowsTheControllerAndTheToggle) {
    start(R"({"turns": [{"steps": [{"chunk": "a"}, {"delay": 0.35}, {"chunk": "b"}, {"delay": 0.35},
        {"chunk": "c"}, {"wait": "end"}]}]})");
    const Conversation a = make(QStringLiteral("Streaming"));
    const Conversation b = make(QStringLiteral("Other"));
    app->setSelectedConversationID(a.id);
    ChatController* chat = app->chat();
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_EQ(header->speedToggle()->foregroundColor(), OrvikTheme::accent().resolve(header));

    chat->send(QStringLiteral("Go"), a);
    ASSERT_TRUE(spinUntil([&] { return chat->isGenerating(); }));
    EXPECT_FALSE(header->speedFigureShown()); // no rate yet
    ASSERT_TRUE(spinUntil([&] { return chat->liveTokensPerSecond() > 0; }));
    EXPECT_TRUE(header->speedFigureShown());
    EXPECT_EQ(header->speedFigure()->text(), speedText(chat->liveTokensPerSecond()));

    // Whatever conversation the header shows.
    app->setSelectedConversationID(b.id);
    EXPECT_TRUE(header->speedFigureShown());

    ViewTestKit::click(header->speedToggle());
    EXPECT_FALSE(header->showPerf());
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_EQ(header->speedToggle()->foregroundColor(), OrvikTheme::textSecondary.resolve(header));
    ViewTestKit::click(header->speedToggle());
    EXPECT_TRUE(header->speedFigureShown());

    orvik::scripted::openGate("end");
    ASSERT_TRUE(spinUntil([&] { return !chat->isGenerating(); }));
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_TRUE(header->showPerf()); // the toggle stayed through the switch
}

TEST_F(ChatHeaderTest, ExportMenuAndTheExportCommandWriteTheShownConversation) {
    start("{}", false);
    const Conversation other = make(QStringLiteral("Other"), {TestSupport::user(QStringLiteral("not this"))});
    const Conversation c =
        make(QStringLiteral("Trip/plan"), {TestSupport::user(QStringLiteral("pack light"))});
    app->setSelectedConversationID(c.id);
    EXPECT_TRUE(header->exportButton()->toolTip().startsWith(QStringLiteral("Export conversation (")));
    EXPECT_FALSE(header->exportButton()->toolTip().contains(u'\u2318'));

    const QList<QAction*> entries = header->exportMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Export as Markdown\u2026"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("Export as PDF\u2026"));
    entries[0]->trigger();
    entries[1]->trigger();
    ASSERT_EQ(suggested.size(), 2);
    EXPECT_TRUE(suggested[0].endsWith(QStringLiteral(".md")));
    EXPECT_TRUE(suggested[1].endsWith(QStringLiteral(".pdf")));
    QFile markdown(exports.filePath(suggested[0]));
    ASSERT_TRUE(markdown.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(markdown.readAll()), ExportService::markdown(current(c.id)));
    QFile pdf(exports.filePath(suggested[1]));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5).startsWith("%PDF"));

    // The menu command always exports Markdown, and only from a header on screen.
    AppCommands commands(app.get());
    commands.exportConversation()->trigger();
    ASSERT_EQ(suggested.size(), 3);
    EXPECT_TRUE(suggested[2].endsWith(QStringLiteral(".md")));
    app->setSelectedConversationID(std::nullopt);
    ASSERT_FALSE(header->isVisible());
    commands.exportConversation()->trigger();
    EXPECT_EQ(suggested.size(), 3);
    Q_UNUSED(other);
}

TEST_F(ChatHeaderTest, APressOnTheInfoButtonWhileOpenClosesThePopoverAndFetches) {
    start(R"({"turns": [{"steps": [{"chunk": "Fine"}]}]})");
    const Conversation c = make(QStringLiteral("Toggle"));
    app->setSelectedConversationID(c.id);
    openInfo();
    app->chat()->send(QStringLiteral("Hello"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    ASSERT_EQ(header->contextUsage(), std::nullopt);

    // Through the window system, as a real press arrives: the popup takes it and closes, and the
    // button under it must not open the popover again.
    QWindow* handle = window->windowHandle();
    const QPoint at = header->infoButton()->mapTo(window.get(), header->infoButton()->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(spinUntil([&] { return header->contextUsage().has_value(); }));
    QTest::qWait(50);
    EXPECT_FALSE(header->showInfo());
    EXPECT_EQ(header->infoPopover(), nullptr);

    // The next press opens it with those figures.
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(spinUntil([&] { return header->showInfo() && header->infoPopover(); }));
    ASSERT_NE(header->infoPopover()->gauge(), nullptr);
}
