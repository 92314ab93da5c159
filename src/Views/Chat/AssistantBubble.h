#pragma once

// The model's reply as a bubble: its reasoning behind a disclosure above the answer in Markdown
// and, while the reply streams, a blinking caret after the answer. A stored reply is given its
// texts; a live one follows a ReplySource and shows the source's changes at most once a frame,
// whatever the rate of the pieces. The stored message's row, the live row and every other window
// that shows a reply use it, so a reply keeps its size and place when it is stored.

#include "ViewModels/ReplySource.h"
#include "Views/Shared/BubbleFrame.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <optional>

class MarkdownText;
class StreamingCaret;
class ThinkingDisclosure;

class AssistantBubble : public BubbleFrame {
    Q_OBJECT
public:
    static constexpr int kPadding = 12;
    static constexpr int kGap = 8;
    static constexpr int kCaretGap = 2;
    // Changes of a live source closer together than this are shown together.
    static constexpr int kFrameInterval = 16;

    explicit AssistantBubble(QWidget* parent = nullptr);

    // A stored reply: no caret, the answer selectable. An empty reasoning shows no disclosure.
    void setReply(const QString& answer, const QString& reasoning);
    // A live reply, read from `source` (not owned) until another source or nullptr is set: the
    // caret follows the answer, which is not selectable while it streams.
    void setSource(ReplySource* source);
    ReplySource* source() const { return m_source; }
    // The switch every window makes: while `streaming` the bubble follows `source` live; after, it
    // shows the source's texts as a stored reply, a text already shown not parsed again.
    void follow(ReplySource* source, bool streaming);
    bool isLive() const { return m_live; }
    // Shows what the source holds now, without waiting for the next frame.
    void flush();
    bool hasPendingChanges() const { return m_pending.isActive(); }

    // The disclosure; nullptr for a stored reply without reasoning.
    ThinkingDisclosure* disclosure() const { return m_disclosure; }
    MarkdownText* answer() const { return m_answer; }
    StreamingCaret* caret() const { return m_caret; }
    // Whether the answer (and while live, the caret) is shown.
    bool showsAnswer() const { return m_showAnswer; }

    // The bubble's size when it may be at most `maximumWidth` wide: as wide as its text needs.
    QSize sizeFor(int maximumWidth) const;
    // Sizes the bubble for `maximumWidth` at `topLeft` of its parent and lays its content out.
    void place(const QPoint& topLeft, int maximumWidth);

Q_SIGNALS:
    // The size for a width may have changed for another reason than the source (the disclosure
    // opened, the text size changed): the row places the bubble again.
    void layoutChanged();
    // A frame's worth of the source's changes is shown; the bubble has not been placed again.
    void sourceShown();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Geometry {
        QSize size;
        QRect disclosure;
        QRect answer;
        QRect caret;
    };
    Geometry geometryFor(int maximumWidth) const;
    void layoutContent(const Geometry& geometry);
    void ensureDisclosure();
    void scheduleApply();
    void applySource();
    void invalidate() { m_cached.reset(); }
    void onContentHeightChanged();

    QPointer<ReplySource> m_source;
    bool m_live = false;
    bool m_applying = false;
    bool m_showAnswer = true;
    ThinkingDisclosure* m_disclosure = nullptr;
    MarkdownText* m_answer;
    StreamingCaret* m_caret;
    QTimer m_pending;
    QElapsedTimer m_sinceApply;
    int m_maximumWidth = -1;
    mutable std::optional<std::pair<int, Geometry>> m_cached;
};
