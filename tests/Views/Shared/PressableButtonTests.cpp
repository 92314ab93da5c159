#include "Views/Shared/PressableButton.h"
#include "Views/Shared/WidgetPixels.h"

#include <QImage>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class PressableButtonTest : public WidgetPixels::Test {};

} // namespace

TEST_F(PressableButtonTest, PressableButtonShrinksWhilePressedAndNotWhenDisabled) {
    Host host;
    auto* button = host.hold(new PressableButton);
    button->setSymbol(QStringLiteral("paperclip"), 14);
    button->setText(QStringLiteral("Attach"));
    QSignalSpy clicked(button, &QAbstractButton::clicked);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    const QImage resting = button->grab().toImage();

    ViewTestKit::press(button);
    EXPECT_EQ(button->pressScale(), PressableButton::pressedScale);
    EXPECT_NE(button->grab().toImage(), resting);
    ViewTestKit::release(button);
    EXPECT_EQ(button->pressScale(), 1.0);
    EXPECT_EQ(button->grab().toImage(), resting);
    EXPECT_EQ(clicked.count(), 1);

    // Hovering changes nothing on a plain pressable button.
    ViewTestKit::hover(button);
    EXPECT_EQ(button->grab().toImage(), resting);
    ViewTestKit::unhover(button);

    button->setEnabled(false);
    ViewTestKit::press(button);
    EXPECT_EQ(button->pressScale(), 1.0);
    ViewTestKit::release(button);
    EXPECT_EQ(clicked.count(), 1);
    // Dimmed: the label is drawn lighter than when enabled.
    const QImage disabled = button->grab().toImage();
    auto darkest = [](const QImage& image) {
        int value = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                value = std::min(value, image.pixelColor(x, y).value());
        return value;
    };
    EXPECT_GT(darkest(disabled), darkest(resting) + 30);
}
