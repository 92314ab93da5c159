#include "Views/Compare/CompareColumnView.h"

#include "ViewModels/CompareController.h"
#include "ViewModels/ReplySource.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Shared/Spinner.h"

#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kFrameMs = 16;

} // namespace

CompareColumnView::CompareColumnView(CompareController* controller, int side, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_side(side), m_reply(controller->reply(side)),
      m_answer(new MarkdownText(this)), m_spinner(new Spinner(Spinner::Size::small, this)),
      m_frame(new QTimer(this)) {
    m_frame->setSingleShot(true);
    m_frame->setInterval(kFrameMs);
    connect(m_frame, &QTimer::timeout, this, &CompareColumnView::showAnswer);
    setObjectName(side == 0 ? QStringLiteral("leftColumn") : QStringLiteral("rightColumn"));
    m_answer->setObjectName(QStringLiteral("answerText"));
    m_answer->setTextSelectable(true);
    m_spinner->setObjectName(QStringLiteral("generatingSpinner"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(m_answer);
    layout->addWidget(m_spinner, 0, Qt::AlignLeft);
    layout->addStretch(1);

    connect(m_reply, &ReplySource::reasoningTextChanged, this, &CompareColumnView::showReasoning);
    // Two columns re-reading a long reply on every piece would cost the main thread dearly.
    connect(m_reply, &ReplySource::answerTextChanged, this, [this] {
        if (m_reply->answerText().isEmpty())
            showAnswer(); // a new prompt clears at once
        else if (!m_frame->isActive())
            m_frame->start();
    });
    connect(controller, &CompareController::generatingChanged, this, [this](int changed) {
        if (changed == m_side)
            showGenerating();
    });
    showReasoning();
    showAnswer();
    showGenerating();
}

ThinkingDisclosure* CompareColumnView::disclosure() const {
    return m_disclosure.data();
}

void CompareColumnView::showReasoning() {
    const QString text = m_reply->reasoningText();
    if (text.isEmpty()) {
        // The next reply's reasoning starts collapsed again.
        if (m_disclosure) {
            m_disclosure->hide();
            m_disclosure->deleteLater();
            m_disclosure = nullptr;
        }
        return;
    }
    if (m_disclosure) {
        m_disclosure->setThinking(text);
        return;
    }
    m_disclosure = new ThinkingDisclosure(text, m_reply->isReasoning(), this);
    m_disclosure->setObjectName(QStringLiteral("reasoning"));
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, m_disclosure);
}

void CompareColumnView::showAnswer() {
    m_frame->stop();
    m_answer->setMarkdown(m_reply->answerText());
}

void CompareColumnView::showGenerating() {
    if (!m_controller->generating(m_side))
        showAnswer(); // the end of a reply shows at once
    m_spinner->setVisible(m_controller->generating(m_side));
}
