// The chat view, transcript and message rows over the real chat controller and the scripted model.
#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/ModelLoadingCard.h"
#include "Views/Chat/StreamingRow.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Markdown/StyledTextView.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ManualAnimationDriver.h"
#include "support/MessageBuilders.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::assistant;
using TestSupport::message;
using TestSupport::runTask;
using TestSupport::spinUntil;
using TestSupport::user;
using TranscriptRules::Action;
using TranscriptRules::Scroll;

namespace {

const QString kRepo = QStringLiteral("owner/scripted");

// Alternating questions and answers of mixed lengths.
QList<Message> talk(int count) {
    QList<Message> messages;
    for (int i = 0; i < count; ++i) {
        const QString body = QStringLiteral("Message %1. ").arg(i) +
                             QStringLiteral("Some words of text. ").repeated(1 + i % 7);
        messages.append(i % 2 == 0 ? user(body) : assistant(body));
    }
    return messages;
}

// Counts the times a widget is shown, however briefly.
class ShowCounter : public QObject {
public:
    int count = 0;

private:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show)
            ++count;
        return false;
    }
};

class TranscriptViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        window.reset();
        if (app && app->chat()->isGenerating()) {
            app->chat()->stop();
            spinUntil([&] { return !app->chat()->isGenerating(); });
        }
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    void start(const std::string& script) {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(50);
        app = std::make_unique<AppModel>(env);
        chat = app->chat();
        runTask(app->loadModel(kRepo));
        ASSERT_TRUE(app->engineState().isReady());
    }

    Conversation make(const QList<Message>& messages) {
        const Conversation c = app->newConversation();
        app->modify(
            c.id, [&](Conversation& x) { x.messages = messages; }, false);
        return *app->conversation(c.id);
    }
    Conversation current(const QUuid& id) const { return *app->conversation(id); }

    // A transcript of the conversation in a window of the given size, shown.
    TranscriptView* show(const QUuid& id, QSize size = {800, 600}) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto* view = new TranscriptView(app.get(), id, window.get());
        view->setGeometry(0, 0, size.width(), size.height());
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return view;
    }
    static QScrollBar* bar(TranscriptView* view) { return view->scrollArea()->verticalScrollBar(); }
    // The bottom marker on the visible region's bottom edge, the padding under it.
    static bool atEnd(TranscriptView* view) {
        return bar(view)->value() == bar(view)->maximum() - TranscriptView::kEndPadding;
    }
    void awaitIdle() {
        ASSERT_TRUE(spinUntil([&] { return !chat->isGenerating(); }));
    }

    std::unique_ptr<AppModel> app;
    ChatController* chat = nullptr;
    std::unique_ptr<QWidget> window;
};

} // namespace

TEST_F(TranscriptViewTest, ScrollTriggersFollowTheTable) {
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
    ASSERT_TRUE(
        spinUntil([&] { return chat->streamingText() == QStringLiteral("ABC") || !chat->isGenerating(); }));
    if (chat->isGenerating()) {
        EXPECT_EQ(bar(view)->value(), 100) << "streamed text while scrolled away";
    }
    awaitIdle();
    EXPECT_EQ(current(conversation.id).messages.size(), 42);
    EXPECT_TRUE(atEnd(view)) << "the stored reply scrolled to the end";
    EXPECT_TRUE(view->atBottom());
    EXPECT_EQ(view->streamingRow(), nullptr);
    EXPECT_NE(view->rowFor(current(conversation.id).messages.last().id), nullptr);

    // Another conversation in the same place opens at its end, without animation.
    view->setConversationID(other.id);
    EXPECT_EQ(view->lastScroll(), Scroll::instant);
    EXPECT_TRUE(atEnd(view));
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
    view->jumpToBottom();
    PressableButton* jump = view->jumpButton();
    ASSERT_FALSE(jump->isVisible());
    const auto opacity = [&] {
        const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(jump->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    const int rest = view->height() - 16 - jump->height() + floatingShadowMargins().toMargins().bottom();

    Motion::setEnabled(true);
    bar(view)->setValue(0);
    ASSERT_TRUE(jump->isVisible());
    const bool cameIn = spinUntil([&] { return opacity() > 0 && opacity() < 1 && jump->y() > rest; });
    const bool inPlace = spinUntil([&] { return jump->graphicsEffect() == nullptr && jump->y() == rest; });
    view->jumpToBottom();
    const bool going = spinUntil([&] { return view->atBottom() && jump->isVisible() && opacity() < 1; });
    const bool wentOut = spinUntil([&] { return jump->isHidden(); });
    Motion::setEnabled(false);
    EXPECT_TRUE(cameIn) << "fading in while it rises from below";
    EXPECT_TRUE(inPlace);
    EXPECT_TRUE(going) << "fading out on the way down";
    EXPECT_TRUE(wentOut);
    EXPECT_GT(jump->y(), rest);
}

TEST_F(TranscriptViewTest, ARegeneratedReplyFadingOutShowsNoJumpButton) {
    start(R"({"turns": [{"steps": [{"wait": "go"}, {"chunk": "Again."}]}]})");
    const Conversation conversation =
        make({user(QStringLiteral("Question")),
              assistant(QStringLiteral("An answer of a few lines. ").repeated(12))});
    TranscriptView* view = show(conversation.id);
    // A window just taller than the conversation: it does not scroll, but the old reply and the
    // new live row together overflow it while the old one fades.
    const int content = view->scrollArea()->widget()->height();
    window->resize(800, content + 24);
    view->setGeometry(0, 0, 800, content + 24);
    QCoreApplication::processEvents();
    ASSERT_EQ(bar(view)->maximum(), 0);
    ASSERT_TRUE(view->atBottom());
    PressableButton* jump = view->jumpButton();
    ShowCounter shown;
    jump->installEventFilter(&shown);

    TestSupport::ManualAnimationDriver time;
    Motion::setEnabled(true);
    MessageRow* old = view->rowFor(conversation.messages[1].id);
    old->perform(Action::regenerate);
    ASSERT_TRUE(spinUntil([&] { return view->streamingRow() != nullptr; }));
    EXPECT_EQ(view->rowFor(conversation.messages[1].id), old) << "the old reply is still fading";
    EXPECT_GT(bar(view)->maximum(), 0) << "the two rows overflow for a moment";
    for (int step = 0; step < 20; ++step)
        time.advance(25);
    EXPECT_EQ(view->rowFor(conversation.messages[1].id), nullptr);
    orvik::scripted::openGate("go");
    awaitIdle();
    time.advance(Motion::entrance().durationMs + 50);
    Motion::setEnabled(false);
    jump->removeEventFilter(&shown);
    EXPECT_EQ(shown.count, 0) << "the button never came in";
    EXPECT_TRUE(view->atBottom());
}

TEST_F(TranscriptViewTest, StreamedTextIntoAnotherConversationStillFollowsAtTheEnd) {
    start(R"({"turns": [{"steps": [{"chunk": "A"}, {"wait": "more"}, {"chunk": " and more text"}]}]})");
    const Conversation shown = make(talk(30));
    const Conversation answered = make({});
    TranscriptView* view = show(shown.id);
    view->jumpToBottom();
    ASSERT_TRUE(view->atBottom());
    chat->send(QStringLiteral("Elsewhere"), answered);
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("A"); }));
    EXPECT_EQ(view->streamingRow(), nullptr) << "no live row for another conversation";
    EXPECT_TRUE(view->atBottom());
    orvik::scripted::openGate("more");
    awaitIdle();
    EXPECT_TRUE(atEnd(view));
    EXPECT_EQ(current(shown.id).messages.size(), 30);
}

TEST_F(TranscriptViewTest, LiveRowShowsCaretThenThinkingThenAnswer) {
    start(R"({"turns": [{"steps": [{"wait": "a"}, {"chunk": "<think>plan"}, {"wait": "b"},
                                   {"chunk": "</think>Answer"}, {"wait": "c"}]}]})");
    const Conversation conversation = make({});
    TranscriptView* view = show(conversation.id);
    chat->send(QStringLiteral("Hi"), conversation);
    ASSERT_NE(view->streamingRow(), nullptr);
    StreamingRow* row = view->streamingRow();
    EXPECT_TRUE(row->showsAnswer()) << "the caret alone at first";
    EXPECT_TRUE(row->caret()->isVisible());
    EXPECT_FALSE(row->disclosure()->isVisible());
    EXPECT_EQ(row->bubble()->width(), 2 * MessageRow::kPadding + row->caret()->width())
        << "a bubble as narrow as the caret";

    orvik::scripted::openGate("a");
    // The row shows the controller's state within a frame.
    const auto shown = [&] {
        return !row->bubble()->hasPendingChanges();
    };
    ASSERT_TRUE(spinUntil([&] { return chat->streamingThinking() == QStringLiteral("plan") && shown(); }));
    EXPECT_TRUE(row->disclosure()->isVisible());
    EXPECT_TRUE(row->disclosure()->isLive());
    EXPECT_TRUE(row->disclosure()->textBox()->isVisible());
    EXPECT_FALSE(row->showsAnswer());
    EXPECT_FALSE(row->caret()->isVisible());

    orvik::scripted::openGate("b");
    ASSERT_TRUE(spinUntil([&] { return chat->streamingText() == QStringLiteral("Answer") && shown(); }));
    EXPECT_FALSE(row->disclosure()->isLive());
    EXPECT_FALSE(row->disclosure()->textBox()->isVisible()) << "collapsed once the think block closed";
    EXPECT_TRUE(row->showsAnswer());
    EXPECT_TRUE(row->caret()->isVisible());
    EXPECT_EQ(row->answer()->markdown(), QStringLiteral("Answer"));
    // Under the reasoning the answer has the bubble's width, as stored; the caret follows its text.
    EXPECT_EQ(row->caret()->x(),
              row->answer()->x() + row->answer()->naturalWidth(row->answer()->width()) + 2);
    EXPECT_LT(row->caret()->x(), row->bubble()->width() / 2);

    orvik::scripted::openGate("c");
    awaitIdle();
    EXPECT_EQ(view->streamingRow(), nullptr);
    const Message stored = current(conversation.id).messages.last();
    MessageRow* storedRow = view->rowFor(stored.id);
    ASSERT_NE(storedRow, nullptr);
    ASSERT_NE(storedRow->disclosure(), nullptr);
    EXPECT_FALSE(storedRow->disclosure()->isLive());
    EXPECT_EQ(storedRow->text()->markdown(), QStringLiteral("Answer"));
}

TEST_F(TranscriptViewTest, AReplyWithNothingToStoreLeavesNoRow) {
    start(R"({"turns": [{"steps": [{"wait": "go"}]}]})");
    const Conversation conversation = make({});
    TranscriptView* view = show(conversation.id);
    chat->send(QStringLiteral("Hi"), conversation);
    ASSERT_NE(view->streamingRow(), nullptr);
    orvik::scripted::openGate("go");
    awaitIdle();
    EXPECT_EQ(view->streamingRow(), nullptr);
    EXPECT_EQ(current(conversation.id).messages.size(), 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->builtRows().size(), 1);
}

TEST_F(TranscriptViewTest, SystemMessagesShowNoRows) {
    start("{}");
    const Conversation conversation = make({message(Message::Role::system, QStringLiteral("Be brief."))});
    TranscriptView* view = show(conversation.id);
    EXPECT_TRUE(view->shownIDs().isEmpty());
    EXPECT_TRUE(view->builtRows().isEmpty());
    EXPECT_TRUE(view->atBottom()) << "the bottom marker alone is on screen";
}

TEST_F(TranscriptViewTest, ALongConversationBuildsOnlyTheRowsNearTheVisibleRegion) {
    start("{}");
    const Conversation conversation = make(talk(2000));
    TranscriptView* view = show(conversation.id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qsizetype atTop = view->findChildren<MessageRow*>().size();
    EXPECT_GT(atTop, 0);
    EXPECT_LT(atTop, 60);
    EXPECT_NE(view->rowFor(conversation.messages.first().id), nullptr);

    view->scrollToMessage(conversation.messages[1000].id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_NE(view->rowFor(conversation.messages[1000].id), nullptr);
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
    view->setGeometry(0, 0, 520, 600);
    QCoreApplication::processEvents();
    QList<MessageRow*> rows = view->builtRows();
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    for (qsizetype i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i]->y(), rows[i - 1]->geometry().bottom() + TranscriptView::kRowSpacing);
}

TEST_F(TranscriptViewTest, AChangedMessageUpdatesOnlyItsRow) {
    start("{}");
    const Conversation conversation = make(talk(300));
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
    const auto expectOthersKept = [&](const char* step) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(view->rowFor(it.key()), it.value()) << step;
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
    for (int i = 0; i < 400; ++i)
        messages.append(i % 2 == 0
                            ? user(QStringLiteral("Question %1").arg(i))
                            : assistant(QStringLiteral("Answer %1\n\n```cpp\nint x = %1;\nint y = x;\n```\n\n"
                                                       "> a quote\n\n---\n\nMore.")
                                            .arg(i)));
    const Conversation conversation = make(messages);
    TranscriptView* view = show(conversation.id);
    const int estimatedEnd = view->endValue();
    Motion::setEnabled(true);
    view->jumpToBottom();
    const bool settled = spinUntil([&] {
        return view->scrollArea()->verticalScrollBar()->findChildren<QPropertyAnimation*>().isEmpty();
    });
    Motion::setEnabled(false);
    ASSERT_TRUE(settled);
    EXPECT_NE(view->endValue(), estimatedEnd) << "the real heights moved the end";
    EXPECT_TRUE(atEnd(view));
    EXPECT_TRUE(view->atBottom());
    EXPECT_NE(view->rowFor(conversation.messages.last().id), nullptr);
}

// The stored reply's row takes over the live bubble. Its text is much taller than an estimate from
// its characters: were the row counted by that estimate for a moment, the content would shrink and
// pull the scroll position up while the ease-out to the end starts.
TEST_F(TranscriptViewTest, TheStoredReplyTakesTheLiveRowsPlaceWithoutMovingTheView) {
    const std::string reply =
        R"(# Plan\n\nFirst.\n\n```cpp\nint a = 1;\nint b = 2;\nint c = 3;\nint d = 4;\n```\n\n> a quote\n\n---\n\n- one\n- two\n- three\n\nDone.)";
    start(R"({"turns": [{"steps": [{"chunk": ")" + reply + R"("}, {"wait": "end1"}]}, )" +
          R"({"steps": [{"chunk": ")" + reply + R"("}, {"wait": "end2"}]}]})");
    const Conversation conversation = make(talk(40));
    app->modify(
        conversation.id, [](Conversation& c) { c.title = QStringLiteral("Plans"); }, false); // no title turn
    TranscriptView* view = show(conversation.id);
    view->jumpToBottom();
    TestSupport::ManualAnimationDriver time;

    const auto storeReply = [&](const char* gate, const std::function<void()>& whileLive) {
        chat->send(QStringLiteral("Go"), current(conversation.id));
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
    time.advance(Motion::entrance().durationMs + 50);
    EXPECT_TRUE(atEnd(view));
    Motion::setEnabled(false);

    // Scrolled up while it streams: the stored reply's row coming in does not move the view.
    int placed = 0;
    storeReply("end2", [&] {
        bar(view)->setValue(bar(view)->value() - 300);
        placed = bar(view)->value();
        ASSERT_FALSE(view->atBottom());
    });
    EXPECT_EQ(bar(view)->value(), placed);
    time.advance(0);
    time.advance(Motion::entrance().durationMs + 50);
    EXPECT_TRUE(atEnd(view)) << "the stored message eases to the end";
    Motion::setEnabled(false);
}

TEST_F(TranscriptViewTest, RowActionsChangeTheStoredConversation) {
    start(R"({"turns": [{"steps": [{"chunk": "New answer"}]}]})");
    const Conversation conversation =
        make({user(QStringLiteral("Hello")), assistant(QStringLiteral("Hi **there**")),
              user(QStringLiteral("Second")), assistant(QStringLiteral("Reply"))});
    const QList<Message> m = conversation.messages;
    TranscriptView* view = show(conversation.id);

    // Copy puts the raw Markdown on the clipboard.
    view->rowFor(m[1].id)->perform(Action::copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hi **there**"));

    // Quote reply posts the quotation and changes nothing.
    QSignalSpy quoted(&AppNotifications::shared(), &AppNotifications::orvikQuoteReply);
    view->rowFor(m[2].id)->perform(Action::quoteReply);
    ASSERT_EQ(quoted.size(), 1);
    EXPECT_EQ(quoted[0][0].value<QWidget*>(), view->window()) << "addressed to the row's own window";
    EXPECT_EQ(quoted[0][1].toString(), QStringLiteral("> Second\n\n"));

    // Delete removes the one message and leaves the conversation's date alone.
    const QDateTime updatedAt = current(conversation.id).updatedAt;
    view->rowFor(m[3].id)->perform(Action::remove);
    EXPECT_EQ(current(conversation.id).messages.size(), 3);
    EXPECT_EQ(current(conversation.id).updatedAt, updatedAt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(view->rowFor(m[3].id), nullptr);

    // Regenerate replaces the last answer.
    view->rowFor(m[1].id)->perform(Action::regenerate);
    awaitIdle();
    ASSERT_EQ(current(conversation.id).messages.size(), 4);
    EXPECT_EQ(current(conversation.id).messages[3].content, QStringLiteral("New answer"));

    // Edit and resend replaces the text and drops every later message.
    MessageRow* first = view->rowFor(m[0].id);
    first->perform(Action::editAndResend);
    ASSERT_TRUE(first->isEditing());
    EXPECT_EQ(first->editor()->toPlainText(), QStringLiteral("Hello"));
    first->editor()->setPlainText(QStringLiteral("   "));
    EXPECT_FALSE(first->resendButton()->isEnabled());
    const QImage disabledLook = first->resendButton()->grab().toImage();
    first->editor()->setPlainText(QStringLiteral("Changed "));
    ASSERT_TRUE(first->resendButton()->isEnabled());
    EXPECT_NE(first->resendButton()->grab().toImage(), disabledLook) << "a disabled Resend looks disabled";
    ViewTestKit::click(first->resendButton());
    EXPECT_FALSE(first->isEditing());
    awaitIdle();
    const QList<Message> after = current(conversation.id).messages;
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0].id, m[0].id);
    EXPECT_EQ(after[0].content, QStringLiteral("Changed ")) << "sent as typed";
    EXPECT_EQ(after[1].content, QStringLiteral("New answer"));
}

TEST_F(TranscriptViewTest, RegenerateAndResendAreDisabledWhileGenerating) {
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
    std::unique_ptr<QMenu> menu(answer->createMenu(nullptr));
    QStringList enabled;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            enabled << action->text() + (action->isEnabled() ? "+" : "-");
    EXPECT_EQ(enabled, (QStringList{"Copy+", "Regenerate-", "Quote Reply+", "Delete+"}));
    question->resend();
    EXPECT_TRUE(question->isEditing()) << "the edit is kept while the reply runs";

    orvik::scripted::openGate("go");
    awaitIdle();
    EXPECT_TRUE(question->resendButton()->isEnabled());
}

TEST_F(TranscriptViewTest, ARowWhoseMessageChangedMeanwhileEditsTheCurrentConversation) {
    start("{}");
    const Conversation conversation = make({user(QStringLiteral("One")), assistant(QStringLiteral("Two"))});
    // A row built from the conversation as it was, then a message arrives elsewhere.
    MessageRow row(app.get(), conversation.id, conversation.messages[0]);
    const Message later = assistant(QStringLiteral("Three"));
    app->modify(
        conversation.id,
        [&](Conversation& c) {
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

TEST_F(TranscriptViewTest, MessageRowShowsStatisticsAndKeepsRoomForTheTime) {
    start("{}");
    Message reply = assistant(QStringLiteral("Done."));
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
    EXPECT_EQ(row->heightForWidth(row->width()), before) << "the row does not grow under the pointer";
    ViewTestKit::unhover(row);
    EXPECT_FALSE(row->timeLabel()->isVisible());
    // The user's bubble sits on the right, the answer's on the left.
    MessageRow* question = view->rowFor(conversation.messages[0].id);
    EXPECT_EQ(question->bubble()->geometry().right(), question->width() - 1);
    EXPECT_EQ(row->bubble()->x(), 0);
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
    EXPECT_EQ(view->rowFor(m[1].id), leaving);
    EXPECT_TRUE(view->shownIDs().contains(m[1].id));
    EXPECT_EQ(below->y(), belowTop) << "the space is kept while it fades";
    EXPECT_TRUE(leaving->testAttribute(Qt::WA_TransparentForMouseEvents));
    const bool sank = spinUntil([&] { return leaving->bubble()->y() > 0; });
    const bool fading = leaving->entrance() < 1.0 && leaving->graphicsEffect() != nullptr;
    const bool gone = spinUntil([&] { return view->rowFor(m[1].id) == nullptr; });
    Motion::setEnabled(false);
    EXPECT_TRUE(sank);
    EXPECT_TRUE(fading);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(view->shownIDs().contains(m[1].id));
    EXPECT_LT(below->y(), belowTop) << "the row below moved up";
    EXPECT_EQ(current(conversation.id).messages.size(), 2);
}

TEST_F(TranscriptViewTest, AddedRowsComeInAndTheHoverTimeFades) {
    start("{}");
    const Conversation conversation = make(talk(2));
    TranscriptView* view = show(conversation.id);
    MessageRow* built = view->rowFor(conversation.messages[0].id);
    EXPECT_EQ(built->entrance(), 1.0) << "rows shown with the conversation do not come in";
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
    EXPECT_LT(moving->entrance(), 1.0);
    EXPECT_GT(moving->bubble()->y(), 0);
    EXPECT_LE(moving->bubble()->y(), MessageRow::kEntranceOffset);
    EXPECT_NE(moving->graphicsEffect(), nullptr);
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
    EXPECT_EQ(moving->graphicsEffect(), nullptr);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(hidden);
    EXPECT_EQ(moving->timeOpacity(), 0.0);
}

TEST_F(TranscriptViewTest, DisclosureStates) {
    const QString longThinking = QStringLiteral("A step of reasoning that goes on. ").repeated(60);
    ThinkingDisclosure live(longThinking, true);
    live.resize(500, live.heightForWidth(500));
    live.show();
    EXPECT_EQ(live.titleButton()->text(), QStringLiteral("Thinking…"));
    EXPECT_TRUE(live.textBox()->isVisible());
    EXPECT_EQ(live.textBox()->height(), 96) << "live and collapsed: cut at 96";
    EXPECT_GT(live.textLabel()->height(), 96);

    ViewTestKit::click(live.titleButton());
    EXPECT_TRUE(live.isExpanded());
    live.resize(500, live.heightForWidth(500));
    EXPECT_GT(live.textBox()->height(), 96) << "opened: whole";

    live.setLive(false);
    EXPECT_EQ(live.titleButton()->text(), QStringLiteral("Thought process"));
    EXPECT_TRUE(live.textBox()->isVisible()) << "keeps its opened state when the text is done";
    ViewTestKit::click(live.titleButton());
    EXPECT_FALSE(live.textBox()->isVisible());
    EXPECT_EQ(live.heightForWidth(500), live.titleButton()->sizeHint().height());

    ThinkingDisclosure done(QStringLiteral("<b>short</b>"), false);
    EXPECT_FALSE(done.isExpanded());
    EXPECT_TRUE(done.textBox()->isHidden());
    EXPECT_EQ(done.textLabel()->text(), QStringLiteral("<b>short</b>")) << "plain text, never markup";

    // With motion, a press springs the text open from nothing, fading in, and shut again.
    ThinkingDisclosure springy(longThinking.left(400), false);
    springy.resize(500, springy.heightForWidth(500));
    QSignalSpy grew(&springy, &ThinkingDisclosure::contentHeightChanged);
    const int closed = springy.heightForWidth(500);
    Motion::setEnabled(true);
    springy.toggle();
    const auto boxOpacity = [&] {
        const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(springy.textBox()->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    const bool opening = spinUntil([&] {
        const int h = springy.heightForWidth(500);
        return h > closed && springy.opening() < 0.5 && boxOpacity() < 1;
    });
    const bool open = spinUntil([&] { return springy.opening() == 1.0; });
    const int opened = springy.heightForWidth(500);
    springy.toggle();
    const bool shutting = spinUntil([&] {
        const int h = springy.heightForWidth(500);
        return h > closed && h < opened && !springy.textBox()->isHidden() && boxOpacity() < 1;
    });
    const bool shut = spinUntil([&] { return springy.textBox()->isHidden(); });
    Motion::setEnabled(false);
    EXPECT_TRUE(opening);
    EXPECT_TRUE(open);
    EXPECT_GT(grew.size(), 3) << "the row follows the height on the way";
    EXPECT_TRUE(shutting);
    EXPECT_TRUE(shut);
    EXPECT_EQ(springy.heightForWidth(500), closed);

    // The reasoning's lines are 3 px further apart than the caption font's own.
    const QString threeLines = QStringLiteral("one\ntwo\nthree");
    ThinkingDisclosure lines(threeLines, true);
    StyledTextView tight;
    tight.setContent(threeLines, {});
    tight.setTextFont(lines.textLabel()->textFont());
    EXPECT_EQ(lines.textLabel()->textFont(), OrvikTheme::caption());
    EXPECT_NEAR(lines.textLabel()->heightForWidth(400) - tight.heightForWidth(400), 2 * 3, 1);
}

TEST_F(TranscriptViewTest, ChatViewShowsTheLoadingCardOnlyWhileAModelLoads) {
    // The first load passes; the one under test waits at the gate.
    orvik::scripted::openGate("load");
    start(R"({"load": {"wait": "load"}})");
    orvik::scripted::closeAllGates();
    const Conversation conversation = make(talk(4));
    app->setSelectedConversationID(conversation.id);
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    auto* view = new ChatView(app.get(), window.get());
    view->setGeometry(0, 0, 900, 700);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::conversation);
    ASSERT_NE(view->transcript(), nullptr);
    EXPECT_EQ(view->loadingCard(), nullptr);

    auto reload = app->loadModel(kRepo);
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    ModelLoadingCard* card = view->loadingCard();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("Loading scripted"));
    EXPECT_DOUBLE_EQ(card->entrance(), 1.0);
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    // Half-way in, the card fades as a whole, its texts with it.
    card->setEntrance(0.5);
    const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_DOUBLE_EQ(fade->opacity(), 0.5);
    card->setEntrance(1.0);
    const QPoint centre = card->geometry().center();
    const QPoint layer = card->parentWidget()->rect().center();
    EXPECT_LE(std::abs(centre.x() - layer.x()), 1);
    EXPECT_LE(std::abs(centre.y() - layer.y()), 1);

    orvik::scripted::openGate("load");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    EXPECT_EQ(view->loadingCard(), nullptr);

    app->setSelectedConversationID(std::nullopt);
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::emptySelection);
    const auto* hint = view->findChild<PlainLabel*>(QStringLiteral("hintText"));
    ASSERT_NE(hint, nullptr);
#ifdef Q_OS_MACOS
    EXPECT_EQ(hint->text(), QStringLiteral("Select a chat or press ⌘N"));
#else
    EXPECT_EQ(hint->text(), QStringLiteral("Select a chat or press Ctrl+N"));
#endif
}
