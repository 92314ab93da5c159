#pragma once

#include "Views/Shared/PressableButton.h"

// The library's buttons in the platform's small sizes: bordered (a secondary-surface fill with a
// hairline), prominent (filled with the accent, white label) and plain (the label alone).
class LibraryButton : public PressableButton {
    Q_OBJECT

public:
    enum class Style { bordered, prominent, plain };

    LibraryButton(Style style, const QString& text, QWidget* parent = nullptr);

    Style style() const { return m_style; }
    void setStyle(Style style);

    QSize sizeHint() const override;

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;

private:
    Style m_style;
};
