/*
 * Assembles the compare window and connects its prompt row to one controller, which both columns
 * share. Every edit of the prompt and every state or generating change of the controller leads to
 * refresh(), which asks the controller again whether sending is possible and passes the answer to
 * the prompt row. A send request goes through broadcast(), which checks the same condition,
 * empties the field and hands the prompt over. Picking a model in a header starts a detached load,
 * and the warning line follows the controller's RAM warning on its own path.
 */
#include "Views/Compare/CompareView.h"

#include "Concurrency/Async.h"
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "Views/Compare/CompareColumnHeader.h"
#include "Views/Compare/CompareColumnView.h"
#include "Views/Compare/ComparePromptRow.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Separator.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

CompareView::CompareView(AppModel* app, CompareController::Environment environment, QWidget* parent)
    : QWidget(parent), m_app(app), m_controller(new CompareController(std::move(environment), this)),
      m_warning(new PlainLabel(
          QString(), OrvikTheme::caption(), [] { return OrvikTheme::warning; }, this)),
      m_prompt(new ComparePromptRow(this)) {
    setObjectName(QStringLiteral("compareView"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);

    auto* headerRow = new QWidget(this);
    headerRow->setObjectName(QStringLiteral("compareHeaderRow"));
    headerRow->setFixedHeight(kHeaderHeight);
    auto* headers = new QHBoxLayout(headerRow);
    headers->setContentsMargins(16, 0, 16, 0);
    headers->setSpacing(16);

    auto* replies = new QHBoxLayout;
    replies->setContentsMargins(0, 0, 0, 0);
    replies->setSpacing(0);

    for (int side = 0; side < CompareController::kColumns; ++side) {
        // The dividing lines go in just before the second column, once among the headers and once
        // among the replies, as these are two separate layouts.
        if (side == 1) {
            headers->addWidget(new Separator(Qt::Vertical, Separator::Weight::hairline, headerRow));
            replies->addWidget(new Separator(Qt::Vertical, Separator::Weight::hairline, this));
        }
        m_headers[side] = new CompareColumnHeader(app->store(), m_controller, side, headerRow);
        headers->addWidget(m_headers[side], 1);
        connect(m_headers[side], &CompareColumnHeader::picked, this, [this] {
            // Unawaited: each choice starts its run; the controller runs them one at a time.
            QPointer<CompareController> controller(m_controller);
            // The coroutine is given the guarded controller and this plain pointer, not the view.
            // If the controller is gone before the body starts, the guard is null and nothing is
            // loaded; the app model has no guard and must outlive the run.
            AppModel* application = m_app;
            spawnDetached(m_controller, [controller, application]() -> QCoro::Task<> {
                if (controller)
                    co_await controller->loadSelection(*application);
            });
        });

        m_scrolls[side] = new QScrollArea(this);
        m_scrolls[side]->setObjectName(side == 0 ? QStringLiteral("leftScroll")
                                                 : QStringLiteral("rightScroll"));
        m_scrolls[side]->setFrameShape(QFrame::NoFrame);
        m_scrolls[side]->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The column follows the viewport's width, which is why the horizontal scroll bar can stay
        // off.
        m_scrolls[side]->setWidgetResizable(true);
        m_scrolls[side]->viewport()->setAutoFillBackground(false);
        m_columns[side] = new CompareColumnView(m_controller, side);
        m_columns[side]->setAutoFillBackground(false);
        // The column was made without a parent; the scroll area takes ownership of it here.
        m_scrolls[side]->setWidget(m_columns[side]);
        replies->addWidget(m_scrolls[side], 1);
    }

    m_warning->setObjectName(QStringLiteral("warningLine"));
    m_warning->setAlignment(Qt::AlignCenter);
    m_warning->setContentsMargins(16, 0, 16, 4);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(headerRow);
    stack->addWidget(m_warning);
    stack->addWidget(new Separator(Qt::Horizontal, Separator::Weight::hairline, this));
    // Only the replies have a stretch factor, so spare height goes to them while the prompt row
    // keeps the height it asks for.
    stack->addLayout(replies, 1);
    stack->addWidget(m_prompt);

    connect(m_prompt, &ComparePromptRow::sendRequested, this, &CompareView::broadcast);
    connect(m_prompt, &ComparePromptRow::textChanged, this, &CompareView::refresh);
    connect(m_controller, &CompareController::stateChanged, this, &CompareView::refresh);
    connect(m_controller, &CompareController::generatingChanged, this, &CompareView::refresh);
    connect(m_controller, &CompareController::ramWarningChanged, this, &CompareView::showWarning);
    // The signals report later changes only, so the first state of the warning and the button is
    // set by hand.
    showWarning();
    refresh();
}

bool CompareView::canSend() const {
    return m_controller->canSend(m_prompt->text());
}

void CompareView::broadcast() {
    // Checked again because Return and the shortcuts request a send even while the button is
    // disabled.
    if (!canSend())
        return;
    // The text must be taken before the field is cleared. A field holding "  hi " sends "hi".
    const QString prompt = m_prompt->text().trimmed();
    m_prompt->clear();
    m_controller->broadcast(prompt, m_app->settings()->defaultParams());
}

void CompareView::refresh() {
    m_prompt->setCanSend(canSend());
}

void CompareView::showWarning() {
    const std::optional<QString>& warning = m_controller->ramWarning();
    m_warning->setText(warning.value_or(QString()));
    // A hidden label takes no room in the layout, so without a warning the line under the headers
    // moves up.
    m_warning->setVisible(warning.has_value());
}

void CompareView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}
