/*
 * Drives the quick chat panel's controller through a fake global hot key, so that key presses and
 * refused registrations can be staged. The controller gets the fake at construction and the app at
 * setup(), which is also where registration is attempted. After that, a press or a direct toggle()
 * shows and hides one panel. A press takes effect later through the event loop, so those tests
 * wait for visibility, while toggle() works at once.
 */
#include "ViewModels/QuickChatRules.h"
#include "Views/QuickChat/QuickChatPanel.h"
#include "Views/QuickChat/QuickChatPanelController.h"
#include "Views/QuickChat/QuickChatView.h"
#include "Views/ViewsFixture.h"
#include "support/FakeGlobalHotKey.h"
#include "support/ViewTestKit.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

class QuickChatPanelControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = ViewsFixture::makeApp();
        auto fake = std::make_unique<FakeGlobalHotKey>();
        // Ownership moves into the controller on the next line; this raw pointer stays usable as
        // long as the controller lives.
        hotKey = fake.get();
        controller = std::make_unique<QuickChatPanelController>(std::move(fake));
    }

    // Declared before the controller and so destroyed after it, since setup() hands the controller
    // a plain pointer to the app.
    std::unique_ptr<AppModel> app;
    FakeGlobalHotKey* hotKey = nullptr;
    std::unique_ptr<QuickChatPanelController> controller;
};

} // namespace

TEST_F(QuickChatPanelControllerTest, NothingShowsBeforeTheFirstSetup) {
    controller->toggle();
    EXPECT_EQ(controller->panel(), nullptr);
    EXPECT_EQ(hotKey->registrationAttempts(), 0);
}

TEST_F(QuickChatPanelControllerTest, ARefusedRegistrationIsTriedAgainAtTheNextSetupAndThenNeverAgain) {
    hotKey->setRefusing(true);
    controller->setup(app.get());
    EXPECT_FALSE(hotKey->isRegistered());
    hotKey->press();
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->panel(), nullptr) << "silent while unregistered";

    hotKey->setRefusing(false);
    controller->setup(app.get());
    controller->setup(app.get());
    controller->setup(app.get());
    // Four setups make two attempts: the first is refused, the second succeeds, and the last two
    // find the key already registered.
    EXPECT_EQ(hotKey->registrationAttempts(), 2);
    EXPECT_EQ(hotKey->registrations(), 1);

    QSignalSpy toggles(controller.get(), &QuickChatPanelController::panelVisibilityChanged);
    hotKey->press();
    EXPECT_FALSE(controller->isPanelVisible()) << "the press is handled after the handler returns";
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return controller->isPanelVisible(); }));
    // Lets a second, late toggle arrive before the count is taken.
    QCoreApplication::processEvents();
    EXPECT_EQ(toggles.count(), 1) << "one press, one toggle";
    hotKey->press();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !controller->isPanelVisible(); }));
}

TEST_F(QuickChatPanelControllerTest, HidingKeepsTheQuestionAndEachShowPlacesThePanelAnew) {
    controller->setup(app.get());
    controller->toggle();
    ASSERT_TRUE(controller->isPanelVisible());
    QuickChatPanel* panel = controller->panel();
    const QPoint placed = panel->pos();
    EXPECT_EQ(placed, QuickChatRules::panelOrigin(QGuiApplication::primaryScreen()->availableGeometry(),
                                                  panel->size()));
    panel->view()->field()->setEnabled(true);
    panel->view()->field()->setText(QStringLiteral("kept"));
    // The offset makes sure that the last check cannot pass just because the panel never moved.
    panel->move(placed + QPoint(200, 150)); // dragged away

    controller->toggle();
    EXPECT_FALSE(panel->isVisible());
    controller->toggle();
    EXPECT_EQ(controller->panel(), panel) << "built once";
    EXPECT_EQ(panel->view()->field()->text(), QStringLiteral("kept"));
    EXPECT_EQ(panel->pos(), placed);
}
