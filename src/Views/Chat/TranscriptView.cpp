#include "Views/Chat/TranscriptView.h"

#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/StreamingRow.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/WidgetOpacity.h"

#include <QEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr int kJumpMargin = 16;
constexpr int kJumpPadding = 8;
constexpr int kJumpSymbol = 12;

} // namespace

// The round jump-to-bottom button: an arrow on the surface colour, outlined, floating. It comes
// and goes fading while it moves in from and out through the transcript's bottom edge.
class JumpButton : public PressableButton {
    Q_OBJECT
    // 0: gone below the bottom edge, transparent; 1: in place, opaque.
    Q_PROPERTY(double presence READ presence WRITE setPresence)
public:
    explicit JumpButton(QWidget* parent) : PressableButton(parent) {
        setSymbol(QStringLiteral("arrow.down"), kJumpSymbol, 2.5);
        setForeground([] { return OrvikTheme::textPrimary; });
        setCursor(Qt::PointingHandCursor);
    }
    double presence() const { return m_presence; }
    void setPresence(double presence) {
        m_presence = std::clamp(presence, 0.0, 1.0);
        setWidgetOpacity(this, m_presence);
        place();
    }
    // Shown coming in, or going out and then hidden.
    void appear(bool shown) {
        if (shown)
            show();
        QPropertyAnimation* move = Motion::animate(this, "presence", shown ? 1.0 : 0.0, Motion::entrance());
        if (!shown && !move)
            hide();
        else if (!shown)
            connect(move, &QAbstractAnimation::finished, this, &QWidget::hide);
    }
    // At its place, 16 px above the transcript's bottom edge, or on the way there.
    void place() {
        const QWidget* area = parentWidget();
        const QSize size = sizeHint();
        const int rest = area->height() - kJumpMargin - size.height() + room().bottom();
        const int travel = area->height() - rest;
        resize(size);
        move((area->width() - size.width()) / 2, rest + int(std::lround((1 - m_presence) * travel)));
        raise();
    }
    static int diameter() { return kJumpSymbol + 2 * kJumpPadding; }
    // The shadow's room around the circle.
    static QMargins room() { return floatingShadowMargins().toMargins(); }
    QSize sizeHint() const override {
        const QMargins m = room();
        return {diameter() + m.left() + m.right(), diameter() + m.top() + m.bottom()};
    }

protected:
    void paintBackground(QPainter& p, const QRectF&) override {
        const QMargins m = room();
        const QRectF circle(m.left() + 0.25, m.top() + 0.25, diameter() - 0.5, diameter() - 0.5);
        paintFloatingShadow(p, circle, diameter() / 2.0);
        p.setBrush(OrvikTheme::surface.resolve(this));
        p.setPen(QPen(OrvikTheme::border.resolve(this), OrvikTheme::Spacing::hairline));
        p.drawEllipse(circle);
    }

private:
    double m_presence = 0;
};

namespace {

// A row leaves later: it may be the one whose signal led here.
void retire(QWidget* row) {
    if (!row)
        return;
    row->hide();
    row->disconnect();
    row->deleteLater();
}

} // namespace

TranscriptView::TranscriptView(AppModel* app, const QUuid& conversationID, QWidget* parent)
    : QWidget(parent), m_app(app), m_conversationID(conversationID), m_scroll(new QScrollArea(this)),
      m_content(new QWidget), m_jump(new JumpButton(this)) {
    setObjectName(QStringLiteral("transcript"));
    m_scroll->setObjectName(QStringLiteral("transcriptScroll"));
    m_jump->setObjectName(QStringLiteral("jumpToBottom"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(false);
    m_scroll->setWidget(m_content);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_scroll->viewport()->installEventFilter(this);
    m_jump->hide();
    connect(m_jump, &QAbstractButton::clicked, this, &TranscriptView::jumpToBottom);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        layoutRows();
        updateAtBottom();
    });

    // Only changes to this conversation's messages reach the rows.
    const auto ifShown = [this](const QUuid& conversationID) {
        if (conversationID == m_conversationID)
            onConversationsChanged();
    };
    connect(m_app, &AppModel::messageAppended, this, [this](const QUuid& conversationID, int index) {
        if (conversationID == m_conversationID)
            onMessageAppended(index);
    });
    connect(m_app, &AppModel::messageReplaced, this, [this](const QUuid& conversationID, int index) {
        if (conversationID == m_conversationID)
            onMessageReplaced(index);
    });
    connect(m_app, &AppModel::messagesReset, this, ifShown);
    connect(m_app, &AppModel::conversationRemoved, this, ifShown);
    connect(m_app, &AppModel::conversationsReset, this, &TranscriptView::onConversationsChanged);
    ChatController* chat = m_app->chat();
    connect(chat, &ChatController::isGeneratingChanged, this, &TranscriptView::onStreamingStateChanged);
    connect(chat, &ChatController::streamingConversationIDChanged, this,
            &TranscriptView::onStreamingStateChanged);
    // The live row shows the text a frame at a time and says so; without one (a reply into another
    // conversation) the end is still followed.
    connect(chat, &ChatController::answerTextChanged, this, [this] {
        if (!m_streaming)
            onStreamedText();
    });
    connect(&ThemeStore::shared(), &ThemeStore::chatFontSizeChanged, this, [this] {
        m_heights.clear();
        m_rowHeightsWidth = -1;
        layoutRows();
    });
    reload(true);
    onStreamingStateChanged();
}

void TranscriptView::setConversationID(const QUuid& conversationID) {
    if (conversationID == m_conversationID)
        return;
    m_conversationID = conversationID;
    reload(true);
    onStreamingStateChanged();
    scroll(TranscriptRules::scrollFor(TranscriptRules::Trigger::conversationSwitch, m_atBottom));
}

void TranscriptView::reload(bool resetRows) {
    const std::optional<Conversation> conversation = m_app->conversation(m_conversationID);
    const QList<Message> messages = conversation ? conversation->messages : QList<Message>();
    if (resetRows) {
        for (MessageRow* row : std::as_const(m_rows))
            retire(row);
        m_rows.clear();
        m_heights.clear();
        m_entering.clear();
        m_leaving.clear();
    }
    QList<QUuid> ids;
    QList<QUuid> sourceIDs;
    sourceIDs.reserve(messages.size());
    for (const Message& message : messages)
        sourceIDs.append(message.id);
    QHash<QUuid, Message> byID;
    for (qsizetype index : TranscriptRules::shownMessageIndexes(messages)) {
        const Message& message = messages[index];
        ids.append(message.id);
        byID.insert(message.id, message);
    }
    // Rows of messages that went away go with them; rows of changed messages update in place. A row
    // that changes height asks for a layout, which would replace m_rows under this loop: the layout
    // waits for the end of the reload.
    const bool inLayout = std::exchange(m_inLayout, true);
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        const auto found = byID.constFind(it.key());
        if (found == byID.constEnd()) {
            if (leave(it.key(), it.value())) {
                ++it;
                continue;
            }
            retire(it.value());
            m_heights.remove(it.key());
            it = m_rows.erase(it);
            continue;
        }
        if (m_leaving.remove(it.key()))
            it.value()->playEntrance(); // back after all
        it.value()->setMessage(*found);
        ++it;
    }
    // Rows fading out keep their place, after the nearest earlier row that stays, until they go.
    for (qsizetype i = 0; i < m_ids.size(); ++i) {
        const QUuid& id = m_ids[i];
        if (!m_leaving.contains(id))
            continue;
        qsizetype at = 0;
        for (qsizetype before = i - 1; before >= 0; --before) {
            if (const qsizetype found = ids.indexOf(m_ids[before]); found >= 0) {
                at = found + 1;
                break;
            }
        }
        ids.insert(at, id);
        byID.insert(id, m_messages.value(id));
    }
    for (auto it = m_heights.begin(); it != m_heights.end();) {
        const auto found = byID.constFind(it.key());
        if (found == byID.constEnd() ||
            (!m_rows.contains(it.key()) && !(m_messages.value(it.key()) == *found)))
            it = m_heights.erase(it);
        else
            ++it;
    }
    m_inLayout = inLayout;
    m_ids = std::move(ids);
    m_sourceIDs = std::move(sourceIDs);
    m_messages = std::move(byID);
    m_messageCount = messages.size();
    m_rowHeightsWidth = -1;
    layoutRows();
    updateAtBottom();
}

bool TranscriptView::leave(const QUuid& id, MessageRow* row) {
    if (m_leaving.contains(id))
        return true;
    // Only a row on screen is seen going.
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    if (!row->geometry().intersects(
            QRect(0, bar->value(), m_content->width(), m_scroll->viewport()->height())))
        return false;
    QPropertyAnimation* exit = row->playExit();
    if (!exit)
        return false;
    m_leaving.insert(id);
    connect(exit, &QAbstractAnimation::finished, this, [this, id] { finishLeaving(id); });
    return true;
}

void TranscriptView::finishLeaving(const QUuid& id) {
    if (!m_leaving.remove(id))
        return;
    m_ids.removeOne(id);
    m_messages.remove(id);
    m_heights.remove(id);
    retire(m_rows.take(id));
    m_rowHeightsWidth = -1;
    layoutRows();
    updateAtBottom();
}

void TranscriptView::onConversationsChanged() {
    const std::optional<Conversation> conversation = m_app->conversation(m_conversationID);
    const qsizetype before = m_messageCount;
    reload(false);
    if (conversation && conversation->messages.size() != before)
        scroll(TranscriptRules::scrollFor(TranscriptRules::Trigger::messageCount, m_atBottom));
}

// A message added at the end or replaced in place touches its own row only: the other rows, their
// cached heights and the scroll position stay. Anything that does not line up with what is shown
// (a signal out of step, a message becoming hidden or shown) reads the conversation again.
void TranscriptView::onMessageAppended(int index) {
    const Conversation* conversation = m_app->find(m_conversationID);
    if (!conversation || index != m_sourceIDs.size() || index >= conversation->messages.size()) {
        onConversationsChanged();
        return;
    }
    // The live row shows the whole reply before the stored one takes its place: the last frame's
    // pieces are followed like the others.
    if (m_streaming)
        m_streaming->refresh();
    const bool following = m_streaming && m_atBottom;
    bool handedOff = false;
    const Message& message = conversation->messages[index];
    m_sourceIDs.append(message.id);
    m_messageCount = m_sourceIDs.size();
    if (message.role != Message::Role::system && !m_messages.contains(message.id)) {
        m_ids.append(message.id);
        m_messages.insert(message.id, message);
        m_heights.remove(message.id);
        m_rowHeightsWidth = -1;
        // The stored reply takes the live row's place in the same update: it does not come in,
        // and its row takes over the live bubble, which already shows its text. The row is built
        // at once, so the layout counts its real height and not an estimate shorter than the live
        // row: the content would shrink for a moment and pull the scroll position up with it.
        if (!m_streaming) {
            m_entering.insert(message.id);
        } else if (message.role == Message::Role::assistant) {
            makeRow(message.id, m_streaming->releaseBubble());
            handedOff = true;
        }
    }
    layoutRows();
    // A transcript following the reply keeps following it: the stored row's caption is its last
    // line. Scrolled away, the first row on screen stays where it was.
    if (handedOff && following)
        settleAtEnd();
    else
        updateAtBottom();
    scroll(TranscriptRules::scrollFor(TranscriptRules::Trigger::messageCount, m_atBottom));
    // A row first built later, scrolled to, just appears.
    m_entering.clear();
}

void TranscriptView::onMessageReplaced(int index) {
    const Conversation* conversation = m_app->find(m_conversationID);
    if (!conversation || conversation->messages.size() != m_sourceIDs.size() || index < 0 ||
        index >= m_sourceIDs.size()) {
        onConversationsChanged();
        return;
    }
    const Message& message = conversation->messages[index];
    const bool shown = message.role != Message::Role::system;
    if (message.id != m_sourceIDs[index] || shown != m_messages.contains(message.id)) {
        reload(false);
        return;
    }
    if (!shown)
        return;
    m_messages.insert(message.id, message);
    if (MessageRow* row = m_rows.value(message.id)) {
        // A new height drops the cached one through the row's signal; the layout follows below.
        const bool inLayout = std::exchange(m_inLayout, true);
        row->setMessage(message);
        m_inLayout = inLayout;
    } else {
        remeasure(message.id);
    }
    layoutRows();
    updateAtBottom();
}

void TranscriptView::onStreamingStateChanged() {
    const ChatController* chat = m_app->chat();
    const bool here = TranscriptRules::isStreamingHere(chat->isGenerating(), chat->streamingConversationID(),
                                                       m_conversationID);
    // The live row appearing at the end keeps a transcript that was at its end there, so the
    // reply that follows a sent message is followed.
    const bool keepEnd = here && !m_streaming && m_atBottom;
    if (here && !m_streaming) {
        m_streaming = new StreamingRow(m_app, m_content);
        connect(m_streaming, &StreamingRow::contentHeightChanged, this, [this] {
            layoutRows();
            updateAtBottom();
        });
        connect(m_streaming, &StreamingRow::textShown, this, &TranscriptView::onStreamedText);
        m_streaming->show();
    } else if (!here && m_streaming) {
        m_streaming->detach();
        retire(m_streaming);
        m_streaming = nullptr;
    }
    layoutRows();
    if (keepEnd && m_scroll->verticalScrollBar()->value() != endValue())
        m_scroll->verticalScrollBar()->setValue(endValue());
    updateAtBottom();
}

void TranscriptView::onStreamedText() {
    // Whether the end was on screen before this piece made the content taller.
    const TranscriptRules::Scroll kind =
        TranscriptRules::scrollFor(TranscriptRules::Trigger::streamedText, m_atBottom);
    layoutRows();
    scroll(kind);
    updateAtBottom();
}

int TranscriptView::rowWidth() const {
    const int viewport = m_scroll->viewport()->width();
    return std::max(1, std::min(kColumnWidth, viewport) - 2 * kSidePadding);
}

int TranscriptView::estimate(const Message& message, int width) const {
    const double fontSize = ThemeStore::shared().chatFontSize();
    const int column =
        std::min(MessageRow::kColumnWidth, width - MessageRow::kSideSpace) - 2 * MessageRow::kPadding;
    const double charsPerLine = std::max(8.0, column / (fontSize * 0.52));
    int lines = 0;
    for (const QStringView line : QStringView(message.content).split(QLatin1Char('\n')))
        lines += std::max(1, int(std::ceil(line.size() / charsPerLine)));
    const int lineHeight = int(std::ceil(fontSize * 1.45));
    const int caption = QFontMetrics(OrvikTheme::caption()).height();
    return 2 * MessageRow::kPadding + lines * lineHeight + 4 + caption;
}

void TranscriptView::remeasure(const QUuid& id) {
    m_heights.remove(id);
    // A row opening its reasoning asks for this on every frame: only its own height is looked up.
    const qsizetype i = m_ids.indexOf(id);
    if (i >= 0 && i < m_rowHeights.size() && m_rowHeightsWidth > 0)
        m_rowHeights[i] = heightOf(id, m_rowHeightsWidth);
    else
        m_rowHeightsWidth = -1;
}

int TranscriptView::heightOf(const QUuid& id, int width) const {
    const auto cached = m_heights.constFind(id);
    MessageRow* row = m_rows.value(id);
    if (cached != m_heights.constEnd() && cached->width == width && (cached->measured || !row))
        return cached->height;
    if (row) {
        const int height = row->heightForWidth(width);
        m_heights.insert(id, {width, height, true});
        return height;
    }
    const auto message = m_messages.constFind(id);
    const int height = message == m_messages.constEnd() ? 0 : estimate(*message, width);
    m_heights.insert(id, {width, height, false});
    return height;
}

void TranscriptView::layoutRows() {
    if (m_inLayout)
        return;
    m_inLayout = true;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const int viewportWidth = m_scroll->viewport()->width();
    const int viewportHeight = m_scroll->viewport()->height();
    const int width = rowWidth();
    const int left = (viewportWidth - std::min(kColumnWidth, viewportWidth)) / 2 + kSidePadding;
    if (m_rowHeightsWidth != width || m_rowHeights.size() != m_ids.size()) {
        m_rowHeights.resize(m_ids.size());
        for (qsizetype i = 0; i < m_ids.size(); ++i)
            m_rowHeights[i] = heightOf(m_ids[i], width);
        m_rowHeightsWidth = width;
    }

    // A few passes: building rows replaces estimates by measured heights, which moves the rows
    // below; the first row on screen is kept where it was, so the view does not jump.
    for (int pass = 0; pass < 3; ++pass) {
        // The first row on screen in the last layout, found by id: rows may have come or gone since.
        qsizetype anchor = -1;
        int anchorOffset = 0;
        if (!m_atBottom) {
            const auto below = std::partition_point(m_placed.begin(), m_placed.end(), [&](const Placed& p) {
                return p.top + p.height <= bar->value();
            });
            if (below != m_placed.end()) {
                const qsizetype at = below - m_placed.begin();
                anchor = at < m_ids.size() && m_ids[at] == below->id ? at : m_ids.indexOf(below->id);
                anchorOffset = below->top - bar->value();
            }
        }

        QList<Placed> placed;
        placed.reserve(m_ids.size());
        int y = kEndPadding;
        for (qsizetype i = 0; i < m_ids.size(); ++i) {
            placed.append({m_ids[i], y, m_rowHeights[i]});
            y += m_rowHeights[i] + kRowSpacing;
        }
        // A live row whose bubble went to the stored reply's row takes no room until it goes.
        const bool live = m_streaming && m_streaming->bubble();
        const int streamingTop = y;
        const int streamingHeight = live ? m_streaming->heightForWidth(width) : 0;
        if (live)
            y += streamingHeight + kRowSpacing;
        const int total = y + 1 + kEndPadding; // the 1 px bottom marker, then the padding
        m_placed = placed;
        m_totalHeight = total;
        m_content->resize(viewportWidth, total);
        if (m_streaming)
            m_streaming->setGeometry(left, streamingTop, width, streamingHeight);
        if (anchor >= 0 && placed[anchor].top - anchorOffset != bar->value())
            bar->setValue(placed[anchor].top - anchorOffset);

        // Build the rows near the visible region, a quarter of a screen above and below; let the
        // rest go.
        const int from = bar->value() - viewportHeight / 4;
        const int to = bar->value() + viewportHeight + viewportHeight / 4;
        const auto first = std::partition_point(placed.begin(), placed.end(),
                                                [&](const Placed& p) { return p.top + p.height < from; });
        const auto last =
            std::partition_point(first, placed.end(), [&](const Placed& p) { return p.top <= to; });
        bool changed = false;
        QHash<QUuid, MessageRow*> keep;
        const auto place = [&](qsizetype i, MessageRow* row) {
            keep.insert(m_ids[i], row);
            const int measured = heightOf(m_ids[i], width);
            if (measured != m_rowHeights[i]) {
                m_rowHeights[i] = measured;
                changed = true;
            }
            row->setGeometry(left, placed[i].top, width, measured);
        };
        for (qsizetype i = first - placed.begin(); i < last - placed.begin(); ++i) {
            const QUuid& id = m_ids[i];
            MessageRow* row = m_rows.value(id);
            if (!row)
                row = makeRow(id, nullptr);
            place(i, row);
            // Shown once placed, so its text is laid out for its own width only.
            if (row->isHidden()) {
                row->show();
                if (m_entering.remove(id))
                    row->playEntrance();
            }
        }
        // Rows that went out of reach go, but not one being edited or fading out.
        for (auto it = m_rows.cbegin(); it != m_rows.cend(); ++it) {
            if (keep.contains(it.key()))
                continue;
            const bool held = it.value()->isEditing() || m_leaving.contains(it.key());
            const qsizetype i = held ? m_ids.indexOf(it.key()) : -1;
            if (i >= 0)
                place(i, it.value());
            else
                retire(it.value());
        }
        m_rows = std::move(keep);
        if (!changed)
            break;
    }
    // Rows built on the way down replace estimates by real heights, which moves the end: the
    // running scroll to the end aims at where it is now.
    if (m_endScroll && m_endScroll->state() == QAbstractAnimation::Running &&
        m_endScroll->endValue().toInt() != endValue())
        m_endScroll->setEndValue(endValue());
    m_jump->place();
    m_inLayout = false;
}

MessageRow* TranscriptView::makeRow(const QUuid& id, AssistantBubble* reply) {
    auto* row = new MessageRow(m_app, m_conversationID, m_messages.value(id), m_content, reply);
    connect(row, &MessageRow::contentHeightChanged, this, [this, id] {
        remeasure(id);
        layoutRows();
        updateAtBottom();
    });
    m_rows.insert(id, row);
    m_heights.remove(id);
    return row;
}

int TranscriptView::endValue() const {
    // The marker's bottom edge on the visible region's bottom edge.
    return std::max(0, m_totalHeight - kEndPadding - m_scroll->viewport()->height());
}

void TranscriptView::updateAtBottom() {
    const int value = m_scroll->verticalScrollBar()->value();
    const int markerTop = m_totalHeight - kEndPadding - 1;
    const bool onScreen = markerTop < value + m_scroll->viewport()->height() && markerTop + 1 > value;
    if (onScreen == m_atBottom)
        return;
    // A row fading out keeps its room until it has gone (a regenerate's old reply beside the new
    // live row): the end it pushes down for a moment is not the reader leaving the bottom.
    if (!onScreen && !m_leaving.isEmpty())
        return;
    m_atBottom = onScreen;
    m_jump->appear(!m_atBottom);
}

void TranscriptView::scroll(TranscriptRules::Scroll kind) {
    if (kind == TranscriptRules::Scroll::none)
        return;
    m_lastScroll = kind;
    // Hidden, the scroll view keeps no range: the end is gone to once shown.
    if (!isVisible()) {
        m_pendingScroll = PendingScroll{};
        return;
    }
    QScrollBar* bar = m_scroll->verticalScrollBar();
    switch (kind) {
    case TranscriptRules::Scroll::none:
        break;
    case TranscriptRules::Scroll::instant:
        // The rows built at the end replace estimates by real heights, which moves the end: twice.
        for (int pass = 0; pass < 3 && bar->value() != endValue(); ++pass) {
            Motion::animate(bar, "value", endValue(), {});
            layoutRows();
        }
        break;
    case TranscriptRules::Scroll::easeOut:
    case TranscriptRules::Scroll::spring: {
        const Motion::Animation animation =
            kind == TranscriptRules::Scroll::easeOut ? Motion::entrance() : Motion::jumpSpring();
        m_endScroll = Motion::animate(bar, "value", endValue(), animation);
        if (m_endScroll)
            connect(m_endScroll, &QAbstractAnimation::finished, this, &TranscriptView::settleAtEnd);
        else
            settleAtEnd(); // motion off: the value is there at once
        break;
    }
    }
    updateAtBottom();
}

void TranscriptView::settleAtEnd() {
    // The rows built at the end may still move it by their real heights.
    QScrollBar* bar = m_scroll->verticalScrollBar();
    for (int pass = 0; pass < 3 && bar->value() != endValue(); ++pass) {
        bar->setValue(endValue());
        layoutRows();
    }
    updateAtBottom();
}

void TranscriptView::jumpToBottom() {
    scroll(TranscriptRules::scrollFor(TranscriptRules::Trigger::jumpButton, m_atBottom));
}

void TranscriptView::scrollToMessage(const QUuid& messageID) {
    if (!isVisible()) {
        m_pendingScroll = PendingScroll{messageID};
        return;
    }
    const qsizetype at = m_ids.indexOf(messageID);
    if (at < 0 || at >= m_placed.size())
        return;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    bar->setValue(m_placed[at].top);
    layoutRows();
    updateAtBottom();
}

PressableButton* TranscriptView::jumpButton() const {
    return m_jump;
}

void TranscriptView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    const std::optional<PendingScroll> pending = std::exchange(m_pendingScroll, std::nullopt);
    if (!pending)
        return;
    layoutRows();
    if (pending->messageID)
        scrollToMessage(*pending->messageID);
    else
        scroll(TranscriptRules::Scroll::instant);
}

void TranscriptView::resizeEvent(QResizeEvent*) {
    m_scroll->setGeometry(rect());
    m_jump->place();
}

bool TranscriptView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize) {
        layoutRows();
        updateAtBottom();
    }
    return QWidget::eventFilter(watched, event);
}

#include "TranscriptView.moc"
