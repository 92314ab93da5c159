#pragma once

#include <QWidget>

class AppCommands;
class AppModel;
class SettingsView;

// The settings window: the settings view at its fixed size, titled by the tab shown. One at most;
// closing it ends it, so the next opening starts from a fresh view (the token masked again).
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(AppModel* app, AppCommands* commands, QWidget* parent = nullptr);

    SettingsView* view() const { return m_view; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showTitle();

    SettingsView* m_view;
    bool m_placed = false;
};
