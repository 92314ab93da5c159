#pragma once

// A Markdown string, such as a model's answer, as a vertical stack of blocks. Each new text is
// parsed whole; blocks whose content did not change keep their views untouched (same objects, same
// layout), a block that changed within its kind is updated in place (a code block keeps its copy
// confirmation), and only a block that changed kind gets a new view. While a reply streams, a piece
// normally touches the last block alone.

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

    void setMarkdown(const QString& markdown);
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
    int m_contentHeight = 0;
    QList<QRect> m_bars;
};
