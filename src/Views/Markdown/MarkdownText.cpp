#include "Views/Markdown/MarkdownText.h"

#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Views/Markdown/CodeBlockView.h"
#include "Views/Markdown/InlineMarkdown.h"
#include "Views/Markdown/MarkdownBlockViews.h"
#include "Views/Markdown/StyledTextView.h"

#include <QEvent>
#include <QHash>
#include <QPainter>
#include <QRegion>
#include <algorithm>

MarkdownText::MarkdownText(QWidget* parent) : QWidget(parent), m_style(MarkdownStyle::resolve(this)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The blocks paint themselves and the quote bars are updated where they move, so a text that
    // grows repaints none of what it showed already.
    setAttribute(Qt::WA_StaticContents);
    // A new chat font size, accent or appearance lays the blocks out again; nothing is parsed.
    ThemeStore& store = ThemeStore::shared();
    connect(&store, &ThemeStore::chatFontSizeChanged, this, &MarkdownText::restyle);
    connect(&store, &ThemeStore::accentChoiceChanged, this, &MarkdownText::restyle);
    connect(&WindowAppearance::shared(), &WindowAppearance::changed, this, &MarkdownText::restyle);
}

MarkdownText::MarkdownText(const QString& markdown, QWidget* parent) : MarkdownText(parent) {
    setMarkdown(markdown);
}

void MarkdownText::setMarkdown(const QString& markdown, Layout layout) {
    if (markdown == m_markdown && !m_views.isEmpty())
        return;
    // A text that grew at its end is parsed again from its last top-level block; the blocks before
    // it are final. A link reference definition anywhere reaches back, so such a text is parsed
    // whole (an over-cautious test: "]:" also stands in code).
    const bool grows = !m_markdown.isEmpty() && markdown.startsWith(m_markdown) &&
                       !markdown.contains(QLatin1StringView("]:"));
    qsizetype first = 0;
    QList<MarkdownBlock> blocks;
    if (grows) {
        MarkdownBlockParser::Parse tail = MarkdownBlockParser::parseWithTail(markdown.mid(m_tailStart));
        first = m_tailFirstBlock;
        blocks = m_blocks.first(first);
        blocks.reserve(first + tail.blocks.size());
        for (MarkdownBlock& block : tail.blocks) {
            block.id = int(blocks.size());
            blocks.append(std::move(block));
        }
        m_tailStart += tail.tailStart;
        m_tailFirstBlock += tail.tailFirstBlock;
    } else {
        MarkdownBlockParser::Parse whole = MarkdownBlockParser::parseWithTail(markdown);
        blocks = std::move(whole.blocks);
        m_tailStart = whole.tailStart;
        m_tailFirstBlock = whole.tailFirstBlock;
    }
    m_markdown = markdown;
    const qsizetype kept = std::min(blocks.size(), m_blocks.size());
    for (qsizetype i = first; i < kept; ++i) {
        const MarkdownBlock& before = m_blocks[i];
        const MarkdownBlock& after = blocks[i];
        if (before.sameContent(after))
            continue;
        if (before.kind == after.kind) {
            updateView(m_views[i], after);
            continue;
        }
        QWidget* old = m_views[i];
        old->hide();
        old->deleteLater();
        m_views[i] = createView(after);
    }
    for (qsizetype i = kept; i < m_views.size(); ++i) {
        m_views[i]->hide();
        m_views[i]->deleteLater();
    }
    m_views.resize(kept);
    for (qsizetype i = kept; i < blocks.size(); ++i)
        m_views.append(createView(blocks[i]));
    m_blocks = std::move(blocks);
    if (layout == Layout::now) {
        layoutBlocks();
    } else {
        m_layoutPending = true;
        updateGeometry();
    }
}

void MarkdownText::layOut() {
    if (m_layoutPending)
        layoutBlocks();
}

void MarkdownText::setTextSelectable(bool selectable) {
    if (selectable == m_selectable)
        return;
    m_selectable = selectable;
    // Paragraphs, headings, quotes and list items; code is always selectable.
    for (QWidget* view : std::as_const(m_views)) {
        if (auto* text = qobject_cast<InlineMarkdown*>(view))
            text->setSelectable(selectable);
    }
}

QWidget* MarkdownText::createView(const MarkdownBlock& block) {
    QWidget* view = nullptr;
    switch (block.kind) {
    case MarkdownBlock::Kind::Paragraph:
    case MarkdownBlock::Kind::Heading: {
        auto* text = new InlineMarkdown(this);
        text->setSelectable(m_selectable);
        view = text;
        break;
    }
    case MarkdownBlock::Kind::Code:
        view = new CodeBlockView(m_style, this);
        break;
    case MarkdownBlock::Kind::Quote: {
        auto* row = new MarkdownQuoteRow(this);
        row->textView()->setSelectable(m_selectable);
        view = row;
        break;
    }
    case MarkdownBlock::Kind::ListItem: {
        auto* row = new MarkdownListItemRow(this);
        row->textView()->setSelectable(m_selectable);
        view = row;
        break;
    }
    case MarkdownBlock::Kind::Rule:
        view = new MarkdownRuleView(this);
        break;
    }
    // Sized before it is shown: showing a child that was never sized lays it out at a guessed width.
    if (width() > 0)
        view->setGeometry(0, 0, width(), 0);
    updateView(view, block);
    if (width() > 0)
        view->show();
    return view;
}

void MarkdownText::updateView(QWidget* view, const MarkdownBlock& block) {
    // Whatever a quote holds reads as quoted.
    const QColor& textColor = block.isQuoted() ? m_style.textSecondary : m_style.textPrimary;
    switch (block.kind) {
    case MarkdownBlock::Kind::Paragraph:
        static_cast<InlineMarkdown*>(view)->setInline(block.text, std::nullopt, textColor, m_style);
        break;
    case MarkdownBlock::Kind::Heading:
        static_cast<InlineMarkdown*>(view)->setInline(block.text, m_style.headingFont(block.level), textColor,
                                                      m_style);
        break;
    case MarkdownBlock::Kind::Code:
        static_cast<CodeBlockView*>(view)->setCode(block.code, block.language);
        break;
    case MarkdownBlock::Kind::Quote:
        static_cast<MarkdownQuoteRow*>(view)->setContent(block.text, m_style);
        break;
    case MarkdownBlock::Kind::ListItem:
        static_cast<MarkdownListItemRow*>(view)->setContent(block.marker, block.checked, block.text,
                                                            textColor, m_style);
        break;
    case MarkdownBlock::Kind::Rule:
        static_cast<MarkdownRuleView*>(view)->applyStyle(m_style);
        break;
    }
}

void MarkdownText::restyle() {
    MarkdownStyle style = MarkdownStyle::resolve(this);
    if (style == m_style)
        return;
    m_style = std::move(style);
    for (qsizetype i = 0; i < m_views.size(); ++i) {
        if (m_blocks[i].kind == MarkdownBlock::Kind::Code)
            static_cast<CodeBlockView*>(m_views[i])->applyStyle(m_style);
        else
            updateView(m_views[i], m_blocks[i]);
    }
    layoutBlocks();
}

int MarkdownText::blockWidth(qsizetype index, int width) const {
    return std::max(1, width - MarkdownIndent::offset(m_blocks[index].containers, m_style));
}

int MarkdownText::heightForWidth(int width) const {
    int height = 0;
    for (qsizetype i = 0; i < m_views.size(); ++i) {
        if (i > 0)
            height += kBlockSpacing;
        height += m_views[i]->heightForWidth(blockWidth(i, width));
    }
    return height;
}

int MarkdownText::naturalWidth(int maximum) const {
    int widest = 0;
    for (qsizetype i = 0; i < m_views.size(); ++i) {
        if (m_blocks[i].kind != MarkdownBlock::Kind::Paragraph || !m_blocks[i].containers.isEmpty())
            return maximum;
        widest = std::max(widest, static_cast<const StyledTextView*>(m_views[i])->naturalWidth(maximum));
    }
    return std::min(widest, maximum);
}

QSize MarkdownText::sizeHint() const {
    const int w = width() > 0 ? width() : 400;
    return {w, heightForWidth(w)};
}

QSize MarkdownText::minimumSizeHint() const {
    return {0, 0};
}

void MarkdownText::layoutBlocks() {
    m_layoutPending = false;
    const int w = width();
    int y = 0;
    if (w > 0) {
        for (qsizetype i = 0; i < m_views.size(); ++i) {
            if (i > 0)
                y += kBlockSpacing;
            QWidget* view = m_views[i];
            const int x = MarkdownIndent::offset(m_blocks[i].containers, m_style);
            const int bw = blockWidth(i, w);
            const int h = view->heightForWidth(bw);
            view->setGeometry(x, y, bw, h);
            if (view->isHidden())
                view->show(); // made before this view had a width
            y += h;
        }
    }
    if (y != m_contentHeight || w <= 0) {
        m_contentHeight = y;
        updateGeometry();
    }
    // Only the bars that moved are drawn again: a streamed piece repaints no block it did not touch.
    QList<QRect> bars = quoteBars();
    if (bars != m_bars) {
        QRegion changed;
        for (const QRect& bar : std::as_const(m_bars))
            changed += bar;
        for (const QRect& bar : std::as_const(bars))
            changed += bar;
        m_bars = std::move(bars);
        update(changed);
    }
}

QList<QRect> MarkdownText::quoteBars() const {
    // A quote's bar runs from the top of the first block it holds to the bottom of the last.
    QList<QRect> bars;
    QHash<int, qsizetype> bySerial;
    for (qsizetype i = 0; i < m_views.size(); ++i) {
        const QList<MarkdownBlock::Container>& containers = m_blocks[i].containers;
        const QRect geometry = m_views[i]->geometry();
        for (qsizetype k = 0; k < containers.size(); ++k) {
            if (containers[k].kind != MarkdownBlock::Container::Kind::Quote)
                continue;
            const auto found = bySerial.constFind(containers[k].serial);
            if (found == bySerial.constEnd()) {
                bySerial.insert(containers[k].serial, bars.size());
                const int x = MarkdownIndent::offset(containers, m_style, k);
                bars.append(QRect(x, geometry.top(), MarkdownIndent::kBarWidth, geometry.height()));
            } else {
                bars[*found].setBottom(geometry.bottom());
            }
        }
    }
    return bars;
}

void MarkdownText::paintEvent(QPaintEvent*) {
    const QList<QRect>& bars = m_bars;
    if (bars.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor color = m_style.accent;
    color.setAlphaF(0.5);
    painter.setBrush(color);
    for (const QRect& bar : bars)
        painter.drawRoundedRect(QRectF(bar), MarkdownIndent::kBarRadius, MarkdownIndent::kBarRadius);
}

void MarkdownText::resizeEvent(QResizeEvent*) {
    layoutBlocks();
}

// Moved into another window (which may be drawn in another appearance), or given a new palette.
void MarkdownText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}
