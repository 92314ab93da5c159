/*
 * Shows one stored message as a bubble with a caption line and carries out the actions of the
 * bubble's menu. geometryFor() computes the positions: heightForWidth() reports its height and
 * resizeEvent() applies its rectangles, so the size the row asks for matches what it places.
 * Changes to the text, the font or the editor end in relayout(), which places the children again
 * and announces the height. Editing runs from beginEdit() to resend() or cancelEdit(), and
 * m_editing switches measuring and placing between the text and the editor meanwhile. The animated
 * setters, setEntrance() and setTimeOpacity(), leave the row's height alone.
 */
#include "Views/Chat/MessageRow.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/BubbleFrame.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/WidgetOpacity.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kContentGap = 8;
constexpr int kCaptionGap = 4;
constexpr int kCaptionSpacing = 8;
constexpr int kEditorMinimum = 60;
constexpr int kEditorMaximum = 160;

} // namespace

namespace {

// The constructor casts the result back to AssistantBubble, so the assistant case here decides
// which new rows get an m_reply. System messages leave the switch for the surface frame.
BubbleFrame* makeBubble(Message::Role role, QWidget* parent) {
    switch (role) {
    case Message::Role::assistant:
        return new AssistantBubble(parent);
    case Message::Role::user:
        return new BubbleFrame(BubbleFrame::Fill::tinted, parent);
    case Message::Role::system:
        break;
    }
    return new BubbleFrame(BubbleFrame::Fill::surface, parent);
}

} // namespace

// The members are initialised in the order the header declares them, and the list depends on it:
// m_reply is cast from m_bubble, and m_text is then either the reply's own answer view or a new
// view inside m_bubble. Moving those declarations would read pointers that are not set yet. A
// `reply` passed with a role other than assistant is ignored.
MessageRow::MessageRow(AppModel* app, const QUuid& conversationID, const Message& message, QWidget* parent,
                       AssistantBubble* reply)
    : QWidget(parent), m_app(app), m_conversationID(conversationID), m_message(message),
      m_bubble(message.role == Message::Role::assistant && reply ? reply : makeBubble(message.role, this)),
      m_reply(qobject_cast<AssistantBubble*>(m_bubble)),
      m_text(m_reply ? m_reply->answer() : new MarkdownText(m_bubble)),
      m_stats(new PlainLabel(
          {}, OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, this)),
      m_time(new PlainLabel(
          {}, OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, this)) {
    setObjectName(QStringLiteral("messageRow"));
    // makeBubble() parents its bubble to this row, so a different parent means the bubble was
    // handed in.
    const bool adopted = m_bubble->parent() != this;
    if (adopted) {
        m_reply->setSource(nullptr);
        // Drops the connections from the bubble to its former parent. This has to come before
        // setParent(), because afterwards parent() is this row.
        QObject::disconnect(m_reply, nullptr, m_reply->parent(), nullptr);
        m_bubble->setParent(this);
        // QWidget::setParent() hides the widget, so an adopted bubble must be shown again
        // explicitly.
        m_bubble->show();
    }
    m_bubble->setObjectName(QStringLiteral("bubble"));
    m_stats->setObjectName(QStringLiteral("statsText"));
    m_time->setObjectName(QStringLiteral("timeText"));
    m_text->setTextSelectable(true);
    m_time->hide();
    // Context menu events on the bubble reach the row through eventFilter().
    m_bubble->installEventFilter(this);
    if (m_reply)
        connect(m_reply, &AssistantBubble::layoutChanged, this, &MessageRow::relayout);
    setAttribute(Qt::WA_Hover);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(m_app->chat(), &ChatController::isGeneratingChanged, this, &MessageRow::updateResendEnabled);
    connect(&ThemeStore::shared(), &ThemeStore::chatFontSizeChanged, this, [this] {
        if (m_editor)
            m_editor->setFont(OrvikTheme::font(ThemeStore::shared().chatFontSize()));
        relayout();
    });
    // No width until the transcript places the row: nothing is laid out for a default size.
    resize(0, 0);
    // An adopted bubble's text keeps the size it already has; only a new text view is shrunk to
    // nothing until it is placed.
    if (!adopted)
        m_text->resize(0, 0);
    applyMessage();
}

// An equal message returns early, so no text is set again and no height change is announced. An
// open edit survives an update: the hidden text takes the new content while the editor keeps its
// draft.
void MessageRow::setMessage(const Message& message) {
    if (message == m_message)
        return;
    m_message = message;
    applyMessage();
}

void MessageRow::applyMessage() {
    if (m_reply)
        m_reply->setReply(m_message.content, m_message.thinking.value_or(QString()));
    else
        m_text->setMarkdown(m_message.content);
    // Forgets the measured width of the old text. The reset maximum of -1 can never match, since
    // geometryFor() asks for at least 1, so the next layout measures again.
    m_natural = {};
    const bool showStats = m_message.role == Message::Role::assistant && m_message.stats;
    m_stats->setText(showStats ? TranscriptRules::statsText(*m_message.stats) : QString());
    m_stats->setVisible(showStats);
    m_time->setText(TranscriptRules::timeText(m_message.date));
    relayout();
}

ThinkingDisclosure* MessageRow::disclosure() const {
    return m_reply ? m_reply->disclosure() : nullptr;
}

// While editing, the width is fixed instead of following the text: a maximum of 629 gives 420, and
// a maximum of 300 gives 300. Otherwise the cached measurement is used, which is why m_natural is
// mutable in a const method.
int MessageRow::naturalContentWidth(int maximum) const {
    if (m_editing)
        return std::min(kEditorWidth, maximum);
    // Measured once per width and text size: the text is then laid out again at the width found.
    const double fontSize = m_text->style().chatFontSize;
    if (m_natural.maximum != maximum || m_natural.fontSize != fontSize)
        m_natural = {maximum, fontSize, std::max(1, m_text->naturalWidth(maximum))};
    return m_natural.width;
}

// Counts the document's blocks, so a long paragraph that wraps counts as one line. With a line
// spacing of 18, one line wants 30 and gets the minimum of 60, three lines get 66, and ten want
// 192 and get the maximum of 160.
int MessageRow::editorHeight() const {
    const int lines = std::max(1, m_editor->document()->blockCount());
    const int wanted = QFontMetrics(m_editor->font()).lineSpacing() * lines + 12;
    return std::clamp(wanted, kEditorMinimum, kEditorMaximum);
}

// Works out every rectangle for a given width without moving anything, so it can answer for widths
// the row does not have. The entrance offset is left to resizeEvent(), which keeps it out of the
// height.
MessageRow::Geometry MessageRow::geometryFor(int width) const {
    Geometry g;
    const bool user = m_message.role == Message::Role::user;
    const bool system = m_message.role == Message::Role::system;
    // A user row 760 wide gets the full 653, and one 400 wide gets 368, or 400 for a system
    // message, which reserves no side space. The floor of 25 leaves at least 1 px of content
    // between the paddings when the width is tiny.
    const int column = std::max(2 * kPadding + 1, std::min(kColumnWidth, width - (system ? 0 : kSideSpace)));
    g.column = column;
    if (m_reply) {
        // The reply bubble measures itself for the whole column, so `content` stays empty here and
        // resizeEvent() does not use it for replies.
        g.bubble = QRect(QPoint(0, 0), m_reply->sizeFor(column));
    } else {
        const int contentWidth = naturalContentWidth(column - 2 * kPadding);
        const int contentHeight = m_editing ? editorHeight() + kContentGap + m_resend->sizeHint().height()
                                            : m_text->heightForWidth(contentWidth);
        g.content = QRect(kPadding, kPadding, contentWidth, contentHeight);
        const int bubbleWidth = contentWidth + 2 * kPadding;
        // The user's bubble ends at the row's right edge: in a row 760 wide, content of 200 makes
        // a bubble of 224 that starts at 536.
        g.bubble = QRect(user ? width - bubbleWidth : 0, 0, bubbleWidth, contentHeight + 2 * kPadding);
    }
    const int bubbleHeight = g.bubble.height();
    const int captionHeight = QFontMetrics(OrvikTheme::caption()).height();
    g.caption = QRect(user ? width - column : 0, bubbleHeight + kCaptionGap, column, captionHeight);
    // QRect::bottom() is the last row of pixels inside the rectangle, hence the 1. A bubble 40
    // high with a caption 16 high puts the caption at 44, its bottom at 59 and the height at 60.
    g.height = g.caption.bottom() + 1;
    return g;
}

int MessageRow::heightForWidth(int width) const {
    return geometryFor(width).height;
}

// A row that has no width yet answers for a width of 700, since a height depends on one.
QSize MessageRow::sizeHint() const {
    const int w = width() > 0 ? width() : 700;
    return {w, heightForWidth(w)};
}

// The width has not changed, so Qt would send no resize event; the handler is called directly and
// must therefore never read its event argument. The signal is emitted even if the height turns out
// the same.
void MessageRow::relayout() {
    if (width() > 0)
        resizeEvent(nullptr);
    updateGeometry();
    Q_EMIT contentHeightChanged();
}

// Accepts mouse input again in case playExit() had turned it off, then starts from the lowered,
// transparent state.
void MessageRow::playEntrance() {
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setEntrance(0);
    Motion::animate(this, "entrance", 1.0, Motion::entrance());
}

QPropertyAnimation* MessageRow::playExit() {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    return Motion::animate(this, "entrance", 0.0, Motion::entrance());
}

// Places the children directly instead of calling relayout(): the height does not depend on the
// entrance, so the transcript need not place its rows again on each animation step.
void MessageRow::setEntrance(double entrance) {
    m_entrance = std::clamp(entrance, 0.0, 1.0);
    setWidgetOpacity(this, m_entrance);
    if (width() > 0)
        resizeEvent(nullptr);
}

// The label stays visible at opacity 0 while the pointer is over the row, so a fade can start from
// there; once the pointer has left, reaching 0 hides it.
void MessageRow::setTimeOpacity(double opacity) {
    m_timeOpacity = std::clamp(opacity, 0.0, 1.0);
    m_time->setVisible(m_hovering || m_timeOpacity > 0);
    setWidgetOpacity(m_time, m_timeOpacity);
}

void MessageRow::resizeEvent(QResizeEvent*) {
    if (width() <= 0)
        return; // not placed yet
    Geometry g = geometryFor(width());
    // Coming in, the row is drawn lower by what is left of the entrance; its height stays.
    const int drop = int(std::lround((1 - m_entrance) * kEntranceOffset));
    g.bubble.translate(0, drop);
    g.caption.translate(0, drop);
    if (m_reply) {
        m_reply->place(g.bubble.topLeft(), g.column);
    } else if (m_editing) {
        m_bubble->setGeometry(g.bubble);
        m_editorBox->setGeometry(g.content);
        const int editorH = editorHeight();
        m_editor->setGeometry(0, 0, g.content.width(), editorH);
        const QSize resend = m_resend->sizeHint();
        const QSize cancel = m_cancel->sizeHint();
        const int buttonsY = editorH + kContentGap;
        // Resend is aligned to the right edge and Cancel sits to its left with the same height.
        // With a content width of 420 and buttons 80 and 70 wide, they start at 340 and 262.
        m_resend->setGeometry(g.content.width() - resend.width(), buttonsY, resend.width(), resend.height());
        m_cancel->setGeometry(m_resend->x() - kContentGap - cancel.width(), buttonsY, cancel.width(),
                              resend.height());
    } else {
        m_bubble->setGeometry(g.bubble);
        m_text->setGeometry(g.content);
    }
    // The caption's texts sit on the bubble's side: figures first, then the time.
    const bool user = m_message.role == Message::Role::user;
    // isHidden() reports only the label's own state. isVisible() would also be false while the row
    // itself is not shown yet, and the figures would then get no room.
    const int statsWidth = m_stats->isHidden() ? 0 : m_stats->sizeHint().width();
    const int timeWidth = m_time->sizeHint().width();
    const int total = statsWidth + (statsWidth > 0 ? kCaptionSpacing : 0) + timeWidth;
    // The texts are measured together so that a user's caption can end at the right edge, while
    // other rows start at the left. Figures of 100 and a time of 40 take 148 with the gap; without
    // figures the gap goes too.
    int x = user ? g.caption.right() + 1 - total : g.caption.left();
    if (statsWidth > 0) {
        m_stats->setGeometry(x, g.caption.top(), statsWidth, g.caption.height());
        x += statsWidth + kCaptionSpacing;
    }
    m_time->setGeometry(x, g.caption.top(), timeWidth, g.caption.height());
}

void MessageRow::enterEvent(QEnterEvent* event) {
    // Set before the animation, because setTimeOpacity() would hide the label again at opacity 0
    // if the flag were still false.
    m_hovering = true;
    m_time->show();
    Motion::animate(this, "timeOpacity", 1.0, Motion::hover());
    QWidget::enterEvent(event);
}

void MessageRow::leaveEvent(QEvent* event) {
    m_hovering = false;
    Motion::animate(this, "timeOpacity", 0.0, Motion::hover());
    QWidget::leaveEvent(event);
}

bool MessageRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_bubble && event->type() == QEvent::ContextMenu) {
        QMenu* menu = createMenu(this);
        // popup() returns at once, so the menu has to delete itself when it closes; a new one is
        // built for each request.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The entries are enabled for the moment the menu is built and do not follow a generation that
// starts while it is open. Using the row as the connection's context drops the connections if the
// row is destroyed first.
QMenu* MessageRow::createMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool generating = m_app->chat()->isGenerating();
    for (TranscriptRules::Action action : TranscriptRules::actions(m_message.role)) {
        if (action == TranscriptRules::Action::remove)
            menu->addSeparator();
        QAction* entry = menu->addAction(TranscriptRules::actionTitle(action));
        entry->setEnabled(TranscriptRules::actionEnabled(action, generating));
        connect(entry, &QAction::triggered, this, [this, action] { perform(action); });
    }
    return menu;
}

// Falls back to the row's own copy when the conversation or the message can no longer be found.
Message MessageRow::current() const {
    if (const std::optional<Conversation> conversation = m_app->conversation(m_conversationID))
        for (const Message& message : conversation->messages)
            if (message.id == m_message.id)
                return message;
    return m_message;
}

void MessageRow::perform(TranscriptRules::Action action) {
    using TranscriptRules::Action;
    switch (action) {
    case Action::copy: {
        QClipboard* clipboard = QApplication::clipboard();
        clipboard->clear();
        clipboard->setText(current().content);
        break;
    }
    case Action::editAndResend:
        beginEdit();
        break;
    case Action::regenerate:
        // Checked again here because generation may have started after the menu was built, and
        // because perform() is public.
        if (m_app->chat()->isGenerating())
            break;
        if (const std::optional<Conversation> conversation = m_app->conversation(m_conversationID))
            m_app->chat()->regenerate(*conversation);
        break;
    case Action::quoteReply:
        Q_EMIT AppNotifications::shared().orvikQuoteReply(AppNotifications::quoteText(current().content));
        break;
    case Action::remove: {
        // The lambda captures a copy of the id, so it does not reach back into the row. An id that
        // is no longer in the conversation removes nothing.
        const QUuid id = m_message.id;
        m_app->modify(
            m_conversationID,
            [id](Conversation& conversation) {
                conversation.messages.removeIf([id](const Message& message) { return message.id == id; });
            },
            false);
        break;
    }
    }
}

void MessageRow::changeEvent(QEvent* event) {
    // The appearance reaches the row as a palette change, or with the window it is put in.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange)
        styleEditor();
    QWidget::changeEvent(event);
}

// A style sheet keeps the editor from taking the window's palette, so its text colour is set here.
void MessageRow::styleEditor() {
    // Palette and parent changes can arrive before the first edit, when there is no editor to
    // style.
    if (m_editor)
        m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                                    .arg(OrvikTheme::textPrimary.resolve(this).name()));
}

void MessageRow::beginEdit() {
    if (m_reply)
        return; // only the user's own messages are edited
    // The editor and its buttons are built on the first edit and then reused; cancelEdit() only
    // hides them.
    if (!m_editorBox) {
        m_editorBox = new QWidget(m_bubble);
        m_editorBox->setObjectName(QStringLiteral("editor"));
        m_editor = new QPlainTextEdit(m_editorBox);
        m_editor->setObjectName(QStringLiteral("editText"));
        m_editor->setFrameShape(QFrame::NoFrame);
        m_editor->viewport()->setAutoFillBackground(false);
        m_editor->setAutoFillBackground(false);
        m_cancel = new QPushButton(QStringLiteral("Cancel"), m_editorBox);
        m_cancel->setObjectName(QStringLiteral("cancelEdit"));
        m_resend = new QPushButton(QStringLiteral("Resend"), m_editorBox);
        m_resend->setObjectName(QStringLiteral("resend"));
        m_resend->setDefault(true);
        connect(m_cancel, &QPushButton::clicked, this, &MessageRow::cancelEdit);
        connect(m_resend, &QPushButton::clicked, this, &MessageRow::resend);
        connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
            updateResendEnabled();
            relayout();
        });
    }
    m_editor->setFont(OrvikTheme::font(ThemeStore::shared().chatFontSize()));
    styleEditor();
    // Filled with the accent; dimmed while there is nothing to resend, so it reads as disabled.
    QPalette palette = m_resend->palette();
    const QColor accent = OrvikTheme::accent().resolve(this);
    palette.setColor(QPalette::Button, accent);
    palette.setColor(QPalette::ButtonText, Qt::white);
    QColor dimmed = accent;
    dimmed.setAlphaF(0.4);
    palette.setColor(QPalette::Disabled, QPalette::Button, dimmed);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 170));
    m_resend->setPalette(palette);
    // Must be set before the text is filled in: setPlainText() emits textChanged, whose handler
    // calls relayout(), and that has to measure the editor and not the text.
    m_editing = true;
    m_editor->setPlainText(current().content);
    m_text->hide();
    m_editorBox->show();
    updateResendEnabled();
    relayout();
    m_editor->setFocus();
}

// Does nothing unless an edit is open, which also covers the time before the editor exists. The
// draft is not kept: the next beginEdit() fills the editor from the stored message.
void MessageRow::cancelEdit() {
    if (!m_editing)
        return;
    m_editing = false;
    m_editorBox->hide();
    m_text->show();
    relayout();
}

void MessageRow::resend() {
    // m_editing is tested first because m_editor is null until the first edit. The rule is checked
    // here as well as on the button, since resend() can be called directly.
    if (!m_editing || !TranscriptRules::canResend(m_editor->toPlainText(), m_app->chat()->isGenerating()))
        return;
    const QString text = m_editor->toPlainText();
    // The text is taken first and the editor closed next, so the row shows its text again before
    // the controller changes the conversation.
    cancelEdit();
    if (const std::optional<Conversation> conversation = m_app->conversation(m_conversationID))
        m_app->chat()->editAndResend(m_message.id, text, *conversation);
}

// Runs in every row whenever generation starts or stops, most of which have no editor. beginEdit()
// creates the editor before the button, so a non-null m_resend implies a usable m_editor.
void MessageRow::updateResendEnabled() {
    if (m_resend)
        m_resend->setEnabled(
            TranscriptRules::canResend(m_editor->toPlainText(), m_app->chat()->isGenerating()));
}
