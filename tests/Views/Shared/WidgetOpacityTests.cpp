#include "Views/Shared/WidgetOpacity.h"
#include "Views/Shared/WidgetPixels.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPointer>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class WidgetOpacityTest : public WidgetPixels::Test {};

// A widget that fills itself with one colour.
class Swatch : public QWidget {
public:
    Swatch() { setFixedSize(20, 20); }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Qt::black); }
};

} // namespace

TEST_F(WidgetOpacityTest, AnOpacityBelowOneDrawsThroughOneEffectThatGoesOnceOpaque) {
    QWidget widget;
    setWidgetOpacity(&widget, 0.5);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget.graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.5);

    setWidgetOpacity(&widget, 0.25);
    EXPECT_EQ(widget.graphicsEffect(), effect) << "the same effect takes the new value";
    EXPECT_DOUBLE_EQ(effect->opacity(), 0.25);
    setWidgetOpacity(&widget, -1);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0) << "nothing below transparent";

    QPointer<QGraphicsEffect> gone(effect);
    for (double opaque : {1.0, 2.0}) {
        setWidgetOpacity(&widget, 0.5);
        setWidgetOpacity(&widget, opaque);
        EXPECT_EQ(widget.graphicsEffect(), nullptr) << opaque;
    }
    EXPECT_TRUE(gone.isNull()) << "the effect is deleted, not kept";

    // Another kind of effect is replaced by the opacity one.
    widget.setGraphicsEffect(new QGraphicsBlurEffect);
    setWidgetOpacity(&widget, 0.5);
    EXPECT_NE(qobject_cast<QGraphicsOpacityEffect*>(widget.graphicsEffect()), nullptr);
}

TEST_F(WidgetOpacityTest, TheWidgetIsBlendedWithWhatLiesUnderIt) {
    Host host;
    auto* swatch = host.hold(new Swatch);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    const QPoint middle = swatch->geometry().center();
    EXPECT_TRUE(near(pixel(&host, middle), Qt::black));
    setWidgetOpacity(swatch, 0.5);
    const QColor half = pixel(&host, middle);
    EXPECT_TRUE(near(half, blend(OrvikTheme::background.resolve(Appearance::light), Qt::black, 0.5), 4))
        << describe(half);
    setWidgetOpacity(swatch, 1);
    EXPECT_TRUE(near(pixel(&host, middle), Qt::black));
}
