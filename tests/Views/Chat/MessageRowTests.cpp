// The stored message rows inside the transcript: their actions, statistics and motion.
#include "DesignSystem/Motion.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/TranscriptFixture.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/PlainLabel.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::assistant;
using TestSupport::spinUntil;
using TestSupport::user;
using TranscriptRules::Action;

namespace {

// Drives message rows against a real stored conversation and checks what each action leaves behind
// in it. A test calls start with a JSON script that supplies the replies, stores a conversation
// with make, and finds rows in the shown transcript by message id. Actions performed on a row
// change the conversation held by the application model, so the tests read it back through current
// instead of trusting the widget. Replies arrive asynchronously, so awaitIdle stands between an
// action that generates and the check of its answer.
class MessageRowTest : public TranscriptFixture {};

} // namespace

TEST_F(MessageRowTest, RowActionsChangeTheStoredConversation) {
    // The script has a single turn, yet both the regenerate and the resend below expect "New
    // answer", so the test relies on that turn serving both.
    start(R"({"turns": [{"steps": [{"chunk": "New answer"}]}]})");
    const Conversation conversation =
        make({user(QStringLiteral("Hello")), assistant(QStringLiteral("Hi **there**")),
              user(QStringLiteral("Second")), assistant(QStringLiteral("Reply"))});
    // Later steps delete and replace messages; this copy keeps the original ids, which are the
    // keys for finding rows.
    const QList<Message> m = conversation.messages;
    TranscriptView* view = show(conversation.id);

    // Copy puts the raw Markdown on the clipboard.
    view->rowFor(m[1].id)->perform(Action::copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hi **there**"));

    // Quote reply posts the quotation and changes nothing.
    QSignalSpy quoted(&AppNotifications::shared(), &AppNotifications::orvikQuoteReply);
    view->rowFor(m[2].id)->perform(Action::quoteReply);
    // Asserted, because the checks below index into the first recorded emission.
    ASSERT_EQ(quoted.size(), 1);
    EXPECT_EQ(quoted[0][0].value<QWidget*>(), view->window()) << "addressed to the row's own window";
    // The empty line after the quotation ends the Markdown block quote, so text typed behind it is
    // not quoted too.
    EXPECT_EQ(quoted[0][1].toString(), QStringLiteral("> Second\n\n"));

    // Delete removes the one message and leaves the conversation's date alone.
    const QDateTime updatedAt = current(conversation.id).updatedAt;
    view->rowFor(m[3].id)->perform(Action::remove);
    EXPECT_EQ(current(conversation.id).messages.size(), 3);
    EXPECT_EQ(current(conversation.id).updatedAt, updatedAt);
    // Deferred deletions wait for the event loop, which does not run here, so they are delivered
    // by hand before the transcript is asked for the removed row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->rowFor(m[3].id), nullptr);

    // Regenerate replaces the last answer.
    view->rowFor(m[1].id)->perform(Action::regenerate);
    awaitIdle();
    // The delete left three messages, ending with the user's "Second". Regenerate was performed on
    // the row of m[1], yet the answer arrives as the fourth message, so the end of the
    // conversation decides where it goes, not the row.
    ASSERT_EQ(current(conversation.id).messages.size(), 4);
    EXPECT_EQ(current(conversation.id).messages[3].content, QStringLiteral("New answer"));

    // Edit and resend replaces the text and drops every later message.
    MessageRow* first = view->rowFor(m[0].id);
    first->perform(Action::editAndResend);
    ASSERT_TRUE(first->isEditing());
    EXPECT_EQ(first->editor()->toPlainText(), QStringLiteral("Hello"));
    // Text of spaces alone counts as empty: Resend must be disabled although the editor is not
    // blank.
    first->editor()->setPlainText(QStringLiteral("   "));
    EXPECT_FALSE(first->resendButton()->isEnabled());
    const QImage disabledLook = first->resendButton()->grab().toImage();
    first->editor()->setPlainText(QStringLiteral("Changed "));
    ASSERT_TRUE(first->resendButton()->isEnabled());
    EXPECT_NE(first->resendButton()->grab().toImage(), disabledLook) << "a disabled Resend looks disabled";
    ViewTestKit::click(first->resendButton());
    // Editing ends with the click itself, before any reply has come in.
    EXPECT_FALSE(first->isEditing());
    awaitIdle();
    const QList<Message> after = current(conversation.id).messages;
    // Four messages become two: the edited question, which keeps its id, and the fresh answer to
    // it.
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].id, m[0].id);
    EXPECT_EQ(after[0].content, QStringLiteral("Changed ")) << "sent as typed";
    EXPECT_EQ(after[1].content, QStringLiteral("New answer"));
}

// The reply runs in another conversation, so the rows must follow the chat's generating state as a
// whole and not just that of their own conversation. An edit opened beforehand has to survive the
// reply and become sendable again afterwards.
TEST_F(MessageRowTest, RegenerateAndResendAreDisabledWhileGenerating) {
    // The wait step holds the reply at the gate "go", so the checks in between run while
    // generation is certain to be in progress.
    start(R"({"turns": [{"steps": [{"wait": "go"}, {"chunk": "x"}]}]})");
    const Conversation conversation = make({user(QStringLiteral("Q")), assistant(QStringLiteral("A"))});
    const Conversation other = make({});
    TranscriptView* view = show(conversation.id);
    MessageRow* question = view->rowFor(conversation.messages[0].id);
    MessageRow* answer = view->rowFor(conversation.messages[1].id);
    question->perform(Action::editAndResend);
    ASSERT_TRUE(question->resendButton()->isEnabled());

    chat->send(QStringLiteral("busy"), other);
    ASSERT_TRUE(chat->isGenerating());
    EXPECT_FALSE(question->resendButton()->isEnabled());
    // The menu is created without a parent, so the unique_ptr is what deletes it.
    std::unique_ptr<QMenu> menu(answer->createMenu(nullptr));
    QStringList enabled;
    // Each action turns into its text plus "+" or "-", so one comparison covers order, wording and
    // enabled state.
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            enabled << action->text() + (action->isEnabled() ? "+" : "-");
    EXPECT_EQ(enabled, (QStringList{"Copy+", "Regenerate-", "Quote Reply+", "Delete+"}));
    // Calling resend directly bypasses the disabled button, so the method has to refuse by itself.
    question->resend();
    EXPECT_TRUE(question->isEditing()) << "the edit is kept while the reply runs";

    orvik::scripted::openGate("go");
    awaitIdle();
    EXPECT_TRUE(question->resendButton()->isEnabled());
}

// The row is built from an old copy of the message, but its actions must look the message up by id
// in the conversation as it is now. Writing the old state back would lose "Three".
TEST_F(MessageRowTest, ARowWhoseMessageChangedMeanwhileEditsTheCurrentConversation) {
    start("{}");
    const Conversation conversation = make({user(QStringLiteral("One")), assistant(QStringLiteral("Two"))});
    // A row built from the conversation as it was, then a message arrives elsewhere.
    MessageRow row(app.get(), conversation.id, conversation.messages[0]);
    const Message later = assistant(QStringLiteral("Three"));
    app->modify(
        conversation.id,
        [&](Conversation& c) {
            // The content changes in place and the id stays, which is what lets the row still find
            // its message.
            c.messages[0].content = QStringLiteral("One, edited");
            c.messages.append(later);
        },
        false);

    row.perform(Action::copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("One, edited"));
    row.perform(Action::remove);
    const QList<Message> messages = current(conversation.id).messages;
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].content, QStringLiteral("Two"));
    EXPECT_EQ(messages[1].id, later.id) << "the message added meanwhile stays";
}

TEST_F(MessageRowTest, MessageRowShowsStatisticsAndKeepsRoomForTheTime) {
    start("{}");
    Message reply = assistant(QStringLiteral("Done."));
    // 0.456 appears as 0.5s, 42.347 as 42.3 tok/s and 128 unrounded; the values 3 and 0 do not
    // show up in the label.
    reply.stats = MessageStats{0.456, 42.347, 3, 128, 0};
    const Conversation conversation = make({user(QStringLiteral("Hi")), reply});
    TranscriptView* view = show(conversation.id);
    MessageRow* row = view->rowFor(reply.id);
    EXPECT_TRUE(row->statsLabel()->isVisible());
    EXPECT_EQ(row->statsLabel()->text(), QStringLiteral("⚡ 42.3 tok/s · 128 tokens · 0.5s to first token"));
    EXPECT_FALSE(view->rowFor(conversation.messages[0].id)->statsLabel()->isVisible());
    const int before = row->height();
    EXPECT_FALSE(row->timeLabel()->isVisible());
    ViewTestKit::hover(row);
    EXPECT_TRUE(row->isHovering());
    EXPECT_TRUE(row->timeLabel()->isVisible());
    // Asks for the height the row would want now, which also catches growth that a pending layout
    // has not applied yet.
    EXPECT_EQ(row->heightForWidth(row->width()), before) << "the row does not grow under the pointer";
    ViewTestKit::unhover(row);
    EXPECT_FALSE(row->timeLabel()->isVisible());
    // The user's bubble sits on the right, the answer's on the left.
    MessageRow* question = view->rowFor(conversation.messages[0].id);
    // QRect::right() is x + width - 1, so a bubble flush with the right edge ends at the row's
    // width minus one.
    EXPECT_EQ(question->bubble()->geometry().right(), question->width() - 1);
    EXPECT_EQ(row->bubble()->x(), 0);
}

TEST_F(MessageRowTest, AddedRowsComeInAndTheHoverTimeFades) {
    start("{}");
    const Conversation conversation = make(talk(2));
    TranscriptView* view = show(conversation.id);
    MessageRow* built = view->rowFor(conversation.messages[0].id);
    EXPECT_EQ(built->entrance(), 1.0) << "rows shown with the conversation do not come in";
    // Adds a message through the model and returns its row at once, so the transcript must build
    // the row during modify and not on a later event.
    const auto append = [&](const QString& text) {
        const Message added = user(text);
        app->modify(
            conversation.id, [&](Conversation& c) { c.messages.append(added); }, false);
        return view->rowFor(added.id);
    };

    // Motion off: at the end value at once.
    MessageRow* still = append(QStringLiteral("Still"));
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->entrance(), 1.0);
    EXPECT_EQ(still->bubble()->y(), 0);
    EXPECT_EQ(still->graphicsEffect(), nullptr);
    ViewTestKit::hover(still);
    EXPECT_EQ(still->timeOpacity(), 1.0);
    EXPECT_EQ(still->timeLabel()->graphicsEffect(), nullptr);
    ViewTestKit::unhover(still);

    // Motion on: an added row starts faded and 6 px lower, then settles in place, opaque.
    Motion::setEnabled(true);
    MessageRow* moving = append(QStringLiteral("Moving"));
    ASSERT_NE(moving, nullptr);
    // Read before the event loop runs again, while the animation is still near its start.
    EXPECT_LT(moving->entrance(), 1.0);
    EXPECT_GT(moving->bubble()->y(), 0);
    EXPECT_LE(moving->bubble()->y(), MessageRow::kEntranceOffset);
    EXPECT_NE(moving->graphicsEffect(), nullptr);
    // The results of the waits are stored and checked only after motion is switched off again,
    // because that setting is not tied to this view.
    const bool cameIn = spinUntil([&] { return moving->entrance() == 1.0; });
    // The hover time fades in and out, and is hidden once faded out.
    ViewTestKit::hover(moving);
    EXPECT_TRUE(moving->timeLabel()->isVisible());
    EXPECT_LT(moving->timeOpacity(), 1.0);
    const bool shown = spinUntil([&] { return moving->timeOpacity() == 1.0; });
    ViewTestKit::unhover(moving);
    EXPECT_TRUE(moving->timeLabel()->isVisible()) << "fading out";
    const bool hidden = spinUntil([&] { return moving->timeLabel()->isHidden(); });
    Motion::setEnabled(false);
    EXPECT_TRUE(cameIn);
    EXPECT_EQ(moving->bubble()->y(), 0);
    // The effect is needed only during the entrance and must be gone once the row has settled.
    EXPECT_EQ(moving->graphicsEffect(), nullptr);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(moving->timeOpacity(), 0.0);
}
