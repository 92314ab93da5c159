#pragma once

// Small painted pieces of the library window: the "Loaded" capsule, a one-line label that cuts long text, and
// the linear progress bar of a job.

#include "DesignSystem/DynamicColor.h"

#include <QFont>
#include <QString>
#include <QWidget>

// A capsule label in the accent colour on the subtle accent, caption font at medium weight.
class AccentCapsule : public QWidget {
public:
    explicit AccentCapsule(const QString& text, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

// Plain text on one line, cut with an ellipsis when it does not fit; never read as markup.
class ElidedLabel : public QWidget {
public:
    ElidedLabel(const QString& text, const QFont& font, ColorSource color, QWidget* parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString& text);
    // The text as it is drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QFont m_font;
    ColorSource m_color;
};
