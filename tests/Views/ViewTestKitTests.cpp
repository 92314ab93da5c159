#include "DesignSystem/FontResolution.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

TEST(ViewTestKit, FindsTypesClicksAndWaits) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("field"));
    auto* button = new QPushButton(QStringLiteral("Go"));
    button->setObjectName(QStringLiteral("go"));
    layout->addWidget(field);
    layout->addWidget(button);
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));

    EXPECT_EQ(ViewTestKit::find<QLineEdit>(&window, QStringLiteral("field")), field);
    EXPECT_EQ(ViewTestKit::find<QLineEdit>(&window, QStringLiteral("go")), nullptr); // wrong type
    EXPECT_EQ(ViewTestKit::find(&window, QStringLiteral("missing")), nullptr);

    ViewTestKit::type(field, QStringLiteral("hello"));
    EXPECT_EQ(field->text(), QStringLiteral("hello"));

    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    ViewTestKit::click(button);
    EXPECT_EQ(clicks, 1);

    bool fired = false;
    QTimer::singleShot(30, [&] { fired = true; });
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return fired; }, 2000));

    // The bound holds: a condition that never comes true is checked again until it, then given up.
    int checks = 0;
    EXPECT_FALSE(ViewTestKit::waitFor(
        [&] {
            ++checks;
            return false;
        },
        100));
    EXPECT_GE(checks, 2);
}

TEST(ViewTestKit, TheTestApplicationIsSetUpAsTheViewsExpect) {
    // The family the application would choose here, not one pinned for the tests.
    EXPECT_EQ(QApplication::font().family(), FontResolution::resolveTextFamily());
    EXPECT_EQ(QApplication::font().pixelSize(), 14);
    auto* style = qobject_cast<QProxyStyle*>(QApplication::style());
    ASSERT_NE(style, nullptr) << "the application's own style";
    EXPECT_EQ(style->baseStyle()->name(), QStringLiteral("fusion"));
}
