#pragma once

#include "ViewModels/AppModel.h"

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

class AppCommands;
class MainWindow;
class QWidget;

// The graphical application: the one application model, made before any window, the command set,
// the main window, and the windows made on first use. Closing windows changes nothing of the model;
// the application ends only when it is told to quit.
class OrvikApplication : public QObject {
    Q_OBJECT

public:
    explicit OrvikApplication(AppModel::Environment environment = {}, QObject* parent = nullptr);
    ~OrvikApplication() override;

    AppModel* app() const { return m_app.get(); }
    AppCommands* commands() const { return m_commands; }
    // Built the first time it is asked for.
    MainWindow* mainWindow();

    // Shows the main window, making it when needed, and brings it to the front.
    void showMainWindow();

    // A window of its own made on first use and brought to the front on each later request. Its
    // command ("Settings…", "Compare Models…") is disabled until its factory is set.
    using WindowFactory = std::function<QWidget*(AppModel* app)>;
    void setSettingsWindowFactory(WindowFactory factory);
    void setCompareWindowFactory(WindowFactory factory);
    // What "Quick Chat" (and its hot key) does; the command is disabled until it is set.
    void setQuickChatToggle(std::function<void()> toggle);
    void showSettingsWindow();
    void showCompareWindow();

private:
    void showOrRaise(QPointer<QWidget>& window, const WindowFactory& factory);

    std::unique_ptr<AppModel> m_app;
    AppCommands* m_commands;
    std::unique_ptr<MainWindow> m_mainWindow;
    WindowFactory m_settingsFactory;
    WindowFactory m_compareFactory;
    QPointer<QWidget> m_settingsWindow;
    QPointer<QWidget> m_compareWindow;
};
