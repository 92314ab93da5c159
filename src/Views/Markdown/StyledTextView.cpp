#include "Views/Markdown/StyledTextView.h"

#include "Views/Markdown/LinkPolicy.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

namespace {

// QTextLayout breaks lines at the line separator; a line feed would show as a glyph.
QString layoutText(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return out;
}

constexpr int kUnboundedWidth = 1 << 24;

} // namespace

StyledTextView::StyledTextView(QWidget* parent) : QWidget(parent) {
    setContextMenuPolicy(Qt::NoContextMenu); // the surrounding view's menu gets the right click
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Lines stand from the top: a text that grows keeps what it drew (see resizeEvent).
    setAttribute(Qt::WA_StaticContents);
    m_font = font();
    m_color = palette().color(QPalette::WindowText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StyledTextView::setContent(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                                const QList<Link>& links) {
    // What is drawn changes from the first character or format that differs; a streamed text grows
    // at its end, so the lines above that stay as they are and are not painted again.
    qsizetype changed = 0;
    const qsizetype common = std::min(text.size(), m_text.size());
    while (changed < common && text.at(changed) == m_text.at(changed))
        ++changed;
    for (qsizetype i = 0; i < std::max(formats.size(), m_formats.size()); ++i) {
        const bool both = i < formats.size() && i < m_formats.size();
        if (both && formats[i].start == m_formats[i].start && formats[i].length == m_formats[i].length &&
            formats[i].format == m_formats[i].format)
            continue;
        if (i < m_formats.size())
            changed = std::min<qsizetype>(changed, m_formats[i].start);
        if (i < formats.size())
            changed = std::min<qsizetype>(changed, formats[i].start);
    }
    const int unchangedTop = unchangedHeight(changed);
    const bool selected = m_anchor >= 0 && m_anchor != m_cursor;
    m_text = text;
    m_formats = formats;
    m_links = links;
    m_anchor = m_cursor = -1;
    m_pressedLink = -1;
    setMouseTracking(!m_links.isEmpty() || m_selectable);
    m_shaped = false;
    m_layoutWidth = -1;
    m_measuredFor = -1;
    updateGeometry();
    if (selected || unchangedTop <= 0)
        update();
    else
        update(QRect(0, unchangedTop, width(), std::max(0, height() - unchangedTop)));
}

int StyledTextView::unchangedHeight(qsizetype position) const {
    // Only a layout that is current for this width tells where the lines stand.
    if (!m_shaped || m_layoutWidth < 0 || m_layoutWidth != textWidthFor(width()) || m_layout.lineCount() == 0)
        return 0;
    const int clamped = int(std::min<qsizetype>(position, m_text.size()));
    int line = m_layout.lineForTextPosition(clamped).lineNumber();
    if (line < 0)
        line = m_layout.lineCount() - 1;
    // The line before may break differently once what follows its end has changed.
    line = std::max(0, line - 1);
    return int(std::floor(m_layout.lineAt(line).y()));
}

int StyledTextView::textWidthFor(int width) const {
    return m_wrap ? std::max(1, width - m_insets.left() - m_insets.right()) : kUnboundedWidth;
}

void StyledTextView::setTextFont(const QFont& font) {
    if (font == m_font)
        return;
    m_font = font;
    invalidate();
}

void StyledTextView::setTextColor(const QColor& color) {
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void StyledTextView::setLineSpacing(qreal spacing) {
    if (spacing == m_lineSpacing)
        return;
    m_lineSpacing = spacing;
    invalidate(false);
}

void StyledTextView::setWrapping(bool wrap) {
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(wrap);
    setSizePolicy(policy);
    invalidate();
}

void StyledTextView::setSelectable(bool selectable) {
    m_selectable = selectable;
    setFocusPolicy(selectable ? Qt::ClickFocus : Qt::NoFocus);
    setMouseTracking(!m_links.isEmpty() || m_selectable);
    if (!selectable && m_anchor >= 0) {
        m_anchor = m_cursor = -1;
        update();
    }
}

void StyledTextView::setInsets(const QMargins& insets) {
    if (insets == m_insets)
        return;
    m_insets = insets;
    invalidate(false);
}

void StyledTextView::invalidate(bool reshape) {
    if (reshape)
        m_shaped = false;
    m_layoutWidth = -1;
    m_measuredFor = -1;
    updateGeometry();
    update();
}

void StyledTextView::ensureLayout(int width) const {
    const int textWidth = textWidthFor(width);
    if (m_layoutWidth == textWidth)
        return;
    // Narrower, but still as wide as the widest line: every line breaks where it did. A view sized
    // to its text is measured at the widest width and then placed at the width found.
    if (m_shaped && m_layoutWidth > 0 && textWidth <= m_brokenWidth &&
        textWidth >= static_cast<int>(std::ceil(m_naturalWidth))) {
        m_layoutWidth = textWidth;
        return;
    }
    ++m_layoutPasses;
    m_layout.clearLayout();
    // Setting the text drops the shaped glyphs; breaking the same text into lines again keeps them.
    if (!m_shaped) {
        m_layout.setText(layoutText(m_text));
        m_layout.setFont(m_font);
        m_layout.setFormats(m_formats);
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setWrapMode(m_wrap ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
        m_layout.setTextOption(option);
        m_layout.setCacheEnabled(true);
        m_shaped = true;
    }
    qreal y = 0;
    qreal natural = 0;
    m_layout.beginLayout();
    for (QTextLine line = m_layout.createLine(); line.isValid(); line = m_layout.createLine()) {
        line.setLeadingIncluded(false);
        line.setLineWidth(textWidth);
        line.setPosition(QPointF(m_insets.left(), m_insets.top() + y));
        y += line.height() + m_lineSpacing;
        natural = std::max(natural, line.naturalTextWidth());
    }
    m_layout.endLayout();
    if (m_layout.lineCount() > 0)
        y -= m_lineSpacing;
    m_layoutWidth = textWidth;
    m_brokenWidth = textWidth;
    m_layoutHeight = static_cast<int>(std::ceil(y)) + m_insets.top() + m_insets.bottom();
    m_naturalWidth = natural;
}

int StyledTextView::heightForWidth(int width) const {
    ensureLayout(width);
    return m_layoutHeight;
}

int StyledTextView::naturalWidth(int width) const {
    if (m_measuredFor == width)
        return m_measured;
    ensureLayout(width);
    m_measuredFor = width;
    m_measured = static_cast<int>(std::ceil(m_naturalWidth)) + m_insets.left() + m_insets.right();
    return m_measured;
}

QSize StyledTextView::sizeHint() const {
    if (!m_wrap) {
        const int width = naturalWidth(0);
        return {width, heightForWidth(0)};
    }
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

QSize StyledTextView::minimumSizeHint() const {
    return {0, m_wrap ? 0 : sizeHint().height()};
}

void StyledTextView::paintEvent(QPaintEvent* event) {
    ensureLayout(width());
    QPainter painter(this);
    painter.setPen(m_color);
    QList<QTextLayout::FormatRange> selections;
    if (m_anchor >= 0 && m_cursor != m_anchor) {
        QTextLayout::FormatRange range;
        range.start = std::min(m_anchor, m_cursor);
        range.length = std::abs(m_cursor - m_anchor);
        range.format.setBackground(palette().brush(QPalette::Highlight));
        range.format.setForeground(palette().brush(QPalette::HighlightedText));
        selections.append(range);
    }
    // Lines outside the region being painted are not drawn at all: a long text shows a few.
    m_layout.draw(&painter, QPointF(0, 0), selections, QRectF(event->rect()));
}

void StyledTextView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Another width breaks the lines again; a new height alone moves none of them.
    if (event->oldSize().width() != width())
        update();
}

int StyledTextView::positionAt(const QPoint& point) const {
    ensureLayout(width());
    const int count = m_layout.lineCount();
    if (count == 0)
        return 0;
    for (int i = 0; i < count; ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() + line.height() + m_lineSpacing / 2 || i == count - 1)
            return line.xToCursor(point.x(), QTextLine::CursorBetweenCharacters);
    }
    return 0;
}

int StyledTextView::linkIndexAt(const QPoint& point) const {
    if (m_links.isEmpty())
        return -1;
    ensureLayout(width());
    for (int i = 0; i < m_layout.lineCount(); ++i) {
        const QTextLine line = m_layout.lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height())
            continue;
        if (point.x() < line.x() || point.x() > line.x() + line.naturalTextWidth())
            return -1;
        const int position = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        for (int k = 0; k < m_links.size(); ++k) {
            const Link& link = m_links[k];
            if (position >= link.start && position < link.start + link.length)
                return k;
        }
        return -1;
    }
    return -1;
}

QString StyledTextView::linkAt(const QPoint& position) const {
    const int index = linkIndexAt(position);
    return index < 0 ? QString() : m_links[index].href;
}

QString StyledTextView::selectedText() const {
    if (m_anchor < 0 || m_anchor == m_cursor)
        return QString();
    const int begin = std::min(m_anchor, m_cursor);
    return m_text.mid(begin, std::abs(m_cursor - m_anchor));
}

void StyledTextView::updateCursorShape(const QPoint& point) {
    if (linkIndexAt(point) >= 0)
        setCursor(Qt::PointingHandCursor);
    else if (m_selectable)
        setCursor(Qt::IBeamCursor);
    else
        unsetCursor();
}

void StyledTextView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint point = event->position().toPoint();
    m_pressedLink = linkIndexAt(point);
    m_dragged = false;
    if (m_selectable) {
        m_anchor = m_cursor = positionAt(point);
        update();
    }
    if (m_pressedLink < 0 && !m_selectable)
        event->ignore();
}

void StyledTextView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    if ((event->buttons() & Qt::LeftButton) && m_selectable && m_anchor >= 0) {
        const int position = positionAt(point);
        if (position != m_cursor) {
            m_cursor = position;
            m_dragged = true;
            update();
        }
    }
    updateCursorShape(point);
}

void StyledTextView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const int link = m_pressedLink;
    m_pressedLink = -1;
    // A link opens on a click only: a press and a release over it without selecting on the way.
    if (link >= 0 && !m_dragged && linkIndexAt(event->position().toPoint()) == link)
        LinkPolicy::open(m_links[link].href);
}

void StyledTextView::copy() const {
    const QString selected = selectedText();
    if (m_selectable && !selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected);
}

void StyledTextView::selectAll() {
    if (!m_selectable)
        return;
    m_anchor = 0;
    m_cursor = static_cast<int>(m_text.size());
    update();
}

void StyledTextView::keyPressEvent(QKeyEvent* event) {
    // Reached where no application command holds the keys (a view on its own).
    if (m_selectable && event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (m_selectable && event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StyledTextView::focusOutEvent(QFocusEvent* event) {
    if (event->reason() != Qt::PopupFocusReason && m_anchor >= 0) {
        m_anchor = m_cursor = -1;
        update();
    }
    QWidget::focusOutEvent(event);
}
