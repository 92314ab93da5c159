#include "support/TestXServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {

constexpr int kStartMs = 20000;

// Binds nothing: openbox's stock configuration takes Alt+Space for its window menu.
constexpr const char* kWindowManagerConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew></focus>
  <desktops><number>2</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

TestXServer::~TestXServer() {
    stop(m_trayHost);
    stop(m_windowManager);
    stop(m_server);
}

bool TestXServer::start() {
    // -displayfd: the server picks a free display and writes its number once it accepts clients.
    m_server.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                    QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                    QStringLiteral("tcp")});
    if (!m_server.waitForStarted(kStartMs)) {
        m_error = QStringLiteral("Xvfb did not start (scripts/bootstrap installs it)");
        return false;
    }
    while (!m_server.canReadLine())
        if (!m_server.waitForReadyRead(kStartMs)) {
            m_error = QStringLiteral("Xvfb named no display: ") +
                      QString::fromLocal8Bit(m_server.readAllStandardError());
            return false;
        }
    m_display = QStringLiteral(":") + QString::fromLatin1(m_server.readLine()).trimmed();

    const QString rc = m_config.filePath(QStringLiteral("rc.xml"));
    QFile file(rc);
    if (!file.open(QIODevice::WriteOnly) || file.write(kWindowManagerConfig) < 0) {
        m_error = QStringLiteral("cannot write the window manager's configuration");
        return false;
    }
    file.close();
    m_windowManager.setProcessEnvironment(environment());
    m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--config-file"), rc});
    if (!m_windowManager.waitForStarted(kStartMs)) {
        m_error = QStringLiteral("openbox did not start (scripts/bootstrap installs it)");
        return false;
    }
    return waitForWindowManager();
}

// The window manager is ready once it maps a new window, which it does in a frame of its own. It
// names its check window on the root early, and drops windows mapped while it starts up, so a
// probe window is made again until one shows.
bool TestXServer::waitForWindowManager() {
    const QByteArray name = m_display.toLocal8Bit();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    bool ready = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const QDeadlineTimer deadline(kStartMs);
        while (!ready && !deadline.hasExpired() && m_windowManager.state() == QProcess::Running) {
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_map_window(c, probe);
            const QDeadlineTimer attempt(500);
            while (!ready && !attempt.hasExpired()) {
                xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
                ready = tree && tree->parent != screen->root; // reparented into a frame
                free(tree);
                if (!ready)
                    QThread::msleep(10);
            }
            xcb_destroy_window(c, probe);
            xcb_flush(c);
        }
    }
    xcb_disconnect(c);
    if (!ready)
        m_error = QStringLiteral("openbox did not take the screen of ") + m_display;
    return ready;
}

bool TestXServer::startTrayHost() {
    m_trayHost.setProcessEnvironment(environment());
    m_trayHost.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_trayHost.start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                      QStringLiteral("true")});
    if (!m_trayHost.waitForStarted(kStartMs)) {
        m_error = QStringLiteral("trayer did not start (scripts/bootstrap installs it)");
        return false;
    }
    const QDeadlineTimer deadline(kStartMs);
    while (!trayHostPresent()) {
        if (deadline.hasExpired() || m_trayHost.state() != QProcess::Running) {
            m_error = QStringLiteral("trayer took no tray selection on ") + m_display;
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool TestXServer::trayHostPresent() const {
    const QByteArray name = m_display.toLocal8Bit();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    bool present = false;
    if (!xcb_connection_has_error(c)) {
        const char* selection = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, uint16_t(std::strlen(selection)), selection), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            present = owner && owner->owner != XCB_WINDOW_NONE;
            free(owner);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return present;
}

QProcessEnvironment TestXServer::environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

bool TestXServer::xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(kStartMs) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}
