#include "App/Shell/AppCommands.h"
#include "App/Shell/CompareWindow.h"
#include "App/Shell/OrvikApplication.h"
#include "Hub/ModelStore.h"
#include "Services/AppDirectory.h"
#include "Views/Compare/CompareColumnHeader.h"
#include "Views/Compare/CompareView.h"
#include "Views/Shared/Picker.h"
#include "support/FakeCompareEngine.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPointer>
#include <gtest/gtest.h>

using TestSupport::FakeCompareEngines;
using State = CompareController::ColumnState;

namespace {

class CompareWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        orvik = std::make_unique<OrvikApplication>(env);
        TestSupport::makeModelFolder(orvik->app()->store()->modelsRoot(), QStringLiteral("test/a"));
        orvik->app()->store()->rescan();
        fakes.completeLoadsAtOnce = true;
    }
    void TearDown() override {
        orvik.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // Windows as the application makes them, on fake engines, counted.
    void useFakeEngines() {
        orvik->setCompareWindowFactory([this](AppModel* app) {
            auto* window = new CompareWindow(app, {fakes.factory(), [] {
                                                       return quint64(64) << 30;
                                                   }});
            made.append(window);
            return window;
        });
    }

    std::unique_ptr<OrvikApplication> orvik;
    FakeCompareEngines fakes;
    QList<QPointer<CompareWindow>> made;
};

TEST_F(CompareWindowTest, TheCommandOpensTheWindowAsTheDesignSizesIt) {
    orvik->commands()->compareModels()->trigger();
    auto windows = QApplication::topLevelWidgets();
    CompareWindow* window = nullptr;
    for (QWidget* w : windows)
        window = window ? window : qobject_cast<CompareWindow*>(w);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Compare Models"));
    EXPECT_EQ(window->size(), QSize(1100, 700));
    EXPECT_EQ(window->view()->minimumSize(), QSize(900, 560));
    EXPECT_EQ(window->view()->header(0)->height(), 52);
}

TEST_F(CompareWindowTest, OneWindowAtMostAndANewOneAfterClosing) {
    useFakeEngines();
    QAction* command = orvik->commands()->compareModels();
    command->trigger();
    command->trigger();
    ASSERT_EQ(made.size(), 1) << "asking again raises the open window";
    CompareWindow* first = made[0];
    EXPECT_TRUE(first->isVisible());

    // A model in the window, then the window closed: it hides at once and unloads on its way out.
    first->view()->header(0)->picker()->menu()->setCurrentIndex(1);
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return first->view()->controller()->state(0) == State::ready; }));
    first->close();
    EXPECT_FALSE(first->isVisible());

    command->trigger();
    ASSERT_EQ(made.size(), 2) << "a closed window is not brought back";
    CompareWindow* second = made[1];
    EXPECT_NE(second, first);
    EXPECT_EQ(second->view()->controller()->selection(0), std::nullopt) << "a new controller";
    EXPECT_EQ(second->view()->header(0)->picker()->current(), 0);

    ASSERT_TRUE(ViewTestKit::waitFor([&] { return made[0].isNull(); })) << "the closed window goes";
    EXPECT_EQ(fakes.log->filter(QStringLiteral("unload")).size(), 1);
    EXPECT_EQ(fakes.alive(), 0);

    command->trigger();
    EXPECT_EQ(made.size(), 2);
}

} // namespace
