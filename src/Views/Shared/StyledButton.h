#pragma once

#include "Views/Shared/PressableButton.h"

#include <QColor>
#include <QFont>
#include <optional>

// The application's push buttons in the platform's four styles: prominent (white on the accent),
// destructive (white on the danger colour), bordered (a secondary-surface fill with a hairline)
// and plain (the label alone), at a control size given by its metrics. A coloured fill is
// deepened where white on it would read below 4.5:1 (a pale accent in the dark appearance).
class StyledButton : public PressableButton {
    Q_OBJECT

public:
    enum class Style { prominent, destructive, bordered, plain };

    struct Metrics {
        QFont font;
        double paddingX = 10;
        double paddingY = 0;
        int minimumHeight = 0;
        double radius = 6;
        // A plain button is its label with this much room on each side, at least this tall.
        double plainPaddingX = 2;
        int plainMinimum = 20;
    };
    // Rows and popovers: the body font, 24 px high.
    static Metrics regular();
    // Among other small controls (the cards' footers): 12 px text, 22 px high.
    static Metrics small();

    StyledButton(Style style, const QString& text, const Metrics& metrics, QWidget* parent = nullptr);
    StyledButton(Style style, const QString& text, QWidget* parent = nullptr)
        : StyledButton(style, text, regular(), parent) {}

    Style style() const { return m_style; }
    void setStyle(Style style);
    const Metrics& metrics() const { return m_metrics; }

    QSize sizeHint() const override;

    // The fill behind the label at rest (none for plain) and the label's colour, in an appearance
    // with the current accent.
    static std::optional<QColor> fillColor(Style style, Appearance appearance);
    static QColor labelColor(Style style, Appearance appearance);

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;

private:
    Style m_style;
    Metrics m_metrics;
};
