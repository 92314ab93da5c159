#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/WidgetPixels.h"

#include <QFontMetricsF>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class PlainLabelTest : public WidgetPixels::Test {};

} // namespace

TEST_F(PlainLabelTest, PlainLabelFollowsItsWindowsAppearance) {
    Host host(Appearance::light);
    auto* label = host.hold(new PlainLabel(QStringLiteral("Hello"), OrvikTheme::caption(),
                                           [] { return OrvikTheme::textSecondary; }));
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor::fromRgb(0x6B7472));
    WindowAppearance::forceAppearance(&host, Appearance::dark);
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor::fromRgb(0x9BA6A2));
    // The rest of the palette still comes from the window.
    EXPECT_EQ(label->palette().color(QPalette::Window), QColor::fromRgb(0x121614));
}

TEST_F(PlainLabelTest, MarkupInTextIsDrawnAsCharactersAndLoadsNothing) {
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("big.png"));
    QImage big(300, 200, QImage::Format_RGB32);
    big.fill(Qt::red);
    ASSERT_TRUE(big.save(picture));
    const QString markup = QStringLiteral("<img src=\"%1\"><b>bold</b>").arg(picture);

    Host host;
    auto* label = host.hold(new PlainLabel(markup));
    auto* badge = host.hold(new InfoBadge(markup));
    auto* button = host.hold(new PressableButton);
    button->setText(markup);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));

    const QFontMetricsF body(OrvikTheme::body());
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), markup);
    EXPECT_NEAR(label->sizeHint().width(), body.horizontalAdvance(markup), 2);
    EXPECT_LT(label->sizeHint().height(), 40); // the picture would make it 200 tall
    EXPECT_EQ(badge->sizeHint().width(),
              qCeil(QFontMetricsF(OrvikTheme::caption()).horizontalAdvance(markup) + 16));
    EXPECT_EQ(button->sizeHint().width(), qCeil(body.horizontalAdvance(markup)));

    // No red anywhere: the picture was not drawn.
    const QImage shot = host.grab().toImage();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            ASSERT_FALSE(near(shot.pixelColor(x, y), Qt::red, 40)) << x << "," << y;
}
