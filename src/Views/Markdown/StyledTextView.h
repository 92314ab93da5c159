#pragma once

// Text with runs of formats, laid out with QTextLayout and painted by hand: wrapping or not, extra
// space between lines, mouse selection with copy, and links opened on a click through LinkPolicy.
// Nothing in the text is ever interpreted as markup.

#include <QList>
#include <QMargins>
#include <QTextLayout>
#include <QWidget>

class StyledTextView : public QWidget {
    Q_OBJECT
public:
    struct Link {
        qsizetype start = 0;
        qsizetype length = 0;
        QString href;
    };

    explicit StyledTextView(QWidget* parent = nullptr);

    // Line feeds in text break lines.
    void setContent(const QString& text, const QList<QTextLayout::FormatRange>& formats,
                    const QList<Link>& links = {});
    void setTextFont(const QFont& font);
    void setTextColor(const QColor& color);
    void setLineSpacing(qreal spacing);
    void setWrapping(bool wrap);
    void setSelectable(bool selectable);
    // Empty space around the text, inside the widget.
    void setInsets(const QMargins& insets);

    const QString& text() const { return m_text; }
    QString selectedText() const;
    const QList<QTextLayout::FormatRange>& formats() const { return m_formats; }
    QFont textFont() const { return m_font; }
    QColor textColor() const { return m_color; }
    qreal lineSpacing() const { return m_lineSpacing; }
    const QMargins& insets() const { return m_insets; }
    bool isSelectable() const { return m_selectable; }
    // How many times the text has been laid out, for checking that unchanged text is not.
    int layoutPasses() const { return m_layoutPasses; }
    // The link under a point, empty when there is none.
    QString linkAt(const QPoint& position) const;
    // The widest line's width, insets included, when laid out for a widget width.
    int naturalWidth(int width) const;

    bool hasHeightForWidth() const override { return m_wrap; }

public Q_SLOTS:
    // The editing commands the application's Copy and Select All reach the focused widget by.
    void copy() const;
    void selectAll();

public:
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The text, font or formats changed: shaped anew at the next layout. Otherwise a new width or
    // spacing only breaks the lines again.
    void invalidate(bool reshape = true);
    // Lays the text out for a widget width; cached until the content, font or width changes.
    void ensureLayout(int width) const;
    int textWidthFor(int width) const;
    // The height of the lines above the one holding `position` (and the one before it), as laid out
    // now; 0 when no current layout tells.
    int unchangedHeight(qsizetype position) const;
    int positionAt(const QPoint& point) const;
    int linkIndexAt(const QPoint& point) const;
    void updateCursorShape(const QPoint& point);

    QString m_text;
    QList<QTextLayout::FormatRange> m_formats;
    QList<Link> m_links;
    QFont m_font;
    QColor m_color;
    qreal m_lineSpacing = 0;
    bool m_wrap = true;
    bool m_selectable = false;
    QMargins m_insets;

    mutable QTextLayout m_layout;
    mutable bool m_shaped = false;
    mutable int m_layoutWidth = -1;
    mutable int m_brokenWidth = -1; // the width the lines were broken for
    mutable int m_layoutHeight = 0;
    mutable qreal m_naturalWidth = 0;
    // The widest line for one width, kept when the text is laid out for another: a view that
    // sizes itself to its text asks at the widest width, then lays out at the width found.
    mutable int m_measuredFor = -1;
    mutable int m_measured = 0;
    mutable int m_layoutPasses = 0;

    int m_anchor = -1;
    int m_cursor = -1;
    int m_pressedLink = -1;
    bool m_dragged = false;
};
