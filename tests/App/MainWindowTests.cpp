#include "App/Shell/AppCommands.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/MenuBarExtra.h"
#include "App/Shell/OrvikApplication.h"
#include "App/Shell/RootView.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Platform/SingleInstance.h"
#include "Services/AppDirectory.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Sidebar/LoadedModelChip.h"
#include "Views/Sidebar/SidebarView.h"
#include "support/AppProcess.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    OrvikApplication& application() {
        if (!orvik) {
            AppModel::Environment env;
            env.credentials = std::make_shared<InMemoryCredentialStore>();
            env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
            orvik = std::make_unique<OrvikApplication>(env);
        }
        return *orvik;
    }

    MainWindow& shownWindow() {
        application().showMainWindow();
        MainWindow* w = application().mainWindow();
        QApplication::setActiveWindow(w);
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        return *w;
    }

    // The actions of a menu bar's menu by title, as menu texts ("-" for a separator).
    static QStringList menuTexts(QMenuBar* bar, const QString& title) {
        for (QAction* top : bar->actions()) {
            if (top->text() == title && top->menu()) {
                QStringList texts;
                for (QAction* a : top->menu()->actions())
                    texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
                return texts;
            }
        }
        return {};
    }

    std::unique_ptr<OrvikApplication> orvik;
};

} // namespace

TEST_F(MainWindowTest, OpensAtTheDefaultSizeAndCannotShrinkBelowTheMinimum) {
    MainWindow& w = shownWindow();
    EXPECT_EQ(w.size(), QSize(1240, 800));
    w.resize(500, 300);
    QTest::qWait(0);
    ASSERT_NE(w.rootView(), nullptr);
    EXPECT_GE(w.rootView()->width(), 980);
    EXPECT_GE(w.rootView()->height(), 640);
}

// The offscreen platform has no tray: closing the main window asks to quit, and until the
// program does the window is only hidden and the model kept. (With a tray icon shown the
// application runs on: tests/Desktop.)
TEST_F(MainWindowTest, ClosingWithoutATrayIconAsksToQuitAndOnlyHidesTheWindow) {
    MainWindow& w = shownWindow();
    ASSERT_FALSE(application().menuBarExtra()->isShown());
    QSignalSpy quitting(&application(), &OrvikApplication::quitRequested);
    AppModel* model = application().app();
    const int before = int(model->conversations().size());
    EXPECT_TRUE(w.close());
    ASSERT_TRUE(quitting.wait(5000));
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed()) << "the application decides, not Qt";
    EXPECT_EQ(application().app(), model);
    model->newConversation();
    EXPECT_EQ(int(model->conversations().size()), before + 1);

    application().showMainWindow();
    EXPECT_EQ(application().mainWindow(), &w) << "the same window comes back";
    EXPECT_TRUE(w.isVisible());
}

TEST_F(MainWindowTest, MenusHoldEveryCommandWithSettingsUnderEditAndQuitUnderFile) {
    MainWindow& w = shownWindow();
    EXPECT_EQ(
        menuTexts(w.menuBar(), QStringLiteral("File")),
        (QStringList{"New Chat", "-", "Export Conversation\u2026", "-", "Close Window", "Quit Orvik Local"}));
    EXPECT_EQ(menuTexts(w.menuBar(), QStringLiteral("Edit")),
              (QStringList{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All", "-", "Search Chats",
                           "-", "Settings\u2026"}));
    EXPECT_EQ(menuTexts(w.menuBar(), QStringLiteral("Model")),
              (QStringList{"Model Switcher\u2026", "Library", "-", "Compare Models\u2026", "Quick Chat", "-",
                           "Unload Model"}));
}

TEST_F(MainWindowTest, NoKeySequenceIsRegisteredTwiceInTheWindow) {
    MainWindow& w = shownWindow();
    QList<QAction*> actions = w.actions();
    for (QWidget* child : w.findChildren<QWidget*>())
        actions += child->actions();
    QHash<QString, QString> owner;
    QSet<QAction*> seen;
    for (QAction* a : actions) {
        if (seen.contains(a))
            continue;
        seen.insert(a);
        for (const QKeySequence& keys : a->shortcuts()) {
            const QString k = keys.toString(QKeySequence::PortableText);
            EXPECT_FALSE(owner.contains(k)) << k.toStdString() << ": " << owner.value(k).toStdString()
                                            << " and " << a->text().toStdString();
            owner.insert(k, a->text());
        }
    }
    for (QShortcut* s : w.findChildren<QShortcut*>()) {
        const QString k = s->key().toString(QKeySequence::PortableText);
        EXPECT_FALSE(owner.contains(k)) << k.toStdString() << " is also a QShortcut";
        owner.insert(k, QStringLiteral("QShortcut"));
    }
    for (const char* expected :
         {"Ctrl+N", "Ctrl+Shift+E", "Ctrl+F", "Ctrl+K", "Ctrl+L", "Alt+Space", "Ctrl+,", "Ctrl+Q"})
        EXPECT_TRUE(owner.contains(QString::fromLatin1(expected))) << expected;
}

TEST_F(MainWindowTest, EveryCommandThroughItsShortcut) {
    MainWindow& w = shownWindow();
    AppModel* model = application().app();
    AppCommands* commands = application().commands();
    QWidget* settingsWindow = nullptr;
    int settingsMade = 0;
    application().setSettingsWindowFactory([&](AppModel*) {
        ++settingsMade;
        settingsWindow = new QWidget;
        return settingsWindow;
    });
    int compareMade = 0;
    application().setCompareWindowFactory([&](AppModel*) {
        ++compareMade;
        return new QWidget;
    });
    QSignalSpy switcher(&AppNotifications::shared(), &AppNotifications::orvikOpenModelSwitcher);
    QSignalSpy exporting(&AppNotifications::shared(), &AppNotifications::orvikExportConversation);
    QSignalSpy quickChat(commands, &AppCommands::quickChatRequested);
    QWidget* focus = w.rootView()->sidebar()->list();
    focus->setFocus();

    // Ctrl+L: the library, and again: no change.
    QSignalSpy routes(model, &AppModel::routeChanged);
    QTest::keyClick(focus, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(model->route(), AppModel::DetailRoute::library);
    QTest::keyClick(focus, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(routes.size(), 1);

    // Ctrl+N from the library: exactly one new conversation, selected, with the chat shown.
    const int before = int(model->conversations().size());
    QTest::keyClick(focus, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(int(model->conversations().size()), before + 1) << "one key press, one conversation";
    EXPECT_EQ(model->selectedConversationID(), model->conversations().first().id);
    EXPECT_EQ(model->route(), AppModel::DetailRoute::chat);

    QTest::keyClick(focus, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(switcher.size(), 1);
    QTest::keyClick(focus, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(exporting.size(), 1);
    QTest::keyClick(focus, Qt::Key_Space, Qt::AltModifier);
    EXPECT_EQ(quickChat.size(), 1);

    QTest::keyClick(focus, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(w.rootView()->sidebar()->searchField()->hasFocus());

    QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_EQ(settingsMade, 1);
    ASSERT_NE(settingsWindow, nullptr);
    EXPECT_TRUE(settingsWindow->isVisible());
    commands->settings()->trigger();
    EXPECT_EQ(settingsMade, 1) << "the settings window is made once and raised after";

    commands->compareModels()->trigger();
    commands->compareModels()->trigger();
    EXPECT_EQ(compareMade, 1) << "one compare window";
}

namespace {

// A field as the Linux key bindings make a line edit: it claims Ctrl+K (delete to the end of the
// line) and every other Ctrl key through the shortcut-override event.
class GreedyField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::ShortcutOverride &&
            static_cast<QKeyEvent*>(e)->modifiers().testFlag(Qt::ControlModifier)) {
            e->accept();
            return true;
        }
        return QLineEdit::event(e);
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_K && e->modifiers() == Qt::ControlModifier) {
            setText(text().left(cursorPosition()));
            return;
        }
        QLineEdit::keyPressEvent(e);
    }
};

} // namespace

TEST_F(MainWindowTest, TextFieldsDoNotSwallowCommandKeys) {
    MainWindow& w = shownWindow();
    QSignalSpy switcher(&AppNotifications::shared(), &AppNotifications::orvikOpenModelSwitcher);
    QSignalSpy newChats(application().commands()->newChat(), &QAction::triggered);
    auto* field = new GreedyField(w.rootView()->detail());
    field->show();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("abc"));
    field->setCursorPosition(1);
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(switcher.size(), 1);
    EXPECT_EQ(field->text(), QStringLiteral("abc")) << "Ctrl+K did not delete to the end of the line";
    QTest::keyClick(field, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(newChats.size(), 1);
    // The field's own editing keys stay its own.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field->selectedText(), QStringLiteral("abc"));
}

TEST_F(MainWindowTest, UnloadModelFollowsTheEngineState) {
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                         QStringLiteral("test/scripted"));
    shownWindow();
    AppModel* model = application().app();
    QAction* unload = application().commands()->unloadModel();
    auto* chip = application().mainWindow()->findChild<LoadedModelChip*>();
    ASSERT_NE(chip, nullptr);
    chip->setPhysicalMemorySource([] { return quint64(16) << 30; });
    EXPECT_FALSE(unload->isEnabled());
    EXPECT_FALSE(chip->showsModel());
    EXPECT_EQ(chip->text(), QStringLiteral("No model loaded"));

    TestSupport::runTask(model->loadModel(QStringLiteral("test/scripted")));
    ASSERT_TRUE(model->engineState().isReady()) << model->lastError().value_or(QString()).toStdString();
    EXPECT_TRUE(unload->isEnabled());
    // Before the first memory sample: the short name alone and the success colour.
    ASSERT_EQ(model->liveMemoryBytes(), 0);
    EXPECT_EQ(chip->text(), QStringLiteral("scripted"));
    EXPECT_EQ(chip->dotColor(), OrvikTheme::success.resolve(chip));

    unload->trigger();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->engineState().isUnloaded(); }, 10s));
    EXPECT_FALSE(unload->isEnabled());
    EXPECT_EQ(chip->text(), QStringLiteral("No model loaded"));
}

TEST_F(MainWindowTest, ColourSchemeFollowsTheAppearanceStore) {
    MainWindow& w = shownWindow();
    ThemeStore& theme = ThemeStore::shared();
    theme.setMode(ThemeStore::Mode::dark);
    EXPECT_EQ(OrvikTheme::appearanceOf(w.rootView()), Appearance::dark);
    const QColor dark = w.rootView()->palette().color(QPalette::Window);
    theme.setMode(ThemeStore::Mode::light);
    EXPECT_EQ(OrvikTheme::appearanceOf(w.rootView()), Appearance::light);
    EXPECT_NE(w.rootView()->palette().color(QPalette::Window), dark);
    ThemeStore::restoreDefaultsForTesting();
}

// A second start of the application, as a real process, hands over to this one and ends with 0;
// this one then shows its main window.
TEST_F(MainWindowTest, ASecondLaunchShowsTheFirstInstancesWindowAndExits) {
    SingleInstance instance(AppDirectory::path());
    ASSERT_EQ(instance.start(), SingleInstance::Role::primary);
    OrvikApplication& app = application();
    QObject::connect(&instance, &SingleInstance::activationRequested, &app,
                     &OrvikApplication::showMainWindow);
    MainWindow* w = app.mainWindow();
    w->show();
    w->close();
    ASSERT_FALSE(w->isVisible());

    auto second = TestSupport::startApplication(AppDirectory::path());
    ASSERT_TRUE(TestSupport::waitForExit(*second, 30s));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return w->isVisible(); }, 5s));
}
