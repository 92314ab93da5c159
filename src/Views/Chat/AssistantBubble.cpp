#include "Views/Chat/AssistantBubble.h"

#include "DesignSystem/ThemeStore.h"
#include "ViewModels/ReplySource.h"
#include "Views/Chat/StreamingCaret.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Chat/TranscriptRules.h"
#include "Views/Markdown/MarkdownText.h"

#include <algorithm>

AssistantBubble::AssistantBubble(QWidget* parent)
    : BubbleFrame(Fill::surface, parent), m_answer(new MarkdownText(this)),
      m_caret(new StreamingCaret(this)) {
    setObjectName(QStringLiteral("bubble"));
    m_answer->setTextSelectable(true);
    m_caret->hide();
    m_pending.setSingleShot(true);
    connect(&m_pending, &QTimer::timeout, this, &AssistantBubble::applySource);
    // The text restyles itself first (it connected first); the bubble is then placed again.
    connect(&ThemeStore::shared(), &ThemeStore::chatFontSizeChanged, this,
            &AssistantBubble::onContentHeightChanged);
}

void AssistantBubble::setReply(const QString& answer, const QString& reasoning) {
    const bool hasReasoning = !reasoning.isEmpty();
    if (hasReasoning) {
        ensureDisclosure();
        m_disclosure->setLive(false);
        m_disclosure->setThinking(reasoning);
        m_disclosure->show();
    } else if (m_disclosure) {
        delete m_disclosure;
        m_disclosure = nullptr;
    }
    m_showAnswer = !answer.isEmpty() || !hasReasoning;
    m_answer->setMarkdown(answer, MarkdownText::Layout::byOwner);
    m_answer->setVisible(m_showAnswer);
    invalidate();
}

void AssistantBubble::setSource(ReplySource* source) {
    if (m_source)
        disconnect(m_source, nullptr, this, nullptr);
    m_source = source;
    m_live = source != nullptr;
    m_answer->setTextSelectable(!m_live);
    if (!source) {
        m_pending.stop();
        m_caret->hide();
        invalidate();
        return;
    }
    ensureDisclosure();
    connect(source, &ReplySource::answerTextChanged, this, &AssistantBubble::scheduleApply);
    connect(source, &ReplySource::reasoningTextChanged, this, &AssistantBubble::scheduleApply);
    connect(source, &ReplySource::isReasoningChanged, this, &AssistantBubble::scheduleApply);
    m_sinceApply.invalidate();
    applySource();
}

void AssistantBubble::follow(ReplySource* source, bool streaming) {
    if (streaming) {
        setSource(source);
        return;
    }
    setSource(nullptr);
    setReply(source->answerText(), source->reasoningText());
}

void AssistantBubble::flush() {
    if (m_live)
        applySource();
}

void AssistantBubble::ensureDisclosure() {
    if (m_disclosure)
        return;
    m_disclosure = new ThinkingDisclosure({}, false, this);
    m_disclosure->hide();
    connect(m_disclosure, &ThinkingDisclosure::contentHeightChanged, this,
            &AssistantBubble::onContentHeightChanged);
}

void AssistantBubble::scheduleApply() {
    if (m_pending.isActive())
        return;
    // The first change after a quiet frame is shown on the next turn of the event loop; later ones
    // wait for the frame to end, and everything that came meanwhile is shown at once.
    const qint64 since = m_sinceApply.isValid() ? m_sinceApply.elapsed() : kFrameInterval;
    m_pending.start(int(std::max<qint64>(0, kFrameInterval - since)));
}

void AssistantBubble::applySource() {
    m_pending.stop();
    if (!m_source)
        return;
    m_sinceApply.start();
    const QString answer = m_source->answerText();
    const QString reasoning = m_source->reasoningText();
    const TranscriptRules::StreamingContent content =
        TranscriptRules::streamingContent(answer, reasoning, m_source->isReasoning());
    m_applying = true;
    m_disclosure->setThinking(reasoning);
    m_disclosure->setLive(content.disclosureLive);
    m_disclosure->setVisible(content.disclosure);
    m_showAnswer = content.answer;
    m_answer->setMarkdown(answer, MarkdownText::Layout::byOwner);
    m_answer->setVisible(m_showAnswer);
    m_caret->setVisible(m_showAnswer);
    if (m_showAnswer)
        m_caret->startBlinking();
    m_applying = false;
    invalidate();
    Q_EMIT sourceShown();
}

void AssistantBubble::onContentHeightChanged() {
    if (m_applying)
        return;
    invalidate();
    Q_EMIT layoutChanged();
}

AssistantBubble::Geometry AssistantBubble::geometryFor(int maximumWidth) const {
    if (m_cached && m_cached->first == maximumWidth)
        return m_cached->second;
    Geometry g;
    const int widest = std::max(1, maximumWidth - 2 * kPadding);
    int contentWidth = 0;
    int y = kPadding;
    const bool disclosure = m_disclosure && !m_disclosure->isHidden();
    if (disclosure) {
        g.disclosure = QRect(kPadding, y, widest, m_disclosure->heightForWidth(widest));
        y += g.disclosure.height();
        contentWidth = widest;
    }
    if (m_showAnswer) {
        if (disclosure)
            y += kGap;
        // Paragraphs take only their own width; under reasoning the answer has the bubble's.
        const bool empty = m_answer->markdown().isEmpty();
        const int natural = empty ? 0 : std::max(1, m_answer->naturalWidth(widest));
        const int textWidth = disclosure && !empty ? widest : natural;
        const int textHeight = textWidth > 0 ? m_answer->heightForWidth(textWidth) : 0;
        g.answer = QRect(kPadding, y, textWidth, textHeight);
        contentWidth = std::max(contentWidth, textWidth);
        int rowHeight = textHeight;
        if (m_live) {
            // The caret stands after the text in the bubble's padding, so the live and the stored
            // reply are laid out alike; alone, it is the bubble's content.
            const QSize caret = m_caret->sizeHint();
            rowHeight = std::max(textHeight, caret.height());
            const int x = natural > 0 ? natural + kCaretGap : 0;
            g.caret = QRect(kPadding + x, y + rowHeight - caret.height(), caret.width(), caret.height());
            if (natural == 0)
                contentWidth = std::max(contentWidth, caret.width());
        }
        y += rowHeight;
    }
    g.size = QSize(contentWidth + 2 * kPadding, y + kPadding);
    m_cached = std::make_pair(maximumWidth, g);
    return g;
}

QSize AssistantBubble::sizeFor(int maximumWidth) const {
    return geometryFor(maximumWidth).size;
}

void AssistantBubble::place(const QPoint& topLeft, int maximumWidth) {
    m_maximumWidth = maximumWidth;
    const Geometry g = geometryFor(maximumWidth);
    setGeometry(QRect(topLeft, g.size));
    layoutContent(g);
}

void AssistantBubble::layoutContent(const Geometry& g) {
    if (m_disclosure)
        m_disclosure->setGeometry(g.disclosure);
    m_answer->setGeometry(g.answer);
    m_answer->layOut(); // a text of the same size was not laid out by its resize
    m_caret->setGeometry(g.caret);
}

void AssistantBubble::resizeEvent(QResizeEvent*) {
    if (m_maximumWidth > 0)
        layoutContent(geometryFor(m_maximumWidth));
}
