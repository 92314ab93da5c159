#pragma once

// A Markdown string, such as a model's answer, as a vertical stack of blocks. Each new text is
// parsed whole; blocks whose content did not change keep their views untouched (same objects, same
// layout), a block that changed within its kind is updated in place (a code block keeps its copy
// confirmation), and only a block that changed kind gets a new view. While a reply streams, a piece
// normally touches the last block alone: a text that grew at its end is parsed again only from its
// last top-level block.

#include "Views/Markdown/MarkdownBlock.h"
#include "Views/Markdown/MarkdownStyle.h"

#include <QList>
#include <QRect>
#include <QWidget>

class MarkdownText : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownText(QWidget* parent = nullptr);
    explicit MarkdownText(const QString& markdown, QWidget* parent = nullptr);

    static constexpr int kBlockSpacing = 8;

    // `now` lays the blocks out at the current width at once; `byOwner` leaves that to the owner,
    // which gives the text its new geometry (or calls layOut()) next, so a new text is laid out once.
    enum class Layout { now, byOwner };
    void setMarkdown(const QString& markdown, Layout layout = Layout::now);
    // Lays out what a `byOwner` text left pending.
    void layOut();
    const QString& markdown() const { return m_markdown; }

    // Lets the user select within each block's text; off by default (the views that show a
    // message turn it on).
    void setTextSelectable(bool selectable);

    const QList<MarkdownBlock>& blocks() const { return m_blocks; }
    QWidget* blockView(qsizetype index) const { return m_views.value(index); }
    const MarkdownStyle& style() const { return m_style; }

    // The bar beside each quote, in this widget's coordinates, in the order the quotes open.
    QList<QRect> quoteBars() const;

    // Re-reads the theme and the chat font size and lays every block out again (no parse).
    void restyle();

    // How wide the text is when laid out for `maximum`: its widest line when it is made of
    // paragraphs only, else `maximum` (code, lists and rules take the whole width).
    int naturalWidth(int maximum) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* createView(const MarkdownBlock& block);
    void updateView(QWidget* view, const MarkdownBlock& block);
    void layoutBlocks();
    // A block's width once its containers' indentation is taken off.
    int blockWidth(qsizetype index, int width) const;

    QString m_markdown;
    QList<MarkdownBlock> m_blocks;
    QList<QWidget*> m_views;
    MarkdownStyle m_style;
    bool m_selectable = false;
    bool m_layoutPending = false;
    int m_contentHeight = 0;
    // Where the text's last top-level block starts, and its first block.
    qsizetype m_tailStart = 0;
    qsizetype m_tailFirstBlock = 0;
    QList<QRect> m_bars;
};
