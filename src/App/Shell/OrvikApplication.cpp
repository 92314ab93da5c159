#include "App/Shell/OrvikApplication.h"

#include "App/Shell/AppCommands.h"
#include "App/Shell/CompareWindow.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/SettingsWindow.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"

#include <QApplication>

OrvikApplication::OrvikApplication(AppModel::Environment environment, QObject* parent)
    : QObject(parent), m_app(std::make_unique<AppModel>(std::move(environment))) {
    // The model, downloads and hot key outlive every window.
    QApplication::setQuitOnLastWindowClosed(false);
    m_commands = new AppCommands(m_app.get(), this);
    setSettingsWindowFactory([this](AppModel* app) -> QWidget* {
        ThemeStore::shared();
        WindowAppearance::shared().install();
        return new SettingsWindow(app, m_commands);
    });
    setCompareWindowFactory([](AppModel* app) { return new CompareWindow(app); });
}

OrvikApplication::~OrvikApplication() {
    m_mainWindow.reset();
    delete m_settingsWindow;
    delete m_compareWindow;
}

MainWindow* OrvikApplication::mainWindow() {
    if (!m_mainWindow) {
        // The appearance store is first used (and its file read) when the main window is built.
        ThemeStore::shared();
        WindowAppearance::shared().install();
        m_mainWindow = std::make_unique<MainWindow>(m_app.get(), m_commands);
    }
    return m_mainWindow.get();
}

void OrvikApplication::showMainWindow() {
    mainWindow()->showAndRaise();
}

void OrvikApplication::setSettingsWindowFactory(WindowFactory factory) {
    m_settingsFactory = std::move(factory);
    m_commands->setOpener(m_commands->settings(),
                          m_settingsFactory ? std::function<void()>([this] { showSettingsWindow(); })
                                            : nullptr);
}

void OrvikApplication::setCompareWindowFactory(WindowFactory factory) {
    m_compareFactory = std::move(factory);
    m_commands->setOpener(m_commands->compareModels(),
                          m_compareFactory ? std::function<void()>([this] { showCompareWindow(); })
                                           : nullptr);
}

void OrvikApplication::setQuickChatToggle(std::function<void()> toggle) {
    m_commands->setOpener(m_commands->quickChat(), std::move(toggle));
}

void OrvikApplication::showSettingsWindow() {
    showOrRaise(m_settingsWindow, m_settingsFactory);
}

void OrvikApplication::showCompareWindow() {
    // A closed window still unloading its models is not the one to raise: the next opening
    // starts afresh.
    if (auto* closing = qobject_cast<CompareWindow*>(m_compareWindow.data()); closing && closing->isClosing())
        m_compareWindow = nullptr;
    showOrRaise(m_compareWindow, m_compareFactory);
}

void OrvikApplication::showOrRaise(QPointer<QWidget>& window, const WindowFactory& factory) {
    if (!window) {
        if (!factory)
            return; // that window is not part of this build yet
        window = factory(m_app.get());
    }
    // A minimised window comes back as it was before, maximised or not.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}
