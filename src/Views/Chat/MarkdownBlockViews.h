/*
 * Declares widgets whose height follows from the width they are given, so a parent can stack them
 * by asking heightForWidth(). The two text rows each wrap one inline text view and paint only the
 * decoration beside it; the rule has a fixed height and only a colour to set.
 */
#pragma once

// The rows MarkdownText draws itself: a quote (a bar beside its text), a list item (its marker
// beside its text) and a rule.

#include "Views/Chat/InlineMarkdown.h"
#include "Views/Chat/MarkdownStyle.h"

#include <QWidget>

class MarkdownQuoteRow : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownQuoteRow(QWidget* parent = nullptr);
    void setContent(const InlineText& text, const MarkdownStyle& style);
    InlineMarkdown* textView() const { return m_text; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeText();

    // Created with this row as its Qt parent, which deletes it; callers of textView() must not
    // delete it or keep it beyond the row.
    InlineMarkdown* m_text;
    QColor m_barColor;
};

class MarkdownListItemRow : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownListItemRow(QWidget* parent = nullptr);
    void setContent(const QString& marker, const InlineText& text, const MarkdownStyle& style);
    InlineMarkdown* textView() const { return m_text; }
    const QString& marker() const { return m_marker; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int textOffset() const;
    void placeText();

    InlineMarkdown* m_text;
    QString m_marker;
    QFont m_markerFont;
    QColor m_markerColor;
    // Marker advance in whole pixels, measured in setContent(). textOffset() builds on it, so it
    // must be set before the text is placed.
    int m_markerWidth = 0;
};

class MarkdownRuleView : public QWidget {
    Q_OBJECT
public:
    explicit MarkdownRuleView(QWidget* parent = nullptr);
    void applyStyle(const MarkdownStyle& style);

    bool hasHeightForWidth() const override { return true; }
    // The painted parts add up to 4 + 0.5 + 4 = 8.5, rounded up to a whole 9 at every width.
    int heightForWidth(int) const override { return kHeight; }
    QSize sizeHint() const override { return {0, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // A 0.5 line with 4 above and below.
    static constexpr int kHeight = 9;
    QColor m_color;
};
