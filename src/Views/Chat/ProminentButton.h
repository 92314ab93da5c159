#pragma once

#include "Views/Shared/PressableButton.h"

// A button whose label is white on a rounded accent fill: the starter card's Download and the
// switcher's Open Library. Optionally stretched to the width it is given.
class ProminentButton : public PressableButton {
    Q_OBJECT

public:
    ProminentButton(const QString& text, const QFont& font, double horizontalPadding, double verticalPadding,
                    double cornerRadius, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintBackground(QPainter& painter, const QRectF& rect) override;

private:
    double m_horizontalPadding;
    double m_verticalPadding;
    double m_cornerRadius;
};
