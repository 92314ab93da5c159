#include "Views/Chat/InputBar.h"

#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Hub/ModelStore.h"
#include "Platform/PlatformText.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/Attachment.h"
#include "Views/Chat/InputBarRules.h"
#include "Views/Chat/PromptTemplatePicker.h"
#include "Views/Shared/AnchoredPopup.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/CircleButton.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PressableButton.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <variant>

namespace {

constexpr int kCircle = 28;
constexpr double kCornerRadius = OrvikTheme::Radius::floatingCard;

} // namespace

// The round send button, or the stop button while a reply streams.
class SendOrStopButton : public CircleButton {
public:
    explicit SendOrStopButton(QWidget* parent) : CircleButton(kCircle, parent) {
        setObjectName(QStringLiteral("sendOrStopButton"));
        setFill([this] { return circleColor(); });
    }
    void setMode(bool stop, bool canSend) {
        m_stop = stop;
        m_canSend = canSend;
        // Bold symbols: a heavier stroke on the icon grid.
        if (stop)
            setSymbol(QStringLiteral("stop.fill"), 12, 3);
        else
            setSymbol(QStringLiteral("arrow.up"), 13, 3);
        setToolTip(stop ? QStringLiteral("Stop generating")
                        : QStringLiteral("Send (") + PlatformText::keysFromSigns(u"⌘↩") + u')');
        setEnabled(stop || canSend);
        update();
    }
    bool isStop() const { return m_stop; }
    DynamicColor circleColor() const {
        if (m_stop)
            return OrvikTheme::danger;
        return m_canSend ? OrvikTheme::accent() : OrvikTheme::textTertiary;
    }

private:
    bool m_stop = false;
    bool m_canSend = false;
};

namespace {

PressableButton* symbolButton(const QString& name, const QString& symbol, const QString& help,
                              QWidget* parent) {
    auto* button = new PressableButton(parent);
    button->setObjectName(name);
    button->setSymbol(symbol, 14);
    button->setForeground([] { return OrvikTheme::textSecondary; });
    button->setToolTip(help);
    button->setFixedSize(20, kCircle);
    return button;
}

} // namespace

InputBar::InputBar(AppModel* app, const QUuid& conversationID, QWidget* parent)
    : QWidget(parent), m_app(app), m_conversationID(conversationID), m_bar(new QWidget(this)),
      m_attach(symbolButton(QStringLiteral("attachButton"), QStringLiteral("paperclip"),
                            QStringLiteral("Attach text files (txt, md, code, csv, json)"), m_bar)),
      m_templates(symbolButton(QStringLiteral("templatesButton"), QStringLiteral("text.badge.star"),
                               QStringLiteral("Prompt library"), m_bar)),
      m_field(new AutoGrowTextEdit(kMaximumLines, m_bar)),
      m_params(symbolButton(QStringLiteral("paramsButton"), QStringLiteral("slider.horizontal.3"),
                            QStringLiteral("Generation parameters"), m_bar)),
      m_sendOrStop(new SendOrStopButton(m_bar)) {
    setObjectName(QStringLiteral("inputBar"));
    setAcceptDrops(true);
    m_bar->setObjectName(QStringLiteral("inputBarFrame"));
    m_bar->setMaximumWidth(kMaximumWidth - 2 * int(OrvikTheme::Spacing::xxl));

    m_field->setObjectName(QStringLiteral("inputField"));
    // One line sits level with the round button beside it.
    m_field->setMinimumFieldHeight(kCircle);
    // Drops belong to the bar, which takes files and refuses loose text.
    m_field->setAcceptDrops(false);
    m_field->viewport()->setAcceptDrops(false);
    m_field->viewport()->setAutoFillBackground(false);
    QPalette palette = m_field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    m_field->setPalette(palette);

    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(m_attach, 0, Qt::AlignBottom);
    row->addWidget(m_templates, 0, Qt::AlignBottom);
    row->addWidget(m_field, 1, Qt::AlignBottom);
    row->addWidget(m_params, 0, Qt::AlignBottom);
    row->addWidget(m_sendOrStop, 0, Qt::AlignBottom);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 8, 24, 16);
    outer->setSpacing(0);
    outer->addStretch(1);
    outer->addWidget(m_bar, 1000);
    outer->addStretch(1);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    connect(m_attach, &QAbstractButton::clicked, this, &InputBar::attachFiles);
    connect(m_templates, &QAbstractButton::clicked, this, &InputBar::toggleTemplates);
    connect(m_params, &QAbstractButton::clicked, this, &InputBar::toggleParams);
    connect(m_sendOrStop, &QAbstractButton::clicked, this, [this] {
        if (m_sendOrStop->isStop())
            stop();
        else
            send();
    });
    connect(m_field, &AutoGrowTextEdit::submitted, this, &InputBar::send);
    connect(m_field, &QPlainTextEdit::textChanged, this, &InputBar::refresh);
    const QKeySequence sendKeys[] = {QKeySequence(Qt::ControlModifier | Qt::Key_Return),
                                     QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Enter)};
    for (const QKeySequence& keys : sendKeys) {
        auto* shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (!m_sendOrStop->isStop())
                send();
        });
    }

    connect(m_app, &AppModel::engineStateChanged, this, &InputBar::refresh);
    connect(m_app->store(), &ModelStore::modelsChanged, this, &InputBar::refresh);
    connect(m_app->chat(), &ChatController::isGeneratingChanged, this, [this] {
        refresh();
        // A reply started from a row's menu (regenerate) leaves the keyboard ready for the next
        // message.
        if (m_app->chat()->isGenerating())
            claimFocus();
    });
    connect(&ThemeStore::shared(), &ThemeStore::chatFontSizeChanged, this, &InputBar::applyFont);
    connect(&AppNotifications::shared(), &AppNotifications::orvikQuoteReply, this,
            [this](QWidget* window, const QString& quotation) {
                if (AppNotifications::reaches(this, window))
                    takeQuote(quotation);
            });
    applyFont();
    refresh();
}

void InputBar::setConversationID(const QUuid& conversationID) {
    if (conversationID == m_conversationID)
        return;
    m_conversationID = conversationID;
    claimFocus();
}

namespace {

// Whether the user is typing in `widget`: an editable field that holds text.
bool holdsTypedText(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget))
        return !line->isReadOnly() && !line->text().isEmpty();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget))
        return !plain->isReadOnly() && !plain->document()->isEmpty();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget))
        return !rich->isReadOnly() && !rich->document()->isEmpty();
    return false;
}

} // namespace

void InputBar::claimFocus() {
    if (!m_field->isEnabled() || !m_field->isVisible()) {
        m_focusPending = true;
        return;
    }
    m_focusPending = false;
    const QWidget* current = QApplication::focusWidget();
    if (current && current != m_field && current->window() == window() && holdsTypedText(current))
        return;
    m_field->setFocus(Qt::OtherFocusReason);
}

void InputBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous())
        claimFocus();
}

QString InputBar::text() const {
    return m_field->toPlainText();
}

void InputBar::setText(const QString& text) {
    m_field->setPlainText(text);
    m_field->moveCursor(QTextCursor::End);
}

bool InputBar::canSend() const {
    return InputBarRules::canSend(m_app->engineState(), text(), m_app->chat()->isGenerating());
}

PromptTemplatePicker* InputBar::templatePicker() const {
    return m_templatePopup && m_templatePopup->isVisible()
               ? static_cast<PromptTemplatePicker*>(m_templatePopup->content())
               : nullptr;
}

void InputBar::refresh() {
    const bool installed = !m_app->store()->models().isEmpty();
    const EngineState state = m_app->engineState();
    m_field->setPlaceholderText(InputBarRules::inputHint(installed, state));
    m_field->setEnabled(InputBarRules::fieldEnabled(installed, state));
    m_sendOrStop->setMode(m_app->chat()->isGenerating(), canSend());
    if (m_focusPending && m_field->isEnabled() && m_field->isVisible())
        claimFocus();
}

void InputBar::applyFont() {
    m_field->setFont(OrvikTheme::font(ThemeStore::shared().chatFontSize()));
}

void InputBar::send() {
    if (!canSend())
        return;
    const Conversation* current = m_app->find(m_conversationID);
    if (!current)
        return;
    const Conversation conversation = *current;
    const QString prompt = InputBarRules::prompt(text());
    m_field->clear();
    m_app->chat()->send(prompt, conversation);
}

void InputBar::stop() {
    m_app->chat()->stop();
}

void InputBar::attachFiles() {
    // The dialog runs its own event loop, in which this bar (or its window, the dialog's parent)
    // may be destroyed: both are watched, and the dialog lives on the heap so that its parent
    // can take it.
    QPointer<InputBar> self(this);
    QPointer<QFileDialog> dialog = new QFileDialog(window(), QStringLiteral("Attach Files"));
    dialog->setObjectName(QStringLiteral("attachDialog"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(Attachment::dialogNameFilters());
    const int result = dialog->exec();
    const QStringList files = dialog ? dialog->selectedFiles() : QStringList();
    delete dialog.data();
    if (!self || result != QDialog::Accepted)
        return;
    inject(files);
}

void InputBar::inject(const QStringList& paths) {
    QString composed = text();
    for (const QString& path : paths) {
        auto result = Attachment::inject(composed, path);
        if (auto* failure = std::get_if<Attachment::Failure>(&result))
            m_app->setLastError(failure->sentence);
        else
            composed = std::get<QString>(std::move(result));
    }
    if (composed != text())
        setText(composed);
}

void InputBar::toggleTemplates() {
    if (m_templatePopup && m_templatePopup->isVisible()) {
        m_templatePopup->close();
        return;
    }
    // A fresh picker for every opening: no selection, no filter, no values.
    auto* picker = new PromptTemplatePicker(m_app->promptLibrary());
    connect(picker, &PromptTemplatePicker::used, this, [this](const QString& rendered) {
        setText(rendered);
        m_field->setFocus(Qt::OtherFocusReason);
    });
    m_templatePopup = new AnchoredPopup(picker, m_templates);
    m_templatePopup->setObjectName(QStringLiteral("templatePopover"));
    m_templatePopup->open();
}

ParamsEditor* InputBar::paramsEditor() const {
    return m_paramsPopup && m_paramsPopup->isVisible() ? m_paramsEditor : nullptr;
}

void InputBar::toggleParams() {
    if (m_paramsPopup && m_paramsPopup->isVisible()) {
        m_paramsPopup->close();
        return;
    }
    // The editor shows and edits the selected conversation, else the bar's own, always as it is
    // stored now, so a reply stored while the popover is open is kept.
    auto target = [this] {
        return m_app->selectedConversationID().value_or(m_conversationID);
    };
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* editor = new ParamsEditor(pane);
    editor->setFixedWidth(300);
    layout->addWidget(editor);
    auto show = [this, editor, target] {
        if (const Conversation* c = m_app->find(target()))
            editor->setParams(c->params);
    };
    show();
    connect(editor, &ParamsEditor::edited, this, [this, target](const GenerationParams& params) {
        m_app->modify(
            target(), [&](Conversation& c) { c.params = params; }, false);
    });
    connect(m_app, &AppModel::conversationChanged, editor, [target, show](const QUuid& id) {
        if (id == target())
            show();
    });
    connect(m_app, &AppModel::selectedConversationIDChanged, editor, show);
    m_paramsEditor = editor;
    m_paramsPopup = new AnchoredPopup(pane, m_params);
    m_paramsPopup->setObjectName(QStringLiteral("paramsPopover"));
    m_paramsPopup->open();
}

void InputBar::takeQuote(const QString& quotation) {
    setText(quotation + text());
    m_field->setFocus(Qt::OtherFocusReason);
}

QRect InputBar::barRect() const {
    return m_bar->geometry();
}

void InputBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(barRect());
    paintFloatingShadow(p, shape, kCornerRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(OrvikTheme::surface.resolve(this));
    p.drawRoundedRect(shape, kCornerRadius, kCornerRadius);
    const double width = m_dropTargeted ? 1.5 : OrvikTheme::Spacing::hairline;
    const QColor color = (m_dropTargeted ? OrvikTheme::accent() : OrvikTheme::border).resolve(this);
    p.setPen(QPen(color, width));
    p.setBrush(Qt::NoBrush);
    const double inset = width / 2;
    p.drawRoundedRect(shape.adjusted(inset, inset, -inset, -inset), kCornerRadius - inset,
                      kCornerRadius - inset);
}

void InputBar::setDropTargeted(bool targeted) {
    if (m_dropTargeted == targeted)
        return;
    m_dropTargeted = targeted;
    update();
}

namespace {

// The kinds of drag the bar lights up for: text of the accepted kinds, or files.
bool acceptedDrag(const QMimeData* data) {
    if (!data)
        return false;
    if (data->hasUrls() || data->hasText())
        return true;
    for (const char* type : {"text/plain;charset=utf-8", "application/json", "text/csv", "text/x-csrc"})
        if (data->hasFormat(QString::fromLatin1(type)))
            return true;
    return false;
}

} // namespace

void InputBar::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptedDrag(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void InputBar::dragMoveEvent(QDragMoveEvent* event) {
    if (acceptedDrag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void InputBar::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void InputBar::dropEvent(QDropEvent* event) {
    setDropTargeted(false);
    QStringList paths;
    if (event->mimeData())
        for (const QUrl& url : event->mimeData()->urls())
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
    // Only files are taken; a dropped text snippet is refused and the text stays as it was.
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The drop returns first; the files are read on the next turn of the event loop.
    for (const QString& path : paths)
        QTimer::singleShot(0, this, [this, path] { inject({path}); });
}
