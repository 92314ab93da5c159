#pragma once

// The rows MarkdownText draws itself: a quote's text, a list item (its marker or task box beside
// its text) and a rule, and the indentation rule nested blocks follow. A quote's bar is drawn by
// MarkdownText, beside every block the quote holds.

#include "Views/Markdown/InlineMarkdown.h"
#include "Views/Markdown/MarkdownBlock.h"
#include "Views/Markdown/MarkdownStyle.h"

#include <QWidget>

namespace MarkdownIndent {

inline constexpr int kSpacing = 8;
inline constexpr int kBarWidth = 3;
inline constexpr double kBarRadius = 2;

// The side of a task item's box.
int taskBoxSide(const MarkdownStyle& style);
// How far a container moves what it holds: a quote by its bar and 8, an item by its marker's (or
// box's) width and 8, so a nested block starts where its item's text starts.
int width(const MarkdownBlock::Container& container, const MarkdownStyle& style);
// The leading offset of the first `count` containers of a block (all of them for -1).
int offset(const QList<MarkdownBlock::Container>& containers, const MarkdownStyle& style,
           qsizetype count = -1);

} // namespace MarkdownIndent

// A quote's paragraphs, in the secondary text colour; the bar beside it is MarkdownText's.
class MarkdownQuoteRow : public InlineMarkdown {
    Q_OBJECT
public:
    explicit MarkdownQuoteRow(QWidget* parent = nullptr);
    void setContent(const InlineText& text, const MarkdownStyle& style);
    InlineMarkdown* textView() { return this; }
};

class MarkdownListItemRow : public InlineMarkdown {
    Q_OBJECT
public:
    explicit MarkdownListItemRow(QWidget* parent = nullptr);
    // checked: a task item's box, ticked or not, in place of the marker.
    void setContent(const QString& marker, std::optional<bool> checked, const InlineText& text,
                    const QColor& textColor, const MarkdownStyle& style);
    InlineMarkdown* textView() { return this; }
    const QString& marker() const { return m_marker; }
    std::optional<bool> checked() const { return m_checked; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_marker;
    std::optional<bool> m_checked;
    QFont m_markerFont;
    QColor m_markerColor;
    QColor m_accent;
    int m_boxSide = 0;
};

class MarkdownRuleView : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownRuleView(QWidget* parent = nullptr);
    void applyStyle(const MarkdownStyle& style);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int) const override { return kHeight; }
    QSize sizeHint() const override { return {0, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // A 0.5 line with 4 above and below.
    static constexpr int kHeight = 9;
    QColor m_color;
};
