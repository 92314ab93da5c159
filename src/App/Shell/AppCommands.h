#pragma once

#include <QHash>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <functional>

class AppModel;
class QAction;
class QMenuBar;
class QWidget;

// Every menu command of the application with its keyboard shortcut, made once. Windows show them
// in their menu bars and controls (the sidebar's New Chat and Library rows) trigger the same
// actions, so no key sequence is registered twice. A command that acts on views (export, model
// switcher, search) reaches only the active window's views. A command that opens a window or
// panel of its own (Settings…, Compare Models…, Quick Chat) is disabled until its opener is set.
class AppCommands : public QObject {
    Q_OBJECT

public:
    explicit AppCommands(AppModel* app, QObject* parent = nullptr);
    ~AppCommands() override;

    // File
    QAction* newChat() const { return m_newChat; }
    QAction* exportConversation() const { return m_exportConversation; }
    QAction* closeWindow() const { return m_closeWindow; }
    QAction* quit() const { return m_quit; }
    // Edit: the text-editing group, then the application's own
    QAction* undo() const { return m_undo; }
    QAction* redo() const { return m_redo; }
    QAction* cut() const { return m_cut; }
    QAction* copy() const { return m_copy; }
    QAction* paste() const { return m_paste; }
    QAction* selectAll() const { return m_selectAll; }
    QAction* searchChats() const { return m_searchChats; }
    QAction* settings() const { return m_settings; }
    // Model
    QAction* modelSwitcher() const { return m_modelSwitcher; }
    QAction* library() const { return m_library; }
    QAction* compareModels() const { return m_compareModels; }
    QAction* quickChat() const { return m_quickChat; }
    QAction* unloadModel() const { return m_unloadModel; }

    QList<QAction*> all() const;

    // Makes `command` open its window: choosing it calls `open`, and it is enabled exactly while
    // an opener is set (an empty one disables it again).
    void setOpener(QAction* command, std::function<void()> open);

    // The window a command chosen now is meant for: the active window, or the window of the
    // active popup (an open menu); null when none of the application's windows is active.
    static QWidget* targetWindow();

    // Fills a window's menu bar: File, Edit, Model.
    void populate(QMenuBar* menuBar) const;

    // The application's own command keys, which text fields must not take for their own editing
    // (Ctrl+K deletes to the end of the line in a Linux line edit).
    QList<QKeySequence> commandKeys() const;

private:
    QAction* make(const QString& text, const QKeySequence& keys);
    void updateUnloadEnabled();

    AppModel* m_app;
    QAction* m_newChat;
    QAction* m_exportConversation;
    QAction* m_closeWindow;
    QAction* m_quit;
    QAction* m_undo;
    QAction* m_redo;
    QAction* m_cut;
    QAction* m_copy;
    QAction* m_paste;
    QAction* m_selectAll;
    QAction* m_searchChats;
    QAction* m_settings;
    QAction* m_modelSwitcher;
    QAction* m_library;
    QAction* m_compareModels;
    QAction* m_quickChat;
    QAction* m_unloadModel;
    QObject* m_keyGuard;
    QHash<QAction*, std::function<void()>> m_openers;
};
