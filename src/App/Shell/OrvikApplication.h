#pragma once

#include "Platform/GlobalHotKey.h"
#include "ViewModels/AppModel.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class AppCommands;
class MainWindow;
class MenuBarExtra;
class QuickChatPanelController;
class QWidget;

// The graphical application: the one application model, made before any window, the command set,
// the main window, Quick Chat, the tray icon and the windows made on first use. Closing windows
// changes nothing of the model. Closing the main window while the tray icon is shown leaves the
// application running (the tray brings it back); with no tray icon it asks to quit.
class OrvikApplication : public QObject {
    Q_OBJECT

public:
    // `hotKey`: Quick Chat's global hot key; none: the one this desktop offers.
    explicit OrvikApplication(AppModel::Environment environment = {}, QObject* parent = nullptr,
                              std::unique_ptr<GlobalHotKey> hotKey = nullptr);
    ~OrvikApplication() override;

    AppModel* app() const { return m_app.get(); }
    AppCommands* commands() const { return m_commands; }
    QuickChatPanelController* quickChat() const { return m_quickChat; }
    MenuBarExtra* menuBarExtra() const { return m_menuBarExtra; }
    // Built the first time it is asked for.
    MainWindow* mainWindow();

    // Shows the main window, making it when needed, and brings it to the front.
    void showMainWindow();
    // The tray's "Open Orvik Local": brings the first shown window forward, else the main window
    // back.
    void bringForward();

    // A window of its own made on first use and brought to the front on each later request. Its
    // command ("Settings…", "Compare Models…") is disabled until its factory is set.
    using WindowFactory = std::function<QWidget*(AppModel* app)>;
    void setSettingsWindowFactory(WindowFactory factory);
    void setCompareWindowFactory(WindowFactory factory);
    // What "Quick Chat" (and its hot key) does; the command is disabled until it is set.
    void setQuickChatToggle(std::function<void()> toggle);
    void showSettingsWindow();
    void showCompareWindow();

Q_SIGNALS:
    // The user closed the main window with no tray icon to come back by.
    void quitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showOrRaise(QPointer<QWidget>& window, const WindowFactory& factory);

    std::unique_ptr<AppModel> m_app;
    AppCommands* m_commands;
    QuickChatPanelController* m_quickChat;
    MenuBarExtra* m_menuBarExtra;
    std::unique_ptr<MainWindow> m_mainWindow;
    WindowFactory m_settingsFactory;
    WindowFactory m_compareFactory;
    QPointer<QWidget> m_settingsWindow;
    QPointer<QWidget> m_compareWindow;
};
