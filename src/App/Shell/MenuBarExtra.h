#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>

class AppModel;
class QAction;
class QSystemTrayIcon;

// The application's icon in the desktop's tray and the menu it opens: which model is loaded and
// how the downloads go, as lines that follow the engine and the download jobs, then Quick Chat,
// bringing the application forward and quitting. Shown while `menuBarExtraEnabled` is on and the
// desktop has a tray; the setting inserts and removes it at once.
class MenuBarExtra : public QObject {
    Q_OBJECT

public:
    explicit MenuBarExtra(AppModel* app, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // The icon is in the tray.
    bool isShown() const { return m_shown; }
    // Shows or hides the icon as the setting and the tray's presence now say.
    void refresh();

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* trayIcon() const { return m_tray; }
    QAction* modelLine() const { return m_modelLine; }
    QAction* downloadLine() const { return m_downloadLine; }
    QAction* quickChatItem() const { return m_quickChat; }
    QAction* openItem() const { return m_open; }
    QAction* quitItem() const { return m_quit; }

Q_SIGNALS:
    void shownChanged();
    void quickChatRequested();
    void openRequested();
    void quitRequested();

private:
    void updateLines();

    AppModel* m_app;
    QPointer<QMenu> m_menu; // without a parent: a window that shows it may take it over
    QSystemTrayIcon* m_tray;
    QAction* m_modelLine;
    QAction* m_downloadLine;
    QAction* m_quickChat;
    QAction* m_open;
    QAction* m_quit;
    bool m_shown = false;
};
