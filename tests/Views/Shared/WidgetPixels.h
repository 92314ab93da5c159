#pragma once

// What the kit's widget tests share: a window in one appearance to hold the widget under test,
// and colour comparisons with a tolerance for anti-aliasing.

#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "support/ViewTestKit.h"

#include <QColor>
#include <QHBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>

namespace WidgetPixels {

using ViewTestKit::pixel;

inline QColor blend(QColor under, QColor over, double alpha) {
    return QColor::fromRgbF(float(under.redF() * (1 - alpha) + over.redF() * alpha),
                            float(under.greenF() * (1 - alpha) + over.greenF() * alpha),
                            float(under.blueF() * (1 - alpha) + over.blueF() * alpha));
}

inline bool near(QColor a, QColor b, int tolerance = 3) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

inline std::string describe(QColor c) {
    return c.name(QColor::HexArgb).toStdString();
}

// A window in one appearance holding the widget under test.
class Host : public QWidget {
public:
    explicit Host(Appearance appearance = Appearance::light) {
        WindowAppearance::forceAppearance(this, appearance);
        setAutoFillBackground(true);
        new QHBoxLayout(this);
        layout()->setContentsMargins(10, 10, 10, 10);
    }
    template <typename W> W* hold(W* widget) {
        layout()->addWidget(widget);
        return widget;
    }
};

// Puts the theme back after each test.
class Test : public ::testing::Test {
protected:
    void TearDown() override { ThemeStore::restoreDefaultsForTesting(); }
};

} // namespace WidgetPixels
