#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// An X server of the test's own (Xvfb, on a display number it picks itself) with a real window
// manager (openbox) on it, for what needs a window system: the global hot key, panels, focus.
// The window manager's configuration binds no keys, so every key is free for the test; xdotool
// drives the keyboard as a user would.
class TestXServer {
public:
    TestXServer() = default;
    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

    // Starts the server and the window manager and waits until the manager has taken the
    // screen; false, with the reason in `error()`, when either fails.
    bool start();
    QString display() const { return m_display; }
    QString error() const { return m_error; }

    // Starts a tray host (trayer, an XEmbed system tray) on the display and waits until it has
    // taken the tray selection; false, with the reason in `error()`, when it does not.
    bool startTrayHost();
    // Whether some client holds the display's system tray selection.
    bool trayHostPresent() const;

    // The environment for a program on this display (DISPLAY set, the test's own kept).
    QProcessEnvironment environment() const;
    // Runs xdotool with `arguments` on this display; true when it ran and exited 0.
    bool xdotool(const QStringList& arguments);

private:
    bool waitForWindowManager();

    QTemporaryDir m_config;
    QProcess m_server;
    QProcess m_windowManager;
    QProcess m_trayHost;
    QString m_display;
    QString m_error;
};
