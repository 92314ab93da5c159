#include "App/Shell/OrvikApplication.h"

#include "App/Shell/AppCommands.h"
#include "App/Shell/CompareWindow.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/MenuBarExtra.h"
#include "App/Shell/SettingsWindow.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Platform/GlobalHotKey.h"
#include "Views/QuickChat/QuickChatPanelController.h"

#include <QAction>
#include <QApplication>
#include <QEvent>

OrvikApplication::OrvikApplication(AppModel::Environment environment, QObject* parent,
                                   std::unique_ptr<GlobalHotKey> hotKey)
    : QObject(parent), m_app(std::make_unique<AppModel>(std::move(environment))) {
    // Whether closing a window ends the run is decided here, by the main window and the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    m_commands = new AppCommands(m_app.get(), this);
    m_settingsFactory = [this](AppModel* app) -> QWidget* {
        ThemeStore::shared();
        WindowAppearance::shared().install();
        return new SettingsWindow(app, m_commands);
    };
    m_compareFactory = [](AppModel* app) {
        return new CompareWindow(app);
    };
    m_quickChat =
        new QuickChatPanelController(hotKey ? std::move(hotKey) : GlobalHotKey::forThisDesktop(), this);
    m_menuBarExtra = new MenuBarExtra(m_app.get(), this);
    connect(m_commands, &AppCommands::settingsRequested, this, &OrvikApplication::showSettingsWindow);
    connect(m_commands, &AppCommands::compareRequested, this, &OrvikApplication::showCompareWindow);
    connect(m_commands, &AppCommands::quickChatRequested, m_quickChat, [this] { m_quickChat->toggle(); });
    connect(m_menuBarExtra, &MenuBarExtra::quickChatRequested, m_quickChat,
            [this] { m_quickChat->toggle(); });
    connect(m_menuBarExtra, &MenuBarExtra::openRequested, this, &OrvikApplication::bringForward);
    // The same as the menu's Quit.
    connect(m_menuBarExtra, &MenuBarExtra::quitRequested, m_commands->quit(), &QAction::trigger);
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
        m_mainWindow->installEventFilter(this);
    }
    return m_mainWindow.get();
}

void OrvikApplication::showMainWindow() {
    mainWindow()->showAndRaise();
}

void OrvikApplication::bringForward() {
    const QList<QWidget*> windows = {m_mainWindow.get(), m_settingsWindow, m_compareWindow};
    for (QWidget* window : windows) {
        if (window && window->isVisible()) {
            window->raise();
            window->activateWindow();
            return;
        }
    }
    // A closed main window is only hidden: the tray is the way back to it.
    showMainWindow();
}

bool OrvikApplication::eventFilter(QObject* watched, QEvent* event) {
    if (m_mainWindow && watched == m_mainWindow.get()) {
        // Each time the main window comes on screen Quick Chat gets the model and, until one
        // succeeds, registers its hot key.
        if (event->type() == QEvent::Show)
            m_quickChat->setup(m_app.get());
        // The window only hides; with no tray icon nothing would bring it back.
        if (event->type() == QEvent::Close && !m_menuBarExtra->isShown())
            QMetaObject::invokeMethod(this, &OrvikApplication::quitRequested, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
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
