/*
 * Drives the whole application on a real X server with a window manager and a tray host, to check
 * the quick chat panel, its global hot key and the tray icon. Keys are pressed with xdotool, so
 * they travel through the server and the grab as a keyboard's would, and results are read both
 * from Qt and from the server through XView. The two sides agree only after some events have
 * passed, so most checks wait for a condition. The fixture builds a fresh OrvikApplication on an
 * emptied folder for each test, but the server is shared, so held keys and the current workspace
 * must be put back.
 */
#include "App/Shell/MainWindow.h"
#include "App/Shell/MenuBarExtra.h"
#include "App/Shell/OrvikApplication.h"
#include "DesktopSession.h"
#include "Platform/X11GlobalHotKey.h"
#include "Services/AppDirectory.h"
#include "ViewModels/QuickChatRules.h"
#include "Views/QuickChat/QuickChatPanel.h"
#include "Views/QuickChat/QuickChatPanelController.h"
#include "Views/QuickChat/QuickChatView.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

const QString kRepo = QStringLiteral("owner/scripted");

// Reads what the window manager and the server say of a window, over a connection of its own.
class XView {
public:
    // Needs a running server, so a test may create one only after SetUp has let it through.
    XView() {
        const QByteArray name = DesktopSession::server()->display().toLocal8Bit();
        m_c = xcb_connect(name.constData(), nullptr);
    }
    ~XView() { xcb_disconnect(m_c); }

    // Interns the name, creating the atom if it does not exist yet, so NONE comes back only when
    // the request itself failed. This waits for the server's reply, which the caller has to free;
    // free() accepts the null of a failed request.
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // Reads up to 64 values of 32 bits and leaves the property in place. A missing property, one
    // of another type and a failed request all give an empty list.
    QList<quint32> property(xcb_window_t window, const char* name, xcb_atom_t type) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, window, atom(name), type, 0, 64), nullptr);
        QList<quint32> values;
        if (r && r->format == 32) {
            const auto* data = static_cast<const quint32*>(xcb_get_property_value(r));
            // The length is in bytes and xcb packs these values in 4 bytes each, so three atoms
            // arrive as 12 bytes.
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i)
                values.append(data[i]);
        }
        std::free(r);
        return values;
    }
    bool viewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, window), nullptr);
        // Viewable means the window and its ancestors are all mapped, so a window whose frame is
        // hidden does not count. A window that no longer exists gives false.
        const bool result = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return result;
    }
    // The root window of the first screen, where the window manager publishes the current
    // workspace.
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root; }
    xcb_window_t focus() {
        xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const xcb_window_t w = r ? r->focus : xcb_window_t(XCB_WINDOW_NONE);
        std::free(r);
        return w;
    }

private:
    xcb_connection_t* m_c;
};

class QuickChatDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // No server skips the test, while a server without its window manager or tray host fails
        // it. TearDown runs in either case, with `orvik` still null.
        if (!DesktopSession::server())
            GTEST_SKIP() << "no X server: " << DesktopSession::unavailable().toStdString();
        ASSERT_TRUE(DesktopSession::failure().isEmpty()) << DesktopSession::failure().toStdString();
        QDir(AppDirectory::path()).removeRecursively();
        // Written after the folder is emptied and before the application is built, so the model is
        // in place from the start.
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        // A loopback address keeps hub requests on this machine.
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        // The hot key this desktop offers: the X11 grab.
        orvik = std::make_unique<OrvikApplication>(env);
    }
    void TearDown() override {
        // The application goes before its folder, so nothing it does while closing can leave files
        // behind.
        orvik.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    static bool press(const QString& keys) {
        return DesktopSession::server()->xdotool({QStringLiteral("key"), keys});
    }
    MainWindow* showMain() {
        orvik->showMainWindow();
        MainWindow* w = orvik->mainWindow();
        // EXPECT, as a fatal assertion cannot be used in a function that returns a value. The
        // native window may not exist yet, hence the check on windowHandle().
        EXPECT_TRUE(
            ViewTestKit::waitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }));
        return w;
    }
    QuickChatPanelController* quickChat() const { return orvik->quickChat(); }

    std::unique_ptr<OrvikApplication> orvik;
};

} // namespace

TEST_F(QuickChatDesktop, AltSpaceShowsThePanelWithTheFocusInItsFieldAndASecondPressHidesIt) {
    // The panel's field can take the focus only with a model loaded.
    TestSupport::runTask(orvik->app()->loadModel(kRepo));
    ASSERT_TRUE(orvik->app()->engineState().isReady());
    showMain();
    ASSERT_TRUE(quickChat()->hotKey()->isRegistered()) << "the main window's show registers it";
    ASSERT_TRUE(press(QStringLiteral("alt+space")));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return quickChat()->isPanelVisible(); }));
    QuickChatPanel* panel = quickChat()->panel();
    XView x;
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return QApplication::activeWindow() == panel; }))
        << "the window manager gave the panel the focus";
    // Qt's idea of the active window and the server's input focus are separate, and typing goes
    // where the server says.
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return x.focus() == xcb_window_t(panel->winId()); }));
    EXPECT_TRUE(panel->view()->field()->hasFocus());
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->frameGeometry().topLeft(), QuickChatRules::panelOrigin(available, panel->size()));

    ASSERT_TRUE(press(QStringLiteral("alt+space")));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return !quickChat()->isPanelVisible(); }));
    ASSERT_TRUE(press(QStringLiteral("alt+space")));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return quickChat()->isPanelVisible(); }));
    EXPECT_EQ(quickChat()->panel(), panel) << "built once";
}

TEST_F(QuickChatDesktop, AHeldKeyTogglesOnce) {
    showMain();
    // The count of repeats passed over exists only on the X11 hot key, so the concrete type is
    // needed.
    auto* grab = qobject_cast<X11GlobalHotKey*>(quickChat()->hotKey());
    ASSERT_NE(grab, nullptr);
    QSignalSpy repeats(grab, &X11GlobalHotKey::repeatPassedOver);
    QList<bool> toggles;
    // Declared after `toggles` and so destroyed before it, which ends the connection while the
    // list it appends to is still alive.
    QObject watching;
    QObject::connect(quickChat(), &QuickChatPanelController::panelVisibilityChanged, &watching,
                     [&] { toggles.append(quickChat()->isPanelVisible()); });
    auto* server = DesktopSession::server();
    // Pressed without a release, so the server starts repeating the key.
    ASSERT_TRUE(server->xdotool({QStringLiteral("keydown"), QStringLiteral("alt+space")}));
    // Not fatal, so that the release below is sent even when no repeat came; a key left down would
    // disturb later tests.
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return repeats.count() >= 3; })) << "the server sent no repeat";
    ASSERT_TRUE(server->xdotool({QStringLiteral("keyup"), QStringLiteral("space"), QStringLiteral("alt")}));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return quickChat()->isPanelVisible(); }));
    // Gives a late toggle the chance to arrive before the list is compared. One repeat taken as a
    // press would make it {true, false}.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(toggles, QList<bool>{true}) << "shown once, never hidden by a repeat";
}

TEST_F(QuickChatDesktop, ThePanelFloatsOnEveryWorkspaceOutOfTheTaskBarAndEscHidesIt) {
    showMain();
    quickChat()->toggle();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return quickChat()->isPanelVisible(); }));
    QuickChatPanel* panel = quickChat()->panel();
    const auto window = xcb_window_t(panel->winId());
    XView x;
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return x.viewable(window); }));
    // 0xFFFFFFFF is the window manager convention for a window on all workspaces.
    EXPECT_EQ(x.property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), QList<quint32>{0xFFFFFFFF});
    const QList<quint32> states = x.property(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (const char* state :
         {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
        EXPECT_TRUE(states.contains(x.atom(state))) << state;

    // No model is loaded, so the field is off; Esc still hides the panel.
    ASSERT_TRUE(ViewTestKit::waitFor([&] {
        // Esc goes to whichever window holds the server's focus, and Qt then hands it to the focus
        // widget, so both must have settled on the panel before the press.
        return x.focus() == window && QApplication::activeWindow() == panel &&
               panel->isAncestorOf(QApplication::focusWidget());
    }));
    // Esc alone: no modifier left down by an earlier press.
    ASSERT_TRUE(DesktopSession::server()->xdotool(
        {QStringLiteral("keyup"), QStringLiteral("Alt_L"), QStringLiteral("Alt_R")}));
    ASSERT_TRUE(press(QStringLiteral("Escape")));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return !quickChat()->isPanelVisible(); }));
    // The window manager lets the window go, and forgets its workspaces, only after the unmap
    // reaches it: a show before that would be undone. A person's next press comes long after.
    ASSERT_TRUE(ViewTestKit::waitFor([&] {
        // The property's type is itself named WM_STATE. Its first value is 0 for a withdrawn
        // window, and some window managers remove the property instead.
        const QList<quint32> state = x.property(window, "WM_STATE", x.atom("WM_STATE"));
        return state.isEmpty() || state.first() == 0;
    }));

    // Shown again, it is on every workspace again once the window manager has taken it back.
    quickChat()->toggle();
    ASSERT_TRUE(ViewTestKit::waitFor([&] {
        return x.viewable(window) &&
               x.property(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == QList<quint32>{0xFFFFFFFF};
    }));
    ASSERT_TRUE(DesktopSession::server()->xdotool({QStringLiteral("set_desktop"), QStringLiteral("1")}));
    // Waits until the switch has happened; checked earlier, the panel would merely be seen on the
    // first workspace.
    ASSERT_TRUE(ViewTestKit::waitFor([&] {
        return x.property(x.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL) == QList<quint32>{1};
    }));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return x.viewable(window); }))
        << "still shown on the second workspace";
    // Workspaces count from 0. The server outlives this test, so the first one is made current
    // again.
    ASSERT_TRUE(DesktopSession::server()->xdotool({QStringLiteral("set_desktop"), QStringLiteral("0")}));
}

// The tray icon is how a closed main window comes back; without it closing quits.
TEST_F(QuickChatDesktop, TheTrayIconFollowsTheSettingAndDecidesWhetherClosingQuits) {
    MenuBarExtra* tray = orvik->menuBarExtra();
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(tray->isShown()) << "on by default";
    // The icon has a valid geometry only once the host has taken it in, which happens after
    // isShown() is already true.
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return tray->trayIcon()->geometry().isValid(); }))
        << "embedded in the tray host";

    QSignalSpy quitting(orvik.get(), &OrvikApplication::quitRequested);
    MainWindow* w = showMain();
    w->close();
    // Lets a quit request that is queued by the close arrive before the count is read.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(quitting.count(), 0) << "the tray brings it back";
    tray->openItem()->trigger();
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return w->isVisible() && QApplication::activeWindow() == w; }));

    const QString settingsFile = AppDirectory::path() + QStringLiteral("/settings.json");
    orvik->app()->settings()->menuBarExtraEnabled.setValue(false);
    EXPECT_FALSE(tray->isShown()) << "removed at once";
    EXPECT_FALSE(tray->trayIcon()->isVisible());
    QFile file(settingsFile);
    // Read without waiting: the setting must be on disk by the time setValue returns.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("\"menuBarExtraEnabled\":false"));
    w->close();
    // wait() sees only signals sent while it runs, so the request has to come from the event loop
    // after close() has returned.
    EXPECT_TRUE(quitting.wait(5000)) << "no tray icon: closing quits";

    // quitRequested only asks; the application object is still alive, so the setting can be turned
    // back on and the icon must be embedded anew.
    orvik->app()->settings()->menuBarExtraEnabled.setValue(true);
    EXPECT_TRUE(tray->isShown()) << "inserted at once";
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return tray->trayIcon()->geometry().isValid(); }));
}
