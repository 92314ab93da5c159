#include "Views/Shared/SearchField.h"
#include "Views/Shared/Spinner.h"
#include "Views/Shared/WidgetPixels.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace WidgetPixels;

namespace {

class SearchFieldTest : public WidgetPixels::Test {};

} // namespace

TEST_F(SearchFieldTest, TypingGoesIntoTheFrameLessFieldAfterTheGlass) {
    Host host;
    auto* search = host.hold(new SearchField(QStringLiteral("Search"), SearchField::Fill::surface));
    search->setFixedWidth(240);
    QSignalSpy changed(search->field(), &QLineEdit::textChanged);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    EXPECT_EQ(search->field()->placeholderText(), QStringLiteral("Search"));
    EXPECT_FALSE(search->field()->hasFrame());
    EXPECT_GT(search->field()->x(), 19) << "the text starts after the magnifying glass";

    ViewTestKit::type(search->field(), QStringLiteral("qwen"));
    EXPECT_EQ(search->field()->text(), QStringLiteral("qwen"));
    EXPECT_EQ(changed.count(), 4);

    // The glass is drawn in the tertiary text colour left of the field.
    const QColor glyph = OrvikTheme::textTertiary.resolve(Appearance::light);
    bool found = false;
    for (int x = 8; x < 19 && !found; ++x)
        for (int y = 0; y < search->height() && !found; ++y)
            found = near(pixel(search, {x, y}), glyph, 30);
    EXPECT_TRUE(found);
}

TEST_F(SearchFieldTest, ATrailingWidgetSitsInsideTheBoxAfterTheText) {
    Host host;
    auto* search = host.hold(new SearchField(QStringLiteral("Search"), SearchField::Fill::surface));
    search->setFixedWidth(240);
    auto* spinner = new Spinner(Spinner::Size::small);
    search->addTrailing(spinner);
    ASSERT_TRUE(ViewTestKit::showAndWait(&host));
    EXPECT_EQ(spinner->parentWidget(), search);
    EXPECT_GE(spinner->x(), search->field()->geometry().right());
    EXPECT_LE(spinner->geometry().right(), search->width() - 1);
    EXPECT_TRUE(search->rect().contains(spinner->geometry()));
}

TEST_F(SearchFieldTest, TheTwoFills) {
    struct Case {
        SearchField::Fill fill;
        QColor expected;
    };
    const Appearance appearance = Appearance::dark;
    const Case cases[] = {
        {SearchField::Fill::surface, OrvikTheme::surface.resolve(appearance)},
        {SearchField::Fill::tinted, blend(OrvikTheme::background.resolve(appearance),
                                          OrvikTheme::surfaceSecondary.resolve(appearance), 0.6)},
    };
    for (const Case& c : cases) {
        Host host(appearance);
        auto* search = host.hold(new SearchField(QStringLiteral("Filter"), c.fill));
        search->setFixedWidth(200);
        ASSERT_TRUE(ViewTestKit::showAndWait(&host));
        // Right of the field's text, inside the box.
        const QColor ground = pixel(search, {search->width() - 4, search->height() / 2});
        EXPECT_TRUE(near(ground, c.expected, 4)) << describe(ground);
        const QColor edge = pixel(search, {search->width() / 2, 0});
        EXPECT_FALSE(near(edge, c.expected, 2)) << "a hairline around it";
    }
}
