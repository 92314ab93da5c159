#pragma once

#include <QMainWindow>

class AppCommands;
class AppModel;
class RootView;

// The main window: the menu bar of the application's commands over the root view (or, where the
// hardware gate fails, the notice that stands in for it). Closing it only hides it.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr QSize defaultSize{1240, 800};
    static constexpr QSize minimumContentSize{980, 640};

    MainWindow(AppModel* app, AppCommands* commands, QWidget* parent = nullptr);

    // The root view, or null where the hardware gate fails.
    RootView* rootView() const { return m_root; }

    // Brings the window back from hidden or minimised and to the front.
    void showAndRaise();

private:
    RootView* m_root = nullptr;
};
