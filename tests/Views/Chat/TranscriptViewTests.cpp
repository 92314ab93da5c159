// The transcript over the real chat controller and the scripted model.
#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/Motion.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/StreamingRow.h"
#include "Views/Chat/TranscriptFixture.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Shared/PressableButton.h"
#include "support/ManualAnimationDriver.h"
#include "support/ViewTestKit.h"

#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::assistant;
using TestSupport::message;
using TestSupport::spinUntil;
using TestSupport::user;
using TranscriptRules::Scroll;

namespace {

// Gives these tests a suite name of their own; the helpers come from the base. In each test
// start() has to run first, because it creates the application that make() and show() use.
class TranscriptViewTest : public TranscriptFixture {};

} // namespace

TEST_F(TranscriptViewTest, ScrollTriggersFollowTheTable) {
    // Each "wait" holds the reply until the test opens the gate of that name, so the view can be
    // checked and scrolled between the chunks A, B and C.
    start(
        R"({"turns": [{"steps": [{"chunk": "A"}, {"wait": "more"}, {"chunk": "B"}, {"wait": "end"}, {"chunk": "C"}]}]})");
    const Conversation conversation = make(talk(40));
    const Conversation other = make(talk(30));
    TranscriptView* view = show(conversation.id);
    EXPECT_EQ(bar(view)->value(), 0) << "first show does not scroll";
    EXPECT_GT(bar(view)->maximum(), 0);
    EXPECT_FALSE(view->atBottom());
    EXPECT_TRUE(view->jumpButton()->isVisible());

    // Sending from a scrolled-up place: the user's message changes the count, which scrolls.
    chat->send(QStringLiteral("Go"), current(conversation.id));
    // Read straight after sending, before the event loop runs: streamed text arriving at the end
    // is a trigger of its own, with an instant scroll.
    EXPECT_EQ(view->lastScroll(), Scroll::easeOut);
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("A"); }));
    EXPECT_TRUE(view->atBottom());
    EXPECT_TRUE(atEnd(view));
    EXPECT_FALSE(view->jumpButton()->isVisible());

    // At the end, streamed text is followed.
    orvik::scripted::openGate("more");
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("AB"); }));
    EXPECT_TRUE(atEnd(view));

    // Scrolled away, streamed text does not move the view, but the stored reply does.
    bar(view)->setValue(100);
    EXPECT_FALSE(view->atBottom());
    EXPECT_TRUE(view->jumpButton()->isVisible());
    orvik::scripted::openGate("end");
    // The reply may be stored before this loop gets to see "ABC", so the end of generation is
    // accepted too. The position is then compared only while the reply still runs, since storing
    // it scrolls to the end.
    ASSERT_TRUE(
        spinUntil([&] { return chat->streamingText() == QStringLiteral("ABC") || !chat->isGenerating(); }));
    if (chat->isGenerating()) {
        EXPECT_EQ(bar(view)->value(), 100) << "streamed text while scrolled away";
    }
    awaitIdle();
    // The 40 messages made at the start, the question and the stored reply.
    EXPECT_EQ(current(conversation.id).messages.size(), 42);
    EXPECT_TRUE(atEnd(view)) << "the stored reply scrolled to the end";
    EXPECT_TRUE(view->atBottom());
    // The live row has given way to an ordinary row under the stored message's id.
    EXPECT_EQ(view->streamingRow(), nullptr);
    EXPECT_NE(view->rowFor(current(conversation.id).messages.last().id), nullptr);

    // Another conversation in the same place opens at its end, without animation.
    view->setConversationID(other.id);
    EXPECT_EQ(view->lastScroll(), Scroll::instant);
    EXPECT_TRUE(atEnd(view));
    // Content that fits the window could be at its end with the bar at 0; a value above 0 shows
    // that the view really scrolled.
    EXPECT_GT(bar(view)->value(), 0);

    // The jump button springs back to the end and goes away.
    bar(view)->setValue(0);
    ASSERT_TRUE(view->jumpButton()->isVisible());
    ViewTestKit::click(view->jumpButton());
    EXPECT_EQ(view->lastScroll(), Scroll::spring);
    EXPECT_TRUE(atEnd(view));
    EXPECT_FALSE(view->jumpButton()->isVisible());
}

TEST_F(TranscriptViewTest, AConversationSwitchedToWhileHiddenOpensAtItsEnd) {
    start("{}");
    const Conversation first = make(talk(30));
    const Conversation second = make(talk(40));
    TranscriptView* view = show(first.id);
    // The chat view's conversation page is hidden behind another page meanwhile.
    view->hide();
    // The switch happens while the view is hidden, and the checks follow show() without a turn of
    // the event loop, so the end position has to be right by the time show() returns.
    view->setConversationID(second.id);
    view->show();
    EXPECT_TRUE(atEnd(view));
    EXPECT_TRUE(view->atBottom());
    EXPECT_GT(bar(view)->value(), 0);
}

TEST_F(TranscriptViewTest, TheJumpButtonFadesInAndOutThroughTheBottomEdge) {
    start("{}");
    const Conversation conversation = make(talk(40));
    TranscriptView* view = show(conversation.id);
    // A first show opens at the top with the button visible. Jumping while motion is off hides it
    // at once, so the fade-in below starts from a hidden button.
    view->jumpToBottom();
    PressableButton* jump = view->jumpButton();
    ASSERT_FALSE(jump->isVisible());
    // The opacity effect is there only during a fade; without one the button is drawn fully
    // opaque, hence 1.0.
    const auto opacity = [&] {
        const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(jump->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    // The resting place is 16 px above the view's bottom edge, with the shadow's bottom margin
    // added back because the button's height includes it. In the 600 px view that is 584 minus the
    // button's height plus the margin.
    const int rest = view->height() - 16 - jump->height() + floatingShadowMargins().toMargins().bottom();

    Motion::setEnabled(true);
    bar(view)->setValue(0);
    ASSERT_TRUE(jump->isVisible());
    // A larger y is lower on screen, so this catches the button part-way in both opacity and
    // position.
    const bool cameIn = spinUntil([&] { return opacity() > 0 && opacity() < 1 && jump->y() > rest; });
    const bool inPlace = spinUntil([&] { return jump->graphicsEffect() == nullptr && jump->y() == rest; });
    view->jumpToBottom();
    // The view is already at the bottom while the button is still visible: it is hidden only once
    // its fade has ended.
    const bool going = spinUntil([&] { return view->atBottom() && jump->isVisible() && opacity() < 1; });
    const bool wentOut = spinUntil([&] { return jump->isHidden(); });
    Motion::setEnabled(false);
    EXPECT_TRUE(cameIn) << "fading in while it rises from below";
    EXPECT_TRUE(inPlace);
    EXPECT_TRUE(going) << "fading out on the way down";
    EXPECT_TRUE(wentOut);
    // The hidden button stays below its resting place, where its way out ended.
    EXPECT_GT(jump->y(), rest);
}

TEST_F(TranscriptViewTest, StreamedTextIntoAnotherConversationStillFollowsAtTheEnd) {
    start(R"({"turns": [{"steps": [{"chunk": "A"}, {"wait": "more"}, {"chunk": " and more text"}]}]})");
    const Conversation shown = make(talk(30));
    const Conversation answered = make({});
    TranscriptView* view = show(shown.id);
    // The first show leaves the view at the top, where streamed text is not followed, so the test
    // has to go to the end first.
    view->jumpToBottom();
    ASSERT_TRUE(view->atBottom());
    // The controller's text goes to the other conversation, yet this transcript gets the streaming
    // too. It must add no row for it and must keep its place at the end.
    chat->send(QStringLiteral("Elsewhere"), answered);
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("A"); }));
    EXPECT_EQ(view->streamingRow(), nullptr) << "no live row for another conversation";
    EXPECT_TRUE(view->atBottom());
    orvik::scripted::openGate("more");
    awaitIdle();
    EXPECT_TRUE(atEnd(view));
    EXPECT_EQ(current(shown.id).messages.size(), 30);
}

TEST_F(TranscriptViewTest, AReplyWithNothingToStoreLeavesNoRow) {
    // The turn has a gate but no chunk, so the reply ends with empty text and there is nothing to
    // store.
    start(R"({"turns": [{"steps": [{"wait": "go"}]}]})");
    const Conversation conversation = make({});
    TranscriptView* view = show(conversation.id);
    chat->send(QStringLiteral("Hi"), conversation);
    ASSERT_NE(view->streamingRow(), nullptr);
    orvik::scripted::openGate("go");
    awaitIdle();
    EXPECT_EQ(view->streamingRow(), nullptr);
    EXPECT_EQ(current(conversation.id).messages.size(), 1);
    // Rows are released with deleteLater, and processing events in the ordinary way need not
    // destroy them. Sending the deferred deletions by hand makes sure that a released row is
    // really gone before rows are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->builtRows().size(), 1);
}

TEST_F(TranscriptViewTest, SystemMessagesShowNoRows) {
    start("{}");
    const Conversation conversation = make({message(Message::Role::system, QStringLiteral("Be brief."))});
    TranscriptView* view = show(conversation.id);
    EXPECT_TRUE(view->shownIDs().isEmpty());
    EXPECT_TRUE(view->builtRows().isEmpty());
    // With no rows the content is shorter than the window, so the view is at its top and its
    // bottom at once.
    EXPECT_TRUE(view->atBottom()) << "the bottom marker alone is on screen";
}

TEST_F(TranscriptViewTest, ALongConversationBuildsOnlyTheRowsNearTheVisibleRegion) {
    start("{}");
    const Conversation conversation = make(talk(2000));
    TranscriptView* view = show(conversation.id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Counts the row widgets that exist, whatever the view itself keeps track of. The limits of 60
    // and 80 are loose, but far below the 2000 messages.
    const qsizetype atTop = view->findChildren<MessageRow*>().size();
    EXPECT_GT(atTop, 0);
    EXPECT_LT(atTop, 60);
    EXPECT_NE(view->rowFor(conversation.messages.first().id), nullptr);

    view->scrollToMessage(conversation.messages[1000].id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(view->rowFor(conversation.messages[1000].id), nullptr);
    // Rows left far behind are destroyed, not just hidden; otherwise scrolling through a long
    // conversation would pile them up.
    EXPECT_EQ(view->rowFor(conversation.messages.first().id), nullptr);
    EXPECT_LT(view->findChildren<MessageRow*>().size(), 80);
    MessageRow* row = view->rowFor(conversation.messages[1000].id);
    EXPECT_EQ(row->geometry().top(), bar(view)->value()) << "the row sits where the scroll put it";

    view->jumpToBottom();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(view->rowFor(conversation.messages.last().id), nullptr);
    EXPECT_TRUE(view->atBottom());
    EXPECT_LT(view->findChildren<MessageRow*>().size(), 80);

    // A narrower window: the built rows are measured again and still do not overlap.
    window->resize(520, 600);
    // No layout ties the view to its window, so its geometry has to be set along with the window's
    // size.
    view->setGeometry(0, 0, 520, 600);
    QCoreApplication::processEvents();
    QList<MessageRow*> rows = view->builtRows();
    // builtRows() is not relied on for order, so the rows are sorted from top to bottom before
    // neighbours are compared.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    // QRect::bottom() is top plus height minus 1: after a row at 0 that is 50 high, the next must
    // start at 49 + kRowSpacing or lower.
    for (qsizetype i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i]->y(), rows[i - 1]->geometry().bottom() + TranscriptView::kRowSpacing);
}

TEST_F(TranscriptViewTest, AChangedMessageUpdatesOnlyItsRow) {
    start("{}");
    const Conversation conversation = make(talk(300));
    // A copy from before the changes. The test alters content and roles but not ids, so m[i].id
    // finds the same message throughout.
    const QList<Message> m = conversation.messages;
    TranscriptView* view = show(conversation.id);
    view->scrollToMessage(m[150].id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QHash<QUuid, MessageRow*> before = [&] {
        QHash<QUuid, MessageRow*> rows;
        // The rows on screen; those built beyond it may go when a row above them grows.
        const int top = bar(view)->value();
        const int bottom = top + view->scrollArea()->viewport()->height();
        for (MessageRow* row : view->builtRows())
            if (row->geometry().bottom() >= top && row->y() < bottom)
                rows.insert(row->message().id, row);
        return rows;
    }();
    ASSERT_TRUE(before.contains(m[151].id));
    ASSERT_FALSE(before.contains(m[5].id));
    const int value = bar(view)->value();
    // Compares widget pointers, not texts: a row destroyed and rebuilt with the same content would
    // fail. The changed row itself is among them, so it has to be updated in place.
    const auto expectOthersKept = [&](const char* step) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(view->rowFor(it.key()), it.value()) << step;
        // Compared with the bar's present value, not the old one: when content above changes
        // height, the row and the scroll position may both move, as long as they move together.
        EXPECT_EQ(view->rowFor(m[150].id)->y(), bar(view)->value()) << step << ": the top row stays put";
    };

    // A shown row takes the new text in place and grows.
    const QString longer = QStringLiteral("Rewritten, and much longer. ").repeated(30);
    const int oldHeight = view->rowFor(m[151].id)->height();
    app->modify(
        conversation.id, [&](Conversation& c) { c.messages[151].content = longer; }, false);
    expectOthersKept("row on screen");
    EXPECT_EQ(view->rowFor(m[151].id)->text()->markdown(), longer);
    EXPECT_GT(view->rowFor(m[151].id)->height(), oldHeight);
    // Row 151 is below the top row, so its growth pushes later rows down and needs no change of
    // the scroll position.
    EXPECT_EQ(bar(view)->value(), value);

    // A message far above the visible region: nothing on screen moves, and its row shows the new
    // text once it is built.
    app->modify(
        conversation.id, [&](Conversation& c) { c.messages[5].content = longer; }, false);
    expectOthersKept("row above");
    EXPECT_EQ(view->lastScroll(), Scroll::none) << "a replaced message does not scroll";
    view->scrollToMessage(m[5].id);
    ASSERT_NE(view->rowFor(m[5].id), nullptr);
    EXPECT_EQ(view->rowFor(m[5].id)->text()->markdown(), longer);

    // A message becoming hidden takes its row away; the others stay.
    view->scrollToMessage(m[150].id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MessageRow* kept = view->rowFor(m[152].id);
    app->modify(
        conversation.id, [&](Conversation& c) { c.messages[151].role = Message::Role::system; }, false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->rowFor(m[151].id), nullptr);
    EXPECT_FALSE(view->shownIDs().contains(m[151].id));
    EXPECT_EQ(view->rowFor(m[152].id), kept);

    // One far above becoming hidden moves the rows below it up: the top row stays put.
    app->modify(
        conversation.id, [&](Conversation& c) { c.messages[100].role = Message::Role::system; }, false);
    EXPECT_EQ(view->rowFor(m[150].id)->y(), bar(view)->value()) << "row hidden above";
    EXPECT_EQ(view->rowFor(m[152].id), kept);
}

TEST_F(TranscriptViewTest, AnAnimatedScrollEndsAtTheBottomMarker) {
    start("{}");
    // Code blocks are much taller than the estimate of rows never built, so the end moves down
    // while the scroll runs and builds them.
    QList<Message> messages;
    // Only the odd messages, the answers, hold code blocks; the questions are single lines.
    for (int i = 0; i < 400; ++i)
        messages.append(i % 2 == 0
                            ? user(QStringLiteral("Question %1").arg(i))
                            : assistant(QStringLiteral("Answer %1\n\n```cpp\nint x = %1;\nint y = x;\n```\n\n"
                                                       "> a quote\n\n---\n\nMore.")
                                            .arg(i)));
    const Conversation conversation = make(messages);
    TranscriptView* view = show(conversation.id);
    // Taken at the top, where nearly all heights are still estimates, to compare with the end once
    // the lower rows have been built and measured.
    const int estimatedEnd = view->endValue();
    Motion::setEnabled(true);
    view->jumpToBottom();
    // The scroll runs as a property animation that is a child of the scroll bar, so having none
    // left means it has finished. The result is checked after motion is off again, so a failure
    // here does not leave it on for later tests.
    const bool settled = spinUntil([&] {
        return view->scrollArea()->verticalScrollBar()->findChildren<QPropertyAnimation*>().isEmpty();
    });
    Motion::setEnabled(false);
    ASSERT_TRUE(settled);
    // Without this the test could pass with the end never moving, which would leave the case it is
    // about untried.
    EXPECT_NE(view->endValue(), estimatedEnd) << "the real heights moved the end";
    EXPECT_TRUE(atEnd(view));
    EXPECT_TRUE(view->atBottom());
    EXPECT_NE(view->rowFor(conversation.messages.last().id), nullptr);
}

// The stored reply's row takes over the live bubble. Its text is much taller than an estimate from
// its characters: were the row counted by that estimate for a moment, the content would shrink and
// pull the scroll position up while the ease-out to the end starts.
TEST_F(TranscriptViewTest, TheStoredReplyTakesTheLiveRowsPlaceWithoutMovingTheView) {
    // In a raw string each \n stays a backslash and an n. That is what the script needs: JSON
    // allows no bare line break in a string and turns the escape into one.
    const std::string reply =
        R"(# Plan\n\nFirst.\n\n```cpp\nint a = 1;\nint b = 2;\nint c = 3;\nint d = 4;\n```\n\n> a quote\n\n---\n\n- one\n- two\n- three\n\nDone.)";
    // Two turns with the same reply, each held by its own gate, one for the reader at the end and
    // one for the reader scrolled up.
    start(R"({"turns": [{"steps": [{"chunk": ")" + reply + R"("}, {"wait": "end1"}]}, )" +
          R"({"steps": [{"chunk": ")" + reply + R"("}, {"wait": "end2"}]}]})");
    const Conversation conversation = make(talk(40));
    app->modify(
        conversation.id, [](Conversation& c) { c.title = QStringLiteral("Plans"); }, false); // no title turn
    TranscriptView* view = show(conversation.id);
    view->jumpToBottom();
    // From here animations move only when the test advances the time, so the view can be examined
    // after the reply is stored and before the ease-out has moved anything.
    TestSupport::ManualAnimationDriver time;

    // Sends, waits for the full live reply, runs whileLive and then lets the reply be stored.
    // Motion is turned on only just before the gate opens, so the scroll for the question lands at
    // once and the stored reply's is the one that animates.
    const auto storeReply = [&](const char* gate, const std::function<void()>& whileLive) {
        chat->send(QStringLiteral("Go"), current(conversation.id));
        // The bubble can lag behind the controller. Waiting for both to hold the same full text
        // makes the live row's height final before the reply is stored.
        ASSERT_TRUE(spinUntil([&] {
            return view->streamingRow() &&
                   view->streamingRow()->answer()->markdown() == chat->streamingText() &&
                   chat->streamingText().endsWith(QStringLiteral("Done."));
        }));
        whileLive();
        Motion::setEnabled(true);
        orvik::scripted::openGate(gate);
        awaitIdle();
    };

    // Following the reply: the end stays on the visible region's bottom edge at once, and after
    // the ease-out the stored message started.
    storeReply("end1", [&] { ASSERT_TRUE(atEnd(view)); });
    MessageRow* row = view->rowFor(current(conversation.id).messages.last().id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->reply()->answer()->markdown(), current(conversation.id).messages.last().content);
    EXPECT_TRUE(atEnd(view)) << "value " << bar(view)->value() << ", end " << view->endValue();
    EXPECT_TRUE(view->atBottom());
    time.advance(0);
    // Going 50 ms past the duration makes sure the ease-out has finished and not just come close.
    time.advance(Motion::entrance().durationMs + 50);
    EXPECT_TRUE(atEnd(view));
    Motion::setEnabled(false);

    // Scrolled up while it streams: the stored reply's row coming in does not move the view.
    int placed = 0;
    storeReply("end2", [&] {
        bar(view)->setValue(bar(view)->value() - 300);
        // Read back from the bar, which limits a value to its range, so the later comparison uses
        // the position really reached.
        placed = bar(view)->value();
        ASSERT_FALSE(view->atBottom());
    });
    // Checked before the time is advanced: any movement seen here would come from exchanging the
    // rows, not from the ease-out.
    EXPECT_EQ(bar(view)->value(), placed);
    time.advance(0);
    time.advance(Motion::entrance().durationMs + 50);
    EXPECT_TRUE(atEnd(view)) << "the stored message eases to the end";
    Motion::setEnabled(false);
}

TEST_F(TranscriptViewTest, ADeletedRowFadesOutInItsPlaceThenGoes) {
    start("{}");
    const Conversation conversation = make(talk(4));
    const QList<Message> m = conversation.messages;
    TranscriptView* view = show(conversation.id);
    MessageRow* leaving = view->rowFor(m[1].id);
    MessageRow* below = view->rowFor(m[2].id);
    const int belowTop = below->y();
    const auto remove = [&](const QUuid& id) {
        app->modify(
            conversation.id,
            [&](Conversation& c) { c.messages.removeIf([&](const Message& x) { return x.id == id; }); },
            false);
    };

    // Motion off: gone at once.
    remove(m[3].id);
    EXPECT_FALSE(view->shownIDs().contains(m[3].id));
    EXPECT_EQ(view->rowFor(m[3].id), nullptr);

    // Motion on: it fades and sinks 6 px where it was, takes no clicks, then goes.
    Motion::setEnabled(true);
    remove(m[1].id);
    // The message has already left the conversation, but its row and its id among the shown ones
    // stay until the fade is over.
    EXPECT_EQ(view->rowFor(m[1].id), leaving);
    EXPECT_TRUE(view->shownIDs().contains(m[1].id));
    EXPECT_EQ(below->y(), belowTop) << "the space is kept while it fades";
    EXPECT_TRUE(leaving->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The bubble sinks inside its row while the row stays put, which is how the space can be kept.
    const bool sank = spinUntil([&] { return leaving->bubble()->y() > 0; });
    // Sampled as soon as the bubble has moved, before the event loop runs again, so the fade is
    // caught part-way.
    const bool fading = leaving->entrance() < 1.0 && leaving->graphicsEffect() != nullptr;
    const bool gone = spinUntil([&] { return view->rowFor(m[1].id) == nullptr; });
    Motion::setEnabled(false);
    EXPECT_TRUE(sank);
    EXPECT_TRUE(fading);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(view->shownIDs().contains(m[1].id));
    // The space closes only when the row has gone, not during the fade.
    EXPECT_LT(below->y(), belowTop) << "the row below moved up";
    EXPECT_EQ(current(conversation.id).messages.size(), 2);
}
