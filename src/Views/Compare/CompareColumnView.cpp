/*
 * Shows one side's reply in a bubble, with a spinner below it while the reply is generated. A
 * change of the generating state goes through follow(), which hands the reply source to the
 * bubble; text changes outside streaming go through showEnded(). Both end in relayout(), which
 * places the children by hand and has the parent layout ask for the height again. heightForWidth()
 * and relayout() must use the same insets and spacing, or the children won't fit the height asked
 * for.
 */
#include "Views/Compare/CompareColumnView.h"

#include "ViewModels/CompareController.h"
#include "ViewModels/ReplySource.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Shared/Spinner.h"

#include <QResizeEvent>
#include <algorithm>

CompareColumnView::CompareColumnView(CompareController* controller, int side, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_side(side), m_reply(controller->reply(side)),
      m_bubble(new AssistantBubble(this)), m_spinner(new Spinner(Spinner::Size::small, this)) {
    setObjectName(side == 0 ? QStringLiteral("leftColumn") : QStringLiteral("rightColumn"));
    m_spinner->setObjectName(QStringLiteral("generatingSpinner"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a parent layout would not call heightForWidth().
    policy.setHeightForWidth(true);
    setSizePolicy(policy);

    connect(m_bubble, &AssistantBubble::layoutChanged, this, &CompareColumnView::relayout);
    connect(m_bubble, &AssistantBubble::sourceShown, this, &CompareColumnView::relayout);
    connect(controller, &CompareController::generatingChanged, this, [this](int changed) {
        if (changed == m_side)
            follow();
    });
    // A new prompt clears the column before its reply starts streaming.
    connect(m_reply, &ReplySource::answerTextChanged, this, &CompareColumnView::showEnded);
    connect(m_reply, &ReplySource::reasoningTextChanged, this, &CompareColumnView::showEnded);
    follow();
}

ThinkingDisclosure* CompareColumnView::disclosure() const {
    return m_bubble->disclosure();
}

MarkdownText* CompareColumnView::answer() const {
    return m_bubble->answer();
}

void CompareColumnView::follow() {
    const bool streaming = m_controller->generating(m_side);
    m_bubble->follow(m_reply, streaming);
    // Set before relayout(), because heightForWidth() counts the spinner only when it isn't
    // hidden.
    m_spinner->setVisible(streaming);
    relayout();
}

void CompareColumnView::showEnded() {
    // Stored text is pushed in only when the bubble isn't live.
    if (m_bubble->isLive())
        return;
    m_bubble->setReply(m_reply->answerText(), m_reply->reasoningText());
    relayout();
}

bool CompareColumnView::showsBubble() const {
    // No empty frame before the first reply.
    return m_bubble->isLive() || !m_reply->answerText().isEmpty() || !m_reply->reasoningText().isEmpty();
}

int CompareColumnView::heightForWidth(int width) const {
    int height = 2 * kInset;
    const bool bubble = showsBubble();
    if (bubble)
        height += m_bubble->sizeFor(std::max(1, width - 2 * kInset)).height();
    // isHidden() tells whether the spinner itself was hidden; isVisible() would also be false
    // while the column is not yet on screen, and the height would come out too small.
    if (!m_spinner->isHidden())
        height += (bubble ? kSpacing : 0) + m_spinner->sizeHint().height();
    return height;
}

QSize CompareColumnView::sizeHint() const {
    const int w = width() > 0 ? width() : 500;
    return {w, heightForWidth(w)};
}

void CompareColumnView::relayout() {
    const bool bubble = showsBubble();
    m_bubble->setVisible(bubble);
    int y = kInset;
    // At width 0 the bubble isn't placed, and the spinner stays at the top inset.
    if (bubble && width() > 0) {
        m_bubble->place({kInset, kInset}, std::max(1, width() - 2 * kInset));
        y += m_bubble->height() + kSpacing;
    }
    m_spinner->move(kInset, y);
    updateGeometry();
}

void CompareColumnView::resizeEvent(QResizeEvent* event) {
    // The scroll area gives the column the height it asked for: the bubble is already placed.
    if (event->size().width() != event->oldSize().width())
        relayout();
}
