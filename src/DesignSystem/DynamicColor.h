#pragma once

#include <QColor>
#include <QRgb>
#include <functional>

class QWidget;

// The two appearances a colour can be drawn in.
enum class Appearance { light, dark };

// A colour that carries its light and its dark value (24-bit sRGB, opaque) and is resolved
// each time it is drawn, so a value obtained once stays right across an appearance change.
struct DynamicColor {
    QRgb light = 0;
    QRgb dark = 0;

    QColor resolve(Appearance appearance) const {
        return QColor::fromRgb(appearance == Appearance::dark ? dark : light);
    }
    // In the appearance of the widget's window.
    QColor resolve(const QWidget* widget) const;

    friend constexpr bool operator==(const DynamicColor&, const DynamicColor&) = default;
};

// Where a widget takes a colour from when it paints: a token, or the accent read anew each time.
using ColorSource = std::function<DynamicColor()>;
