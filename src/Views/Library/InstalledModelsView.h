#pragma once

#include "Models/LocalModel.h"
#include "Views/Library/InstalledModelRow.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>

class AppModel;
class QAbstractButton;
class QMessageBox;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

// The Installed tab: every installed model as a row in the store's order, or an empty state, and
// the confirmation through which a row's deletion passes. Rows are kept by repository id and
// updated in place as the store changes.
class InstalledModelsView : public QWidget {
    Q_OBJECT

public:
    InstalledModelsView(AppModel* app, InstalledRowServices services, QWidget* parent = nullptr);

    // The rows in the order shown.
    QList<InstalledModelRow*> rows() const;
    InstalledModelRow* row(const QString& repoID) const { return m_rows.value(repoID); }
    QWidget* emptyState() const { return m_empty; }
    QScrollArea* scrollArea() const { return m_scroll; }

    // The model whose deletion waits for confirmation, and its dialog while shown.
    const std::optional<LocalModel>& deleting() const { return m_deleting; }
    QMessageBox* deleteDialog() const;
    QAbstractButton* confirmDeleteButton() const;

    // Asks for confirmation of a model's deletion (what a row's "Delete…" does).
    void requestDelete(const LocalModel& model);
    // The dialog's destructive button: unloads the model first when the engine holds it or is
    // loading it, then deletes it from the store; its row leaves at once.
    void confirmDelete();
    // The dialog's dismissal: nothing is deleted.
    void dismissDelete();

private:
    void refresh();

    AppModel* m_app;
    InstalledRowServices m_services;
    QStackedLayout* m_stack;
    QWidget* m_empty;
    QScrollArea* m_scroll;
    QWidget* m_column;
    QVBoxLayout* m_rowsLayout;
    QHash<QString, InstalledModelRow*> m_rows;
    // Models being deleted behind an unload: their rows are gone already.
    QSet<QString> m_leaving;

    std::optional<LocalModel> m_deleting;
    QPointer<QMessageBox> m_dialog;
    QPointer<QAbstractButton> m_confirm;
};
