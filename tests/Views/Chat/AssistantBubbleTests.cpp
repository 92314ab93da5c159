// The one reply bubble: a live reply and the stored one of the same text are laid out alike, the
// changes of a live source are shown a frame at a time, and a streamed piece lays out only its
// own block, once.
#include "ViewModels/ReplySource.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Chat/StreamingCaret.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Markdown/MarkdownBlock.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Markdown/StyledTextView.h"
#include "support/ViewTestKit.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A reply source the test writes; each setter signals as a real source does.
class FakeReplySource : public ReplySource {
public:
    QString answerText() const override { return m_answer; }
    QString reasoningText() const override { return m_reasoning; }
    bool isReasoning() const override { return m_reasoningLive; }
    double liveTokensPerSecond() const override { return 0; }

    void append(const QString& piece) {
        m_answer += piece;
        Q_EMIT answerTextChanged();
    }
    void setReasoning(const QString& text, bool live) {
        m_reasoning = text;
        m_reasoningLive = live;
        Q_EMIT reasoningTextChanged();
        Q_EMIT isReasoningChanged();
    }

private:
    QString m_answer;
    QString m_reasoning;
    bool m_reasoningLive = false;
};

constexpr int kColumn = 653;

struct Case {
    const char* name;
    QString answer;
    QString reasoning;
};

const QString kLong = QStringLiteral(
    "Sorting in place changes the list you have, while sorted() returns a new list and leaves the "
    "old one as it was; both are stable and take the same key and reverse arguments.");

} // namespace

TEST(AssistantBubble, TheLiveAndTheStoredReplyOfTheSameTextAreLaidOutAlike) {
    const std::vector<Case> cases = {
        {"one short line", QStringLiteral("Yes."), {}},
        {"a wrapping paragraph", kLong, {}},
        {"two paragraphs", QStringLiteral("First.\n\n") + kLong, {}},
        {"code", QStringLiteral("Like this:\n\n```python\nseen = set()\n```"), {}},
        {"a list", QStringLiteral("1. one\n2. two"), {}},
        {"with reasoning", QStringLiteral("Short answer."), QStringLiteral("The user asks for little.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        parent.resize(800, 600);
        AssistantBubble stored(&parent);
        stored.setReply(c.answer, c.reasoning);
        stored.place({0, 0}, kColumn);

        FakeReplySource source;
        source.setReasoning(c.reasoning, false);
        source.append(c.answer);
        AssistantBubble live(&parent);
        live.setSource(&source);
        live.place({0, 0}, kColumn);

        EXPECT_EQ(live.size(), stored.size());
        EXPECT_EQ(live.answer()->geometry(), stored.answer()->geometry());
        ASSERT_EQ(live.disclosure()->isHidden(), stored.disclosure() == nullptr);
        if (stored.disclosure()) {
            EXPECT_EQ(live.disclosure()->geometry(), stored.disclosure()->geometry());
        }
        EXPECT_LE(stored.width(), kColumn);
        // The caret stands after the text, inside the bubble.
        EXPECT_TRUE(live.caret()->isVisibleTo(&parent));
        EXPECT_EQ(live.caret()->x(), live.answer()->x() +
                                         live.answer()->naturalWidth(live.answer()->width()) +
                                         AssistantBubble::kCaretGap);
        EXPECT_LE(live.caret()->geometry().right(), live.width() - 1);
        EXPECT_FALSE(stored.caret()->isVisibleTo(&parent));
    }
}

TEST(AssistantBubble, ChangesOfTheSourceInOneFrameAreShownTogetherAndCompletely) {
    QWidget parent;
    parent.resize(800, 600);
    FakeReplySource source;
    AssistantBubble bubble(&parent);
    bubble.setSource(&source);
    bubble.place({0, 0}, kColumn);
    QSignalSpy shown(&bubble, &AssistantBubble::sourceShown);

    // A model far faster than the screen: 400 pieces arrive before the event loop runs again.
    QString whole;
    for (int i = 0; i < 400; ++i) {
        const QString piece = i % 40 == 39 ? QStringLiteral("\n\n") : QStringLiteral("word%1 ").arg(i);
        whole += piece;
        source.append(piece);
    }
    source.setReasoning(QStringLiteral("done thinking"), false);
    EXPECT_TRUE(bubble.hasPendingChanges());
    EXPECT_EQ(shown.count(), 0) << "nothing is shown inside the turn the pieces came in";
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !bubble.hasPendingChanges(); }));
    EXPECT_EQ(shown.count(), 1);
    bubble.place({0, 0}, kColumn);

    // What is shown is what a bubble given the whole text at once shows.
    EXPECT_EQ(bubble.answer()->markdown(), whole);
    const QList<MarkdownBlock> expected = MarkdownBlockParser::parse(whole);
    ASSERT_EQ(bubble.answer()->blocks().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bubble.answer()->blocks()[i].id, expected[i].id);
        EXPECT_TRUE(bubble.answer()->blocks()[i].sameContent(expected[i])) << "block " << i;
    }
    EXPECT_EQ(bubble.disclosure()->textLabel()->text(), QStringLiteral("done thinking"));
    EXPECT_FALSE(bubble.disclosure()->isLive());

    // A piece after a quiet frame comes on the next turn, alone.
    source.append(QStringLiteral("end"));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !bubble.hasPendingChanges(); }));
    EXPECT_EQ(shown.count(), 2);
    EXPECT_TRUE(bubble.answer()->markdown().endsWith(QStringLiteral("end")));
}

TEST(AssistantBubble, AStreamedPieceLaysOutItsOwnBlockOnceAndNoOther) {
    QWidget parent;
    parent.resize(800, 600);
    FakeReplySource source;
    AssistantBubble bubble(&parent);
    bubble.setSource(&source);
    // Paragraphs only: the bubble is as wide as the widest line, measured before it is placed.
    source.append(QStringLiteral("First.\n\n") + kLong + QStringLiteral("\n\nThe last one"));
    bubble.flush();
    bubble.place({0, 0}, kColumn);
    MarkdownText* text = bubble.answer();
    ASSERT_EQ(text->blocks().size(), 3);
    const auto passes = [&](qsizetype block) {
        return static_cast<const StyledTextView*>(text->blockView(block))->layoutPasses();
    };

    // The short last paragraph grows and sets the bubble's width; then it wraps.
    for (const QString& piece : {QStringLiteral(" grows"), QStringLiteral(" and grows"),
                                 QStringLiteral(" and now it is long enough to reach the end of its line")}) {
        SCOPED_TRACE(piece.toStdString());
        const int first = passes(0), middle = passes(1), last = passes(2);
        source.append(piece);
        bubble.flush();
        bubble.place({0, 0}, kColumn);
        EXPECT_EQ(passes(2), last + 1);
        EXPECT_EQ(passes(1), middle);
        EXPECT_EQ(passes(0), first);
    }
}

TEST(AssistantBubble, AtTheStreamsEndTheBubbleShowsTheWholeReplyAsStoredWithoutParsingItAgain) {
    QWidget parent;
    parent.resize(800, 600);
    FakeReplySource source;
    AssistantBubble bubble(&parent);
    bubble.follow(&source, true);
    source.append(QStringLiteral("First.\n\n") + kLong);
    bubble.flush();
    bubble.place({0, 0}, kColumn);
    ASSERT_TRUE(bubble.isLive());
    MarkdownText* text = bubble.answer();
    const QList<const QWidget*> views = {text->blockView(0), text->blockView(1)};
    const auto passes = [&](qsizetype block) {
        return static_cast<const StyledTextView*>(text->blockView(block))->layoutPasses();
    };
    const int first = passes(0);

    // The last piece is still waiting for its frame when the stream ends.
    source.append(QStringLiteral("\n\nThe end."));
    ASSERT_TRUE(bubble.hasPendingChanges());
    bubble.follow(&source, false);
    bubble.place({0, 0}, kColumn);
    EXPECT_FALSE(bubble.isLive());
    EXPECT_FALSE(bubble.hasPendingChanges());
    EXPECT_TRUE(bubble.caret()->isHidden());
    EXPECT_EQ(text->markdown(), source.answerText());
    ASSERT_EQ(text->blocks().size(), 3);
    EXPECT_EQ(text->blockView(0), views[0]) << "the blocks shown live are kept";
    EXPECT_EQ(text->blockView(1), views[1]);
    EXPECT_EQ(passes(0), first) << "and not laid out again";

    // Ended, the source's later changes are no longer followed.
    source.append(QStringLiteral(" More."));
    EXPECT_FALSE(bubble.hasPendingChanges());
    EXPECT_FALSE(text->markdown().endsWith(QStringLiteral("More.")));
}
