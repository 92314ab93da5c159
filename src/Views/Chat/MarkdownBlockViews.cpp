/*
 * Lays out and paints quote rows, list item rows and rules. For the two text rows, setContent()
 * stores what paintEvent() draws, hands the inline text to a child view and places that child
 * beside the bar or marker. A resize places it again, and heightForWidth() repeats the same width
 * arithmetic so the reported height fits the placed text.
 */
#include "Views/Chat/MarkdownBlockViews.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kRowSpacing = 8;
constexpr int kBarWidth = 3;
constexpr double kBarRadius = 2;

} // namespace

MarkdownQuoteRow::MarkdownQuoteRow(QWidget* parent) : QWidget(parent), m_text(new InlineMarkdown(this)) {}

void MarkdownQuoteRow::setContent(const InlineText& text, const MarkdownStyle& style) {
    m_barColor = style.accent;
    m_barColor.setAlphaF(0.5);
    m_text->setInline(text, std::nullopt, style.textSecondary, style);
    // New text can need another height while the row's width stays the same, and then no resize
    // event would come to place it.
    placeText();
    update();
}

// A row not laid out yet has no width to lay its text out for.
void MarkdownQuoteRow::placeText() {
    if (width() <= 0)
        return;
    // The bar and the gap come off first: a row 200 wide leaves 200 - 3 - 8 = 189 for the text.
    // The floor of 1 keeps the width positive in a row narrower than that.
    const int w = std::max(1, width() - kBarWidth - kRowSpacing);
    m_text->setGeometry(kBarWidth + kRowSpacing, 0, w, m_text->heightForWidth(w));
}

int MarkdownQuoteRow::heightForWidth(int width) const {
    return m_text->heightForWidth(std::max(1, width - kBarWidth - kRowSpacing));
}

void MarkdownQuoteRow::resizeEvent(QResizeEvent*) {
    placeText();
}

void MarkdownQuoteRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_barColor);
    painter.drawRoundedRect(QRectF(0, 0, kBarWidth, height()), kBarRadius, kBarRadius);
}

MarkdownListItemRow::MarkdownListItemRow(QWidget* parent)
    : QWidget(parent), m_text(new InlineMarkdown(this)) {}

void MarkdownListItemRow::setContent(const QString& marker, const InlineText& text,
                                     const MarkdownStyle& style) {
    m_marker = marker;
    m_markerFont = style.body;
    m_markerColor = style.textSecondary;
    // Rounded up so that a fractional advance never runs into the gap: 17.3 becomes 18, and the
    // text starts at 18 + 8 = 26.
    m_markerWidth = static_cast<int>(std::ceil(QFontMetricsF(m_markerFont).horizontalAdvance(marker)));
    m_text->setInline(text, std::nullopt, style.textPrimary, style);
    placeText();
    update();
}

void MarkdownListItemRow::placeText() {
    if (width() <= 0)
        return;
    const int w = std::max(1, width() - textOffset());
    m_text->setGeometry(textOffset(), 0, w, m_text->heightForWidth(w));
}

int MarkdownListItemRow::textOffset() const {
    return m_markerWidth + kRowSpacing;
}

int MarkdownListItemRow::heightForWidth(int width) const {
    const int text = m_text->heightForWidth(std::max(1, width - textOffset()));
    // The row is at least one marker line high, so an item with little or no text still shows its
    // whole marker.
    return std::max(text, static_cast<int>(std::ceil(QFontMetricsF(m_markerFont).height())));
}

void MarkdownListItemRow::resizeEvent(QResizeEvent*) {
    placeText();
}

void MarkdownListItemRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(m_markerFont);
    painter.setPen(m_markerColor);
    // drawText() at a point takes the baseline, so moving down by the ascent puts the top of the
    // marker's line at the top of the row.
    painter.drawText(QPointF(0, QFontMetricsF(m_markerFont).ascent()), m_marker);
}

MarkdownRuleView::MarkdownRuleView(QWidget* parent) : QWidget(parent) {}

void MarkdownRuleView::applyStyle(const MarkdownStyle& style) {
    m_color = style.border;
    update();
}

void MarkdownRuleView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRectF(0, 4, width(), 0.5), m_color);
}
