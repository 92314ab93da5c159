#include "App/Shell/AppCommands.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/MenuBarExtra.h"
#include "App/Shell/OrvikApplication.h"
#include "App/Shell/RootView.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Platform/SingleInstance.h"
#include "Services/AppDirectory.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/InputBar.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Markdown/StyledTextView.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Sidebar/LoadedModelChip.h"
#include "Views/Sidebar/SidebarModel.h"
#include "Views/Sidebar/SidebarView.h"
#include "support/AppProcess.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/MessageBuilders.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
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
    int quickChatToggles = 0;
    application().setQuickChatToggle([&] { ++quickChatToggles; });
    QSignalSpy switcher(&AppNotifications::shared(), &AppNotifications::orvikOpenModelSwitcher);
    QSignalSpy exporting(&AppNotifications::shared(), &AppNotifications::orvikExportConversation);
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
    EXPECT_EQ(quickChatToggles, 1);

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

TEST_F(MainWindowTest, WindowCommandsAreDisabledUntilTheirWindowCanBeMade) {
    MainWindow& w = shownWindow();
    AppCommands* commands = application().commands();
    QWidget* gear = w.rootView()->sidebar()->findChild<QWidget*>(QStringLiteral("SettingsButton"));
    ASSERT_NE(gear, nullptr);
    // The application makes its settings and compare windows and its Quick Chat panel.
    EXPECT_TRUE(commands->settings()->isEnabled());
    EXPECT_TRUE(commands->compareModels()->isEnabled());
    EXPECT_TRUE(commands->quickChat()->isEnabled());

    application().setSettingsWindowFactory(nullptr);
    application().setCompareWindowFactory(nullptr);
    application().setQuickChatToggle(nullptr);
    EXPECT_FALSE(commands->settings()->isEnabled());
    EXPECT_FALSE(gear->isEnabled()) << "the gear follows its command";
    EXPECT_FALSE(commands->compareModels()->isEnabled());
    EXPECT_FALSE(commands->quickChat()->isEnabled());

    int made = 0;
    application().setSettingsWindowFactory([&](AppModel*) {
        ++made;
        return new QWidget;
    });
    EXPECT_TRUE(commands->settings()->isEnabled());
    EXPECT_TRUE(gear->isEnabled());
    ViewTestKit::click(gear);
    EXPECT_EQ(made, 1);

    application().setQuickChatToggle([] {});
    EXPECT_TRUE(commands->quickChat()->isEnabled());
    application().setQuickChatToggle(nullptr);
    EXPECT_FALSE(commands->quickChat()->isEnabled());
}

// A second main-area window beside the first takes none of the commands meant for the first:
// export, model switcher, search and quote reach the active window's own views only.
TEST_F(MainWindowTest, CommandsReachOnlyTheActiveWindow) {
    // With a model installed the chat shows its header (and chip) rather than the first-run page.
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                         QStringLiteral("test/scripted"));
    AppModel* model = application().app();
    Conversation c = model->newConversation();
    c.messages = {TestSupport::user(QStringLiteral("Quote me"))};
    model->update(c, false);
    MainWindow& first = shownWindow();
    MainWindow second(model, application().commands());
    second.move(first.x() + 60, first.y() + 60);
    second.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
    QApplication::setActiveWindow(&first);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&first));

    auto chatOf = [](MainWindow& w) {
        return qobject_cast<ChatView*>(w.rootView()->detail());
    };
    ChatView* mine = chatOf(first);
    ChatView* other = chatOf(second);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(other, nullptr);
    QStringList exported[2];
    mine->header()->setSaveLocation([&](const QString& name, const QString&) {
        exported[0] << name;
        return QString();
    });
    other->header()->setSaveLocation([&](const QString& name, const QString&) {
        exported[1] << name;
        return QString();
    });

    QWidget* focus = first.rootView()->sidebar()->list();
    focus->setFocus();
    QTest::keyClick(focus, Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(exported[0].size(), 1);
    EXPECT_TRUE(exported[1].isEmpty()) << "the second window exported too";

    QTest::keyClick(focus, Qt::Key_K, Qt::ControlModifier);
    EXPECT_TRUE(mine->header()->chip()->showSwitcher());
    EXPECT_FALSE(other->header()->chip()->showSwitcher());
    mine->header()->chip()->setShowSwitcher(false);

    QTest::keyClick(focus, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(first.rootView()->sidebar()->searchField()->hasFocus());
    EXPECT_FALSE(second.rootView()->sidebar()->searchField()->hasFocus());

    MessageRow* row = mine->transcript()->rowFor(c.messages.first().id);
    ASSERT_NE(row, nullptr);
    row->perform(TranscriptRules::Action::quoteReply);
    EXPECT_EQ(mine->inputBar()->text(), QStringLiteral("> Quote me\n\n"));
    EXPECT_TRUE(other->inputBar()->text().isEmpty()) << "the quote reached the second window";
}

// Copy and Select All, from the keyboard and from the Edit menu, act on the Markdown text that has
// the keyboard: a reply's paragraph and a code block in it.
TEST_F(MainWindowTest, CopyAndSelectAllReachTheFocusedMarkdownText) {
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                         QStringLiteral("test/scripted"));
    AppModel* model = application().app();
    Conversation c = model->newConversation();
    c.messages = {
        TestSupport::user(QStringLiteral("Question")),
        TestSupport::assistant(QStringLiteral("The answer is **forty-two**.\n\n```\nprint(42)\n```"))};
    model->update(c, false);
    MainWindow& w = shownWindow();
    auto* chat = qobject_cast<ChatView*>(w.rootView()->detail());
    ASSERT_NE(chat, nullptr);
    MessageRow* row = chat->transcript()->rowFor(c.messages[1].id);
    ASSERT_NE(row, nullptr);
    auto textShowing = [&](const QString& text) -> StyledTextView* {
        for (StyledTextView* view : row->findChildren<StyledTextView*>())
            if (view->text() == text && view->isVisible())
                return view;
        return nullptr;
    };
    auto editItem = [&](const QString& text) -> QAction* {
        for (QAction* top : w.menuBar()->actions())
            if (top->text() == QStringLiteral("Edit") && top->menu())
                for (QAction* a : top->menu()->actions())
                    if (a->text() == text)
                        return a;
        return nullptr;
    };
    QAction* copyItem = editItem(QStringLiteral("Copy"));
    QAction* selectAllItem = editItem(QStringLiteral("Select All"));
    ASSERT_NE(copyItem, nullptr);
    ASSERT_NE(selectAllItem, nullptr);

    for (const QString& shown : {QStringLiteral("The answer is forty-two."), QStringLiteral("print(42)")}) {
        SCOPED_TRACE(shown.toStdString());
        StyledTextView* text = textShowing(shown);
        ASSERT_NE(text, nullptr);
        ViewTestKit::click(text);
        ASSERT_TRUE(ViewTestKit::waitFor([&] { return text->hasFocus(); }));

        QApplication::clipboard()->clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(text->selectedText(), shown);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), shown);

        ViewTestKit::click(text); // a click drops the selection
        ASSERT_TRUE(text->selectedText().isEmpty());
        QApplication::clipboard()->clear();
        selectAllItem->trigger();
        EXPECT_EQ(text->selectedText(), shown);
        copyItem->trigger();
        EXPECT_EQ(QApplication::clipboard()->text(), shown);
    }
}

// After a model loads, on return from the library and after a regenerate, the keyboard is in the
// message box, not in the sidebar.
TEST_F(MainWindowTest, TheMessageBoxTakesTheKeyboardWhenTheChatIsReady) {
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                         QStringLiteral("test/scripted"),
                                         R"({"turns": [{"steps": [{"chunk": "Answer"}]}]})");
    AppModel* model = application().app();
    const Conversation c = model->newConversation();
    MainWindow& w = shownWindow();
    auto field = [&]() -> QWidget* {
        auto* chat = qobject_cast<ChatView*>(w.rootView()->detail());
        return chat ? chat->inputBar()->field() : nullptr;
    };
    ASSERT_NE(field(), nullptr);
    ASSERT_FALSE(field()->isEnabled()) << "no model yet";

    TestSupport::runTask(model->loadModel(QStringLiteral("test/scripted")));
    ASSERT_TRUE(model->engineState().isReady());
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); })) << "after a model loads";

    QTest::keyClick(field(), Qt::Key_L, Qt::ControlModifier);
    ASSERT_EQ(model->route(), AppModel::DetailRoute::library);
    w.rootView()->sidebar()->list()->setFocus();
    model->setRoute(AppModel::DetailRoute::chat);
    ASSERT_NE(field(), nullptr);
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); })) << "on return from the library";

    QTest::keyClicks(field(), QStringLiteral("Hi"));
    QTest::keyClick(field(), Qt::Key_Return);
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return !model->chat()->isGenerating() && model->conversation(c.id)->messages.size() == 2; }));
    auto* chat = qobject_cast<ChatView*>(w.rootView()->detail());
    MessageRow* answer = chat->transcript()->rowFor(model->conversation(c.id)->messages[1].id);
    ASSERT_NE(answer, nullptr);
    w.rootView()->sidebar()->list()->setFocus();
    answer->perform(TranscriptRules::Action::regenerate);
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); })) << "after a regenerate";
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !model->chat()->isGenerating(); }));
}

// Rename from a row's menu, after the right click that opens it, on the selected row and on
// another one: the field has the keyboard at once with the title selected, and what is typed
// (Return included) goes nowhere else.
TEST_F(MainWindowTest, RenameFromTheRowMenuTakesTheKeyboard) {
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"),
                                         QStringLiteral("test/scripted"));
    AppModel* model = application().app();
    const Conversation older = model->newConversation();
    const Conversation newer = model->newConversation(); // selected
    MainWindow& w = shownWindow();
    // A model ready, so a stray Return in the message box would send.
    TestSupport::runTask(model->loadModel(QStringLiteral("test/scripted")));
    ASSERT_TRUE(model->engineState().isReady());
    SidebarView* sidebar = w.rootView()->sidebar();
    QListView* list = sidebar->list();

    for (const QUuid& id : {newer.id, older.id}) {
        SCOPED_TRACE(id == newer.id ? "selected row" : "unselected row");
        const QRect rect = list->visualRect(sidebar->model()->index(sidebar->model()->rowOf(id)));
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, rect.center());
        QTest::mouseRelease(list->viewport(), Qt::RightButton, {}, rect.center());
        // The row's menu as it opens there; its Rename item chosen.
        std::unique_ptr<QMenu> menu(sidebar->makeContextMenu(id, list));
        QAction* rename = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == QStringLiteral("Rename"))
                rename = a;
        ASSERT_NE(rename, nullptr);
        rename->trigger();
        QLineEdit* field = sidebar->renameField();
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(ViewTestKit::waitFor([&] { return field->hasFocus(); }));
        EXPECT_EQ(field->selectedText(), QStringLiteral("New Chat"));

        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Fjords"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(model->conversation(id)->title, QStringLiteral("Fjords"));
        EXPECT_EQ(sidebar->renamingID(), std::nullopt);
        auto* chat = qobject_cast<ChatView*>(w.rootView()->detail());
        ASSERT_NE(chat, nullptr);
        EXPECT_TRUE(chat->inputBar()->text().isEmpty()) << "typing reached the message box";
        for (const QUuid& c : {older.id, newer.id})
            EXPECT_TRUE(model->conversation(c)->messages.isEmpty()) << "nothing was sent";
        model->modify(
            id, [](Conversation& c) { c.title = QStringLiteral("New Chat"); }, false);
    }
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
