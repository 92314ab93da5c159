#pragma once

// A code block (or a table shown as text): a header with the language and a copy button over the
// highlighted code, which scrolls sideways and never wraps.

#include "Views/Markdown/MarkdownStyle.h"

#include <QAbstractButton>
#include <QWidget>
#include <chrono>
#include <optional>

class QLabel;
class QScrollArea;
class StyledTextView;

// The copy button: a symbol and a caption, "Copy" or "Copied".
class CodeCopyButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CodeCopyButton(QWidget* parent = nullptr);
    void setCopied(bool copied);
    bool isCopied() const { return m_copied; }
    void applyStyle(const MarkdownStyle& style);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_copied = false;
    QFont m_font;
    QColor m_color;
    QColor m_copiedColor;
    mutable QSize m_sizeHint; // for m_font; every height of the block asks for it
};

class CodeBlockView : public QWidget {
    Q_OBJECT
public:
    explicit CodeBlockView(QWidget* parent = nullptr);
    CodeBlockView(const MarkdownStyle& style, QWidget* parent);

    // How long the button shows its confirmation after a copy.
    static constexpr std::chrono::milliseconds kCopiedDuration{1400};

    // The label shown for a language: the language when present and not empty, else "code".
    static QString label(const std::optional<QString>& language);

    void setCode(const QString& code, const std::optional<QString>& language);
    void applyStyle(const MarkdownStyle& style);

    const QString& code() const { return m_code; }
    const std::optional<QString>& language() const { return m_language; }
    bool isCopied() const { return m_copied; }
    QString labelText() const;
    CodeCopyButton* copyButton() const { return m_button; }
    QLabel* languageLabel() const { return m_label; }
    StyledTextView* codeText() const { return m_text; }

    // Puts the code on the clipboard and shows "Copied" for kCopiedDuration.
    void copy();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setCopied(bool copied);
    int headerHeight() const;
    void layoutChildren();

    QString m_code;
    std::optional<QString> m_language;
    bool m_copied = false;
    MarkdownStyle m_style;
    QLabel* m_label;
    CodeCopyButton* m_button;
    QScrollArea* m_scroll;
    StyledTextView* m_text;
};
