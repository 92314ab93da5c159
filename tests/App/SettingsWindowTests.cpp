#include "App/Shell/AppCommands.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/OrvikApplication.h"
#include "App/Shell/SettingsWindow.h"
#include "Services/AppDirectory.h"
#include "ViewModels/ShortcutList.h"
#include "Views/Settings/ModelsStorageSettings.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Settings/ShortcutsSettings.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/PlainLabel.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace {

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        orvik = std::make_unique<OrvikApplication>(env);
    }
    void TearDown() override {
        orvik.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    static QList<SettingsWindow*> settingsWindows() {
        QList<SettingsWindow*> found;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* s = qobject_cast<SettingsWindow*>(w); s && s->isVisible())
                found << s;
        return found;
    }

    std::unique_ptr<OrvikApplication> orvik;
};

} // namespace

TEST_F(SettingsWindowTest, CtrlCommaAndTheGearOpenOneWindowAndAClosedOneComesBackFresh) {
    orvik->showMainWindow();
    MainWindow* main = orvik->mainWindow();
    QApplication::setActiveWindow(main);
    ASSERT_TRUE(QTest::qWaitForWindowActive(main));

    QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_EQ(settingsWindows().size(), 1);
    QPointer<SettingsWindow> first = settingsWindows().first();
    EXPECT_EQ(first->view()->size(), QSize(SettingsView::width, SettingsView::height));

    // The sidebar's gear raises the same window.
    auto* gear = ViewTestKit::find<QToolButton>(main, QStringLiteral("SettingsButton"));
    ASSERT_NE(gear, nullptr);
    ViewTestKit::click(gear);
    EXPECT_EQ(settingsWindows(), QList<SettingsWindow*>{first.data()});

    // The token shown, then the window closed: the next opening starts masked.
    first->view()->modelsStorage()->setTokenVisible(true);
    first->close();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return first.isNull(); }));
    orvik->commands()->settings()->trigger();
    ASSERT_EQ(settingsWindows().size(), 1);
    EXPECT_FALSE(settingsWindows().first()->view()->modelsStorage()->tokenVisible());
}

TEST_F(SettingsWindowTest, SixTabsInOrderTheTitleFollowingAndEightShortcutRows) {
    SettingsWindow window(orvik->app(), orvik->commands());
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    SettingsView* view = window.view();
    const QStringList titles{QStringLiteral("General"),   QStringLiteral("Models & Storage"),
                             QStringLiteral("Inference"), QStringLiteral("Appearance"),
                             QStringLiteral("Shortcuts"), QStringLiteral("Advanced")};
    EXPECT_EQ(window.windowTitle(), QStringLiteral("General"));
    for (int i = 0; i < titles.size(); ++i) {
        QAbstractButton* tab = view->tabButton(SettingsView::Tab(i));
        EXPECT_EQ(tab->text(), titles[i]);
        ViewTestKit::click(tab);
        EXPECT_EQ(view->currentTab(), SettingsView::Tab(i));
        EXPECT_EQ(window.windowTitle(), titles[i]);
    }
    QTest::keyClick(&window, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(view->currentTab(), SettingsView::Tab::general) << "Ctrl+Tab wraps to the first tab";

    QStringList rows;
    for (FormRow* row : view->shortcuts()->findChildren<FormRow*>(QStringLiteral("ShortcutRow")))
        rows << row->title()->text() + QStringLiteral(" = ") + qobject_cast<QLabel*>(row->control())->text();
    QStringList expected;
    for (const ShortcutList::Row& r : ShortcutList::rows())
        expected << r.action + QStringLiteral(" = ") + r.keys;
    EXPECT_EQ(rows.size(), 8);
    EXPECT_EQ(rows, expected);
}
