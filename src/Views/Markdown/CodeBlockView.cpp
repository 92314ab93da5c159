#include "Views/Markdown/CodeBlockView.h"

#include "Concurrency/Async.h"
#include "DesignSystem/Icons.h"
#include "Views/Markdown/StyledTextView.h"
#include "Views/Markdown/SyntaxHighlighter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kHeaderPaddingX = 12;
constexpr int kHeaderPaddingY = 4;
constexpr int kCodePadding = 12;
constexpr int kIconGap = 4;
constexpr double kRadius = 6;
constexpr double kHairline = 0.5;

QString buttonText(bool copied) {
    return copied ? QStringLiteral("Copied") : QStringLiteral("Copy");
}

QList<QTextLayout::FormatRange> syntaxFormats(const HighlightedCode& code, const MarkdownStyle& style) {
    QList<QTextLayout::FormatRange> ranges;
    ranges.reserve(code.runs.size());
    for (const SyntaxRun& run : code.runs) {
        QTextLayout::FormatRange range;
        range.start = static_cast<int>(run.start);
        range.length = static_cast<int>(run.length);
        switch (run.role) {
        case SyntaxRole::Comment:
            range.format.setForeground(style.syntaxComment);
            break;
        case SyntaxRole::Keyword:
            range.format.setForeground(style.syntaxKeyword);
            break;
        case SyntaxRole::Number:
            range.format.setForeground(style.syntaxNumber);
            break;
        case SyntaxRole::String:
            range.format.setForeground(style.syntaxString);
            break;
        }
        ranges.append(range);
    }
    return ranges;
}

} // namespace

CodeCopyButton::CodeCopyButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::NoFocus);
    setText(buttonText(false));
}

void CodeCopyButton::setCopied(bool copied) {
    if (copied == m_copied)
        return;
    m_copied = copied;
    setText(buttonText(copied));
    updateGeometry();
    update();
}

void CodeCopyButton::applyStyle(const MarkdownStyle& style) {
    m_font = style.caption;
    m_sizeHint = {};
    m_color = style.textSecondary;
    m_copiedColor = style.success;
    updateGeometry();
    update();
}

QSize CodeCopyButton::sizeHint() const {
    if (m_sizeHint.isValid())
        return m_sizeHint;
    const QFontMetricsF metrics(m_font);
    const double icon = m_font.pixelSize() > 0 ? m_font.pixelSize() : metrics.ascent();
    // As wide as the wider caption, so the header does not shift when the label changes.
    const double textWidth =
        std::max(metrics.horizontalAdvance(buttonText(false)), metrics.horizontalAdvance(buttonText(true)));
    m_sizeHint = {static_cast<int>(std::ceil(icon + kIconGap + textWidth)),
                  static_cast<int>(std::ceil(metrics.height()))};
    return m_sizeHint;
}

void CodeCopyButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = m_copied ? m_copiedColor : m_color;
    const QFontMetricsF metrics(m_font);
    const double icon = std::round(metrics.ascent() * 0.9);
    const double y = (height() - icon) / 2.0;
    Icons::paint(painter, QRectF(0, y, icon, icon),
                 m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), color);
    painter.setFont(m_font);
    painter.setPen(color);
    const double baseline = (height() - metrics.height()) / 2.0 + metrics.ascent();
    painter.drawText(QPointF(icon + kIconGap, baseline), text());
}

CodeBlockView::CodeBlockView(QWidget* parent) : CodeBlockView(MarkdownStyle::resolve(parent), parent) {}

CodeBlockView::CodeBlockView(const MarkdownStyle& style, QWidget* parent)
    : QWidget(parent), m_label(new QLabel(this)), m_button(new CodeCopyButton(this)),
      m_scroll(new QScrollArea(this)), m_text(new StyledTextView) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The label is never rich text, whatever the fence says.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setText(label(std::nullopt));
    m_text->setWrapping(false);
    m_text->setSelectable(true);
    m_text->setInsets(QMargins(kCodePadding, kCodePadding, kCodePadding, kCodePadding));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(false);
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setWidget(m_text);
    connect(m_button, &QAbstractButton::clicked, this, &CodeBlockView::copy);
    applyStyle(style);
}

QString CodeBlockView::label(const std::optional<QString>& language) {
    if (language && !language->isEmpty())
        return *language;
    return QStringLiteral("code");
}

QString CodeBlockView::labelText() const {
    return label(m_language);
}

void CodeBlockView::setCode(const QString& code, const std::optional<QString>& language) {
    m_language = language;
    m_code = code;
    const HighlightedCode highlighted = SyntaxHighlighter::highlight(code, language);
    m_text->setContent(highlighted.text, syntaxFormats(highlighted, m_style));
    layoutChildren();
    updateGeometry();
}

void CodeBlockView::applyStyle(const MarkdownStyle& style) {
    m_style = style;
    m_label->setFont(style.caption);
    QPalette labelPalette = m_label->palette();
    labelPalette.setColor(QPalette::WindowText, style.textTertiary);
    m_label->setPalette(labelPalette);
    m_button->applyStyle(style);
    m_text->setTextFont(style.codeBlock);
    m_text->setTextColor(style.textPrimary);
    m_text->setLineSpacing(MarkdownStyle::codeLineSpacing);
    const HighlightedCode highlighted = SyntaxHighlighter::highlight(m_code, m_language);
    m_text->setContent(highlighted.text, syntaxFormats(highlighted, m_style));
    layoutChildren();
    updateGeometry();
    update();
}

void CodeBlockView::copy() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(m_code);
    setCopied(true);
    // Each press ends its own confirmation; a later press does not extend an earlier one.
    spawnDetached(this, [self = QPointer<CodeBlockView>(this)]() -> QCoro::Task<> {
        co_await sleepFor(kCopiedDuration);
        if (self)
            self->setCopied(false);
    });
}

void CodeBlockView::setCopied(bool copied) {
    m_copied = copied;
    m_button->setCopied(copied);
    layoutChildren();
}

int CodeBlockView::headerHeight() const {
    const int content = std::max(m_label->sizeHint().height(), m_button->sizeHint().height());
    return content + 2 * kHeaderPaddingY;
}

int CodeBlockView::heightForWidth(int) const {
    return headerHeight() + 1 + m_text->sizeHint().height();
}

QSize CodeBlockView::sizeHint() const {
    const int labelWidth = QFontMetrics(m_label->font()).horizontalAdvance(label(m_language));
    const int w = std::max(m_text->sizeHint().width(),
                           2 * kHeaderPaddingX + labelWidth + m_button->sizeHint().width() + 8);
    return {w, heightForWidth(w)};
}

QSize CodeBlockView::minimumSizeHint() const {
    return {0, heightForWidth(0)};
}

void CodeBlockView::layoutChildren() {
    const int header = headerHeight();
    const QSize buttonSize = m_button->sizeHint();
    // A language label too long for the header ends in "…" before Copy, whole in its tooltip.
    const QString full = label(m_language);
    const int room = std::max(0, width() - 2 * kHeaderPaddingX - buttonSize.width() - 8);
    const QFontMetrics metrics(m_label->font());
    const QString shown =
        metrics.horizontalAdvance(full) > room ? metrics.elidedText(full, Qt::ElideRight, room) : full;
    if (m_label->text() != shown)
        m_label->setText(shown);
    m_label->setToolTip(shown == full ? QString() : full);
    const QSize labelSize = m_label->sizeHint();
    m_label->setGeometry(kHeaderPaddingX, (header - labelSize.height()) / 2,
                         std::min(labelSize.width(), room), labelSize.height());
    m_button->setGeometry(width() - kHeaderPaddingX - buttonSize.width(), (header - buttonSize.height()) / 2,
                          buttonSize.width(), buttonSize.height());
    const QSize textSize = m_text->sizeHint();
    m_scroll->setGeometry(0, header + 1, width(), textSize.height());
    m_text->resize(std::max(textSize.width(), width()), textSize.height());
}

void CodeBlockView::resizeEvent(QResizeEvent*) {
    layoutChildren();
}

void CodeBlockView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(kHairline / 2, kHairline / 2, -kHairline / 2, -kHairline / 2);
    painter.setPen(QPen(m_style.border, kHairline));
    painter.setBrush(m_style.surfaceSecondary);
    painter.drawRoundedRect(box, kRadius, kRadius);
    painter.fillRect(QRectF(0, headerHeight(), width(), kHairline), m_style.border);
}
