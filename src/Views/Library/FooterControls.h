#pragma once

// The small controls of the library's cards: buttons in the bordered, bordered-prominent and
// plain styles at the small control size, and the download bar.

#include "Views/Shared/PressableButton.h"

#include <QWidget>

class QTimer;

class FooterButton : public PressableButton {
    Q_OBJECT

public:
    enum class Style { bordered, prominent, plain };

    FooterButton(Style style, const QString& title, QWidget* parent = nullptr);

    Style style() const { return m_style; }
    QSize sizeHint() const override;

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;

private:
    Style m_style;
};

// A linear bar of a fraction out of 1 in the accent colour; a change glides over 0.3 s.
class FooterProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double shown READ shown WRITE setShown)

public:
    explicit FooterProgressBar(QWidget* parent = nullptr);

    // The fraction asked for, and the one drawn while the bar glides towards it.
    double value() const { return m_value; }
    void setValue(double fraction);
    double shown() const { return m_shown; }

    QSize sizeHint() const override { return {120, 6}; }
    QSize minimumSizeHint() const override { return {20, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setShown(double fraction);

    double m_value = 0;
    double m_shown = 0;
};

// A small indeterminate ring for work under way.
class DiscoverSpinner : public QWidget {
    Q_OBJECT

public:
    explicit DiscoverSpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {12, 12}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_timer = nullptr;
    int m_angle = 90;
};

// A 0.5 px line in the border colour across the full width.
class DiscoverHairline : public QWidget {
    Q_OBJECT

public:
    explicit DiscoverHairline(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
