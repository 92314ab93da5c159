// The desktop tests' main: an X server of their own with openbox and a tray host, then the widget
// application on it (xcb), run as every test program runs. Listing the tests starts no server.
#include "DesktopSession.h"
#include "support/TestRun.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <cstring>
#include <memory>

namespace {

std::unique_ptr<TestXServer> g_server;
QString g_unavailable;
QString g_failure;

} // namespace

namespace DesktopSession {

TestXServer* server() {
    return g_server.get();
}
QString unavailable() {
    return g_unavailable;
}
QString failure() {
    return g_failure;
}

} // namespace DesktopSession

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;

    if (listing) {
        g_unavailable = QStringLiteral("listing only");
    } else {
        g_server = std::make_unique<TestXServer>();
        if (!g_server->start()) {
            // A server that starts with a window manager that does not is a failure; no server
            // at all (no Xvfb on this machine) skips.
            if (g_server->display().isEmpty()) {
                g_unavailable = g_server->error();
                g_server.reset();
            } else {
                g_failure = g_server->error();
            }
        } else if (!g_server->startTrayHost()) {
            g_failure = g_server->error();
        }
    }
    if (g_server) {
        qputenv("DISPLAY", g_server->display().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qunsetenv("WAYLAND_DISPLAY");

    // The server goes after the application object, which holds a connection to it.
    return TestRun::run<QApplication>(argc, argv, [] { ViewTestKit::setUpApplication(); });
}
