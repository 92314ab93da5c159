#pragma once

// The scrolling middle of the chat view: one row per shown message of one conversation, the live
// reply while it streams into this conversation, and a jump-to-bottom button while the end is off
// screen. Rows are built only near the visible region; the others take their cached height for
// the current width, or an estimate, so thousands of messages open and scroll at frame rate.
// Scrolls to the end on the four triggers of TranscriptRules::scrollFor, never on first show.

#include "Models/Message.h"
#include "Views/Chat/TranscriptRules.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>
#include <optional>

class AppModel;
class JumpButton;
class MessageRow;
class PressableButton;
class QPropertyAnimation;
class QScrollArea;
class AssistantBubble;
class StreamingRow;

class TranscriptView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumnWidth = 760;
    static constexpr int kSidePadding = 24;
    static constexpr int kEndPadding = 20;
    static constexpr int kRowSpacing = 16;

    TranscriptView(AppModel* app, const QUuid& conversationID, QWidget* parent = nullptr);

    // Another conversation in the same place: shown from its end.
    void setConversationID(const QUuid& conversationID);
    QUuid conversationID() const { return m_conversationID; }

    bool atBottom() const { return m_atBottom; }
    QScrollArea* scrollArea() const { return m_scroll; }
    PressableButton* jumpButton() const;
    StreamingRow* streamingRow() const { return m_streaming; }
    // The row widgets that exist now, and the one of a message if it exists.
    QList<MessageRow*> builtRows() const { return m_rows.values(); }
    MessageRow* rowFor(const QUuid& messageID) const { return m_rows.value(messageID); }
    // The ids of the shown messages, in order.
    const QList<QUuid>& shownIDs() const { return m_ids; }
    // Scrolls so the message's row is at the top of the visible region (building it).
    void scrollToMessage(const QUuid& messageID);
    void jumpToBottom();
    // The scroll value that puts the bottom marker on the visible region's bottom edge.
    int endValue() const;
    // The last kind of scroll a trigger started (for the views that care how it moved).
    TranscriptRules::Scroll lastScroll() const { return m_lastScroll; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // A row's height for a width: measured on its widget, or estimated while it was never built.
    struct CachedHeight {
        int width = 0;
        int height = 0;
        bool measured = false;
    };
    void reload(bool resetRows);
    // Starts the fade of the row of a message gone from the conversation; false when it goes at once.
    bool leave(const QUuid& id, MessageRow* row);
    void finishLeaving(const QUuid& id);
    void onConversationsChanged();
    void onMessageAppended(int index);
    void onMessageReplaced(int index);
    void onStreamingStateChanged();
    void onStreamedText();
    int rowWidth() const;
    int heightOf(const QUuid& id, int width) const;
    // A message's row changed height, or its message changed: its height is found again.
    void remeasure(const QUuid& id);
    int estimate(const Message& message, int width) const;
    void layoutRows();
    // Builds a message's row, hidden until placed; `reply` is the live bubble it takes over.
    MessageRow* makeRow(const QUuid& id, AssistantBubble* reply);
    void updateAtBottom();
    void scroll(TranscriptRules::Scroll kind);
    void settleAtEnd();

    AppModel* m_app;
    QUuid m_conversationID;
    qsizetype m_messageCount = 0;
    QList<QUuid> m_sourceIDs; // of every stored message, system ones too, by index
    QList<QUuid> m_ids;
    QHash<QUuid, Message> m_messages;
    QHash<QUuid, MessageRow*> m_rows;
    QSet<QUuid> m_entering; // added messages whose rows come in animated when built
    QSet<QUuid> m_leaving;  // removed messages whose rows are fading out, still in m_ids
    mutable QHash<QUuid, CachedHeight> m_heights;
    // The heights of the shown rows in order, for one row width (-1: to be looked up again).
    QList<int> m_rowHeights;
    int m_rowHeightsWidth = -1;
    // Where the last layout put each shown message's row.
    struct Placed {
        QUuid id;
        int top = 0;
        int height = 0;
    };
    QList<Placed> m_placed;
    QScrollArea* m_scroll;
    QWidget* m_content;
    StreamingRow* m_streaming = nullptr;
    JumpButton* m_jump;
    QPointer<QPropertyAnimation> m_endScroll; // a running animated scroll to the end
    bool m_atBottom = true;
    bool m_inLayout = false;
    int m_totalHeight = 0;
    TranscriptRules::Scroll m_lastScroll = TranscriptRules::Scroll::none;
    // A scroll asked for while hidden: to a message's row, or (none) to the end.
    struct PendingScroll {
        std::optional<QUuid> messageID;
    };
    std::optional<PendingScroll> m_pendingScroll;
};
