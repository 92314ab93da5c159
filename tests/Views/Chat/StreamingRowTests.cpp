// The live reply row while the scripted model streams.
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/StreamingRow.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Chat/TranscriptFixture.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Markdown/MarkdownText.h"

#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::spinUntil;

namespace {

class StreamingRowTest : public TranscriptFixture {};

} // namespace

TEST_F(StreamingRowTest, LiveRowShowsCaretThenThinkingThenAnswer) {
    // The script halts at each gate until the test opens it, so the row can be looked at in three
    // fixed states: before any text, inside the think block, and with the answer complete but the
    // reply still open.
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
    // The width is the padding on both sides plus the caret, so an empty answer takes no room of
    // its own.
    EXPECT_EQ(row->bubble()->width(), 2 * MessageRow::kPadding + row->caret()->width())
        << "a bubble as narrow as the caret";

    orvik::scripted::openGate("a");
    // The row shows the controller's state within a frame.
    const auto shown = [&] {
        // The controller's text changes before the bubble is redrawn, so each wait asks for both;
        // checking the text alone could read the widgets a frame too early.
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
    // "Answer" is short, so its end lies in the left half. A caret placed after the label's full
    // width would stand at the far edge instead.
    EXPECT_LT(row->caret()->x(), row->bubble()->width() / 2);

    // Only this gate lets the reply finish. The live row then gives way to a stored one, found by
    // the id of the last message, which must show the same answer with its reasoning no longer
    // live.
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
