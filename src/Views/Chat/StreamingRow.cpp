#include "Views/Chat/StreamingRow.h"

#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Markdown/MarkdownText.h"

#include <algorithm>
#include <utility>

StreamingRow::StreamingRow(AppModel* app, QWidget* parent)
    : QWidget(parent), m_bubble(new AssistantBubble(this)) {
    setObjectName(QStringLiteral("streamingRow"));
    m_bubble->answer()->setObjectName(QStringLiteral("streamingAnswer"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(m_bubble, &AssistantBubble::layoutChanged, this, [this] {
        placeBubble();
        updateGeometry();
        Q_EMIT contentHeightChanged();
    });
    connect(m_bubble, &AssistantBubble::sourceShown, this, [this] {
        placeBubble();
        updateGeometry();
        Q_EMIT textShown();
    });
    m_bubble->setSource(app->chat());
}

ThinkingDisclosure* StreamingRow::disclosure() const {
    return m_bubble ? m_bubble->disclosure() : nullptr;
}

MarkdownText* StreamingRow::answer() const {
    return m_bubble ? m_bubble->answer() : nullptr;
}

StreamingCaret* StreamingRow::caret() const {
    return m_bubble ? m_bubble->caret() : nullptr;
}

bool StreamingRow::showsAnswer() const {
    return m_bubble && m_bubble->showsAnswer();
}

void StreamingRow::refresh() {
    if (m_bubble)
        m_bubble->flush();
}

void StreamingRow::detach() {
    if (m_bubble)
        m_bubble->setSource(nullptr);
}

AssistantBubble* StreamingRow::releaseBubble() {
    AssistantBubble* bubble = std::exchange(m_bubble, nullptr);
    if (bubble) {
        bubble->setSource(nullptr);
        disconnect(bubble, nullptr, this, nullptr);
    }
    updateGeometry();
    return bubble;
}

int StreamingRow::columnFor(int width) const {
    return std::max(2 * MessageRow::kPadding + 8,
                    std::min(MessageRow::kColumnWidth, width - MessageRow::kSideSpace));
}

int StreamingRow::heightForWidth(int width) const {
    return m_bubble ? m_bubble->sizeFor(columnFor(width)).height() : 0;
}

QSize StreamingRow::sizeHint() const {
    const int w = width() > 0 ? width() : 700;
    return {w, heightForWidth(w)};
}

void StreamingRow::placeBubble() {
    if (m_bubble && width() > 0)
        m_bubble->place({0, 0}, columnFor(width()));
}

void StreamingRow::resizeEvent(QResizeEvent*) {
    placeBubble();
}
