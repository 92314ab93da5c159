#pragma once

#include "Services/ExportService.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <optional>

class QAction;
class AppModel;
class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QToolButton;
class SidebarModel;
class SidebarRowDelegate;
class LoadedModelChip;

// The sidebar column: the wordmark, the search field, the list of the New Chat and Library rows
// and the conversations by section, and the footer with the settings button and the loaded-model
// chip. Its search text and rename state are its own and start empty each time it is made.
class SidebarView : public QWidget {
    Q_OBJECT

public:
    // The application's commands that the sidebar's rows and buttons trigger; the shell makes
    // them, so their keys are registered once.
    struct Commands {
        QAction* newChat;
        QAction* library;
        QAction* settings;
    };

    SidebarView(AppModel* app, Commands commands, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_searchField; }
    QListView* list() const { return m_list; }
    SidebarModel* model() const { return m_model; }

    // The rename in progress: the row of renamingID shows a field holding renameText.
    std::optional<QUuid> renamingID() const { return m_renamingID; }
    QString renameText() const { return m_renameText; }
    // The editor of the row being renamed, when that row is shown.
    QLineEdit* renameField() const;

    void setRenameText(const QString& text);

    // The context menu's actions, run on the conversation with id.
    void beginRename(const QUuid& id);
    void commitRename();
    void exportMarkdown(const QUuid& id);
    void exportPDF(const QUuid& id);
    // Asks before deleting; the conversation goes only when the user confirms.
    void askDelete(const QUuid& id);
    // The open delete question, if any.
    class QMessageBox* deleteDialog() const;
    // The row's context menu as it would open (the caller owns it).
    class QMenu* makeContextMenu(const QUuid& id, QWidget* parent);

    // Where the export items ask the user to save; a real save dialog unless set.
    void setSaveLocation(ExportService::SaveLocation chooseLocation);

    // Gives the search field keyboard focus (the "Search Chats" command).
    void focusSearch();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void syncSelection();
    void rowClicked(const QModelIndex& index);
    void selectionWritten();
    void reopenRenameField();
    void showContextMenu(const QPoint& position);

    AppModel* m_app;
    Commands m_commands;
    SidebarModel* m_model;
    SidebarRowDelegate* m_delegate;
    QLineEdit* m_searchField;
    QListView* m_list;
    QToolButton* m_settingsButton;
    LoadedModelChip* m_chip;
    std::optional<QUuid> m_renamingID;
    QString m_renameText;
    ExportService::SaveLocation m_saveLocation;
    QPointer<class QMessageBox> m_deleteDialog;
    bool m_syncing = false;
    bool m_renameHadFocus = false;
};
