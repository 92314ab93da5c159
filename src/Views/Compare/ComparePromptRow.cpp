/*
 * Lays out the prompt field and the round send button in an inner bar and paints the floating
 * surface behind them. Return in the field, a click on the button and the window shortcuts all end
 * in sendRequested, which carries no text: the receiver reads text() and calls clear() itself.
 * Edits are passed on as textChanged, and the owner answers through setCanSend(), which drives the
 * button's state and colour. The row never judges by itself whether a prompt can be sent.
 */
#include "Views/Compare/ComparePromptRow.h"

#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Platform/PlatformText.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/CircleButton.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>

namespace {

// Also the field's minimum height, so a field of one line is not lower than the button beside it.
constexpr int kCircle = 28;
constexpr double kCornerRadius = OrvikTheme::Radius::floatingCard;

} // namespace

ComparePromptRow::ComparePromptRow(QWidget* parent)
    : QWidget(parent), m_bar(new QWidget(this)), m_field(new AutoGrowTextEdit(kMaximumLines, m_bar)),
      m_send(new CircleButton(kCircle, m_bar)) {
    setObjectName(QStringLiteral("comparePromptRow"));
    m_bar->setObjectName(QStringLiteral("comparePromptFrame"));
    m_field->setObjectName(QStringLiteral("promptField"));
    m_field->setPlaceholderText(QStringLiteral("Prompt both models\u2026"));
    m_field->setMinimumFieldHeight(kCircle);
    // The viewport and the Base colour both have to be see-through, or the field would cover the
    // surface that paintEvent() draws under it.
    m_field->viewport()->setAutoFillBackground(false);
    QPalette palette = m_field->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    m_field->setPalette(palette);

    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setSymbol(QStringLiteral("arrow.up"), 13, 3);
    m_send->setToolTip(QStringLiteral("Send (") + PlatformText::keysFromSigns(u"⌘↩") + u')');
    // A function rather than a fixed colour: it reads m_canSend when it is called, so setCanSend()
    // only has to ask for a repaint.
    m_send->setFill([this] { return m_canSend ? OrvikTheme::accent() : OrvikTheme::textTertiary; });

    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(m_field, 1, Qt::AlignVCenter);
    row->addWidget(m_send, 0, Qt::AlignVCenter);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->addWidget(m_bar);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    connect(m_field, &AutoGrowTextEdit::submitted, this, &ComparePromptRow::sendRequested);
    connect(m_field, &QPlainTextEdit::textChanged, this, &ComparePromptRow::textChanged);
    connect(m_send, &QAbstractButton::clicked, this, &ComparePromptRow::sendRequested);
    // Qt reports Return and the keypad's Enter as different keys, the latter with KeypadModifier,
    // so each needs its own sequence.
    const QKeySequence sendKeys[] = {QKeySequence(Qt::ControlModifier | Qt::Key_Return),
                                     QKeySequence(Qt::ControlModifier | Qt::KeypadModifier | Qt::Key_Enter)};
    for (const QKeySequence& keys : sendKeys) {
        // With window context the keys work wherever the focus is in the window, not just in the
        // field.
        auto* shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &ComparePromptRow::sendRequested);
    }
    connect(&ThemeStore::shared(), &ThemeStore::chatFontSizeChanged, this, &ComparePromptRow::applyFont);
    applyFont();
    setCanSend(false);
}

QString ComparePromptRow::text() const {
    return m_field->toPlainText();
}

void ComparePromptRow::clear() {
    m_field->clear();
}

void ComparePromptRow::setCanSend(bool canSend) {
    m_canSend = canSend;
    m_send->setEnabled(canSend);
    m_send->update();
}

void ComparePromptRow::applyFont() {
    m_field->setFont(OrvikTheme::font(ThemeStore::shared().chatFontSize()));
}

void ComparePromptRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF shape = QRectF(m_bar->geometry());
    paintFloatingShadow(p, shape, kCornerRadius);
    p.setPen(Qt::NoPen);
    p.setBrush(OrvikTheme::surface.resolve(this));
    p.drawRoundedRect(shape, kCornerRadius, kCornerRadius);
    const double width = OrvikTheme::Spacing::hairline;
    p.setPen(QPen(OrvikTheme::border.resolve(this), width));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so half of it would fall outside the surface. With a width of
    // 1 the path moves in by 0.5 and the radius shrinks by 0.5, which keeps the two outlines'
    // corners concentric.
    const double inset = width / 2;
    p.drawRoundedRect(shape.adjusted(inset, inset, -inset, -inset), kCornerRadius - inset,
                      kCornerRadius - inset);
}
