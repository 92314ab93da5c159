#pragma once

// The application's widget style: Fusion, with thin scroll bars without arrows (a rounded thumb on
// a clear track), combo boxes drawn from the theme (a surface with a hairline, a chevron; sized for
// their longest entry, and a text cut by a narrower box ends in "…"), and
// message boxes with room around their text, wide enough for their titles, their destructive
// button in the danger colour.

#include <QProxyStyle>

class OrvikStyle : public QProxyStyle {
    Q_OBJECT

public:
    OrvikStyle();

    static constexpr int scrollBarExtent = 8;
    static constexpr int messageBoxMinimumWidth = 420;

    using QProxyStyle::polish;
    void polish(QWidget* widget) override;

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                           const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
};
