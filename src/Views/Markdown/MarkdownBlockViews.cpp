#include "Views/Markdown/MarkdownBlockViews.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace MarkdownIndent {

int taskBoxSide(const MarkdownStyle& style) {
    // As tall as a capital and a little more, so the box reads as part of the line.
    return static_cast<int>(std::round(QFontMetricsF(style.body).capHeight() + 4));
}

int width(const MarkdownBlock::Container& container, const MarkdownStyle& style) {
    if (container.kind == MarkdownBlock::Container::Kind::Quote)
        return kBarWidth + kSpacing;
    if (container.task)
        return taskBoxSide(style) + kSpacing;
    return static_cast<int>(std::ceil(QFontMetricsF(style.body).horizontalAdvance(container.marker))) +
           kSpacing;
}

int offset(const QList<MarkdownBlock::Container>& containers, const MarkdownStyle& style, qsizetype count) {
    if (count < 0 || count > containers.size())
        count = containers.size();
    int x = 0;
    for (qsizetype i = 0; i < count; ++i)
        x += width(containers[i], style);
    return x;
}

} // namespace MarkdownIndent

MarkdownQuoteRow::MarkdownQuoteRow(QWidget* parent) : InlineMarkdown(parent) {}

void MarkdownQuoteRow::setContent(const InlineText& text, const MarkdownStyle& style) {
    setInline(text, std::nullopt, style.textSecondary, style);
}

MarkdownListItemRow::MarkdownListItemRow(QWidget* parent) : InlineMarkdown(parent) {}

void MarkdownListItemRow::setContent(const QString& marker, std::optional<bool> checked,
                                     const InlineText& text, const QColor& textColor,
                                     const MarkdownStyle& style) {
    m_marker = marker;
    m_checked = checked;
    m_markerFont = style.body;
    m_markerColor = style.textSecondary;
    m_accent = style.accent;
    m_boxSide = MarkdownIndent::taskBoxSide(style);
    // The marker stands at the leading edge, the text 8 after it.
    MarkdownBlock::Container container;
    container.marker = marker;
    container.task = checked.has_value();
    setInsets(QMargins(MarkdownIndent::width(container, style), 0, 0, 0));
    setInline(text, std::nullopt, textColor, style);
}

void MarkdownListItemRow::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        const QFontMetricsF metrics(m_markerFont);
        if (!m_checked) {
            painter.setFont(m_markerFont);
            painter.setPen(m_markerColor);
            painter.drawText(QPointF(0, metrics.ascent()), m_marker);
        } else {
            // Centred on the first line's capitals.
            painter.setRenderHint(QPainter::Antialiasing);
            const double top = metrics.ascent() - metrics.capHeight() / 2 - m_boxSide / 2.0;
            const QRectF box(0.5, top + 0.5, m_boxSide - 1, m_boxSide - 1);
            if (*m_checked) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(m_accent);
                painter.drawRoundedRect(box, 3, 3);
                QPainterPath tick;
                tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
                tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
                tick.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.3);
                painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter.setBrush(Qt::NoBrush);
                painter.drawPath(tick);
            } else {
                painter.setPen(QPen(m_markerColor, 1));
                painter.setBrush(Qt::NoBrush);
                painter.drawRoundedRect(box, 3, 3);
            }
        }
    }
    InlineMarkdown::paintEvent(event);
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
