/*
 * Builds and drives a small chat surface: a question line, a row that offers to load a model, and
 * an answer area that grows until it scrolls. Return passes the text to the answer object, whose
 * signals come back as new text, which shows or hides the area, and as a generating state, which
 * drives the spinner and the bubble. Engine and model list changes take a second path that works
 * out the field's hint, its enabled state and the load row afresh. These updates end in fitHeight,
 * which sizes the answer by hand and tells the enclosing layout to measure the view again.
 */
#include "Views/QuickChat/QuickChatView.h"

#include "Concurrency/Async.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/QuickChatAnswer.h"
#include "ViewModels/QuickChatRules.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Shared/OrvikGlyph.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Separator.h"
#include "Views/Shared/Spinner.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/Surface.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kInset = 16;
constexpr int kRowSpacing = 12;
constexpr int kHintBottom = 12;
constexpr double kFieldFontSize = 17;
constexpr double kGlyphSize = 18;

// The load outlives the panel's view: it holds the model only.
void startLoad(AppModel* app, const QString& repoID) {
    // The weak pointer is tested when the task body runs, so a model destroyed before then turns
    // the load into nothing. The task keeps its own copy of repoID, because the caller passes a
    // member that updateEngineState may overwrite while the load is under way.
    QPointer<AppModel> model(app);
    spawnDetached(app, [model, repoID]() -> QCoro::Task<> {
        if (model)
            co_await model->loadModel(repoID);
    });
}

} // namespace

// Members are initialised in the header's declaration order, and later ones use earlier ones as
// parents: m_loadRow before its label and button, m_answerArea before m_scroll, m_holder before
// m_bubble. Reordering those fields would hand out pointers that are not set yet.
QuickChatView::QuickChatView(AppModel* app, std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_app(app), m_close(std::move(close)), m_answer(new QuickChatAnswer(app, this)),
      m_field(new QLineEdit(this)), m_spinner(new Spinner(Spinner::Size::small, this)),
      m_loadRow(new QWidget(this)),
      m_loadLabel(new PlainLabel(
          {}, OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, m_loadRow)),
      m_loadButton(new StyledButton(StyledButton::Style::prominent, QuickChatRules::loadButtonTitle(),
                                    StyledButton::small(), m_loadRow)),
      m_answerArea(new QWidget(this)), m_scroll(new QScrollArea(m_answerArea)), m_holder(new QWidget),
      m_bubble(new AssistantBubble(m_holder)) {
    setObjectName(QStringLiteral("QuickChatView"));
    setFixedWidth(kWidth);
    // A click on the background can bring the focus here, where keyPressEvent still hears Esc,
    // while Tab does not stop at the view.
    setFocusPolicy(Qt::ClickFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* question = new QHBoxLayout;
    question->setContentsMargins(kInset, kInset, kInset, kInset);
    question->setSpacing(kRowSpacing);
    question->addWidget(new OrvikGlyph(
                            kGlyphSize, [] { return OrvikTheme::accent(); }, this),
                        0, Qt::AlignVCenter);
    m_field->setObjectName(QStringLiteral("QuickChatField"));
    m_field->setFrame(false);
    m_field->setFont(OrvikTheme::font(kFieldFontSize));
    m_field->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The view paints the ground under the field.
    QPalette palette = m_field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    m_field->setPalette(palette);
    question->addWidget(m_field, 1, Qt::AlignVCenter);
    m_spinner->setObjectName(QStringLiteral("QuickChatSpinner"));
    question->addWidget(m_spinner, 0, Qt::AlignVCenter);
    column->addLayout(question);

    m_loadRow->setObjectName(QStringLiteral("QuickChatLoadHint"));
    auto* hint = new QHBoxLayout(m_loadRow);
    // No top margin, as the question row above already leaves kInset below itself.
    hint->setContentsMargins(kInset, 0, kInset, kHintBottom);
    hint->setSpacing(kRowSpacing);
    m_loadLabel->setObjectName(QStringLiteral("QuickChatLoadHintText"));
    m_loadLabel->setWordWrap(true);
    hint->addWidget(m_loadLabel, 1);
    m_loadButton->setObjectName(QStringLiteral("QuickChatLoadButton"));
    hint->addWidget(m_loadButton, 0, Qt::AlignVCenter);
    column->addWidget(m_loadRow);

    m_answerArea->setObjectName(QStringLiteral("QuickChatAnswer"));
    auto* answer = new QVBoxLayout(m_answerArea);
    answer->setContentsMargins(0, 0, 0, 0);
    answer->setSpacing(0);
    answer->addWidget(new Separator(Qt::Horizontal, Separator::Weight::hairline, m_answerArea));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The scroll area must leave the holder's size alone, because fitHeight sets it.
    m_scroll->setWidgetResizable(false);
    // The chat's reply bubble, placed by hand as the chat places it.
    m_bubble->setObjectName(QStringLiteral("QuickChatBubble"));
    // The holder was created without a parent; the scroll area takes ownership of it here.
    m_scroll->setWidget(m_holder);
    // The answer lies on the panel's own surface.
    m_scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget switches this property on for the widget it receives, so it has to be
    // cleared after that call.
    m_holder->setAutoFillBackground(false);
    answer->addWidget(m_scroll);
    column->addWidget(m_answerArea);

    connect(m_field, &QLineEdit::returnPressed, this, &QuickChatView::submit);
    connect(m_loadButton, &QAbstractButton::clicked, this, [this] {
        if (!m_loadRepoID.isEmpty())
            startLoad(m_app, m_loadRepoID);
    });
    // The load hint depends on both the engine's state and the list of models, so a change in
    // either one recomputes it.
    connect(m_app, &AppModel::engineStateChanged, this, &QuickChatView::updateEngineState);
    connect(m_app->store(), &ModelStore::modelsChanged, this, &QuickChatView::updateEngineState);
    connect(m_answer, &ReplySource::answerTextChanged, this, &QuickChatView::updateAnswer);
    connect(m_answer, &QuickChatAnswer::isGeneratingChanged, this, [this] {
        m_spinner->setVisible(m_answer->isGenerating());
        // The bubble learns of the new state before fitHeight measures it.
        m_bubble->follow(m_answer, m_answer->isGenerating());
        fitHeight();
    });
    connect(m_bubble, &AssistantBubble::sourceShown, this, &QuickChatView::fitHeight);
    connect(m_bubble, &AssistantBubble::layoutChanged, this, &QuickChatView::fitHeight);
    m_spinner->setVisible(false);
    // The signals report later changes only, so the first state is pulled in by hand, once all the
    // widgets exist.
    updateEngineState();
    updateAnswer();
}

// Passes the field's text on as it stands and does not clear the field.
void QuickChatView::submit() {
    m_answer->submit(m_field->text());
}

// Reads the whole state from the model instead of taking it from the signal, so it can run at any
// time and repeatedly, with the same result for the same state.
void QuickChatView::updateEngineState() {
    const EngineState state = m_app->engineState();
    m_field->setPlaceholderText(QuickChatRules::fieldHint(state));
    m_field->setEnabled(QuickChatRules::fieldEnabled(state));
    const std::optional<QuickChatRules::LoadHint> hint =
        QuickChatRules::loadHint(state, m_app->store()->models());
    m_loadRow->setVisible(hint.has_value());
    if (hint) {
        m_loadLabel->setText(hint->text);
        // A hint without a repo ID stores an empty string, which the button's click handler
        // ignores, and hides the button as well.
        m_loadRepoID = hint->repoID.value_or(QString());
        m_loadButton->setVisible(hint->repoID.has_value());
        // Without a model to load the sentence stands alone in the middle.
        m_loadLabel->setAlignment(hint->repoID ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                               : Qt::Alignment(Qt::AlignCenter));
    }
    // A field that gets disabled loses the focus, so it takes it back once a model makes it usable
    // again. While the view is hidden this is left to showEvent.
    if (m_field->isEnabled() && isVisible() && !m_field->hasFocus())
        m_field->setFocus();
    fitHeight();
}

void QuickChatView::updateAnswer() {
    m_answerArea->setVisible(!m_answer->answerText().isEmpty());
    fitHeight();
}

// Gives the bubble 560 - 2 * 16 = 528 px of width and adds 32 px of inset to its height. A bubble
// 200 px high makes 232 px of content, shown whole; one of 400 px makes 432, so the scroll area
// stops at 340 and the rest scrolls.
void QuickChatView::fitHeight() {
    // isVisibleTo asks whether the area would show if the view did. Plain isVisible is false while
    // the panel is hidden and would skip the sizing then.
    if (m_answerArea->isVisibleTo(this)) {
        const int width = kWidth - 2 * kInset;
        m_bubble->place(QPoint(kInset, kInset), width);
        const int content = m_bubble->sizeFor(width).height() + 2 * kInset;
        m_holder->resize(kWidth, content);
        m_scroll->setFixedHeight(std::min(content, kMaxAnswerHeight));
    }
    // Announces the changed size hint to the parent's layout; without it the panel would keep its
    // old height.
    updateGeometry();
}

void QuickChatView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The radius is the same constant the panel uses for its window mask, so the outline and the
    // window's edge agree.
    Surface::paint(p, QRectF(rect()), kCornerRadius, OrvikTheme::surface.resolve(this),
                   OrvikTheme::border.resolve(this), OrvikTheme::Spacing::hairline);
}

void QuickChatView::keyPressEvent(QKeyEvent* event) {
    // Esc reaches the view from the field and the button, which leave it alone, and from the
    // view itself while the field is off.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (m_close)
            m_close();
        // The event stays accepted, so Esc goes no further up. Esc with a modifier, such as Shift,
        // takes the base class's path below.
        return;
    }
    QWidget::keyPressEvent(event);
}

void QuickChatView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // What streamed in while the panel was hidden shows at once.
    if (m_bubble->isLive())
        m_bubble->flush();
    // Measured after the flush, so that the height counts the text just added.
    fitHeight();
    // The keys go to the panel also while the field is off (no model).
    if (m_field->isEnabled())
        m_field->setFocus(Qt::ActiveWindowFocusReason);
    else
        setFocus(Qt::ActiveWindowFocusReason);
}
