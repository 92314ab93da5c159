#pragma once

#include "Views/Sidebar/SidebarSearchIndex.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QUuid>
#include <functional>
#include <optional>

class AppModel;

// The sidebar's list as rows: the New Chat and Library rows, then per non-empty section its header
// and its conversations. Rows hold ids; what a row shows is read from the application model when it
// is drawn. This is the one place that reads the conversation list.
class SidebarModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum class Kind { newChat, library, header, conversation };

    enum Role {
        KindRole = Qt::UserRole + 1,
        ConversationIDRole, // QUuid
        ModelNameRole,      // short name of the conversation's model, or empty
        UpdatedAtRole,      // QDateTime
        PinnedRole,         // bool
    };

    explicit SidebarModel(AppModel* app, QObject* parent = nullptr);

    // The search text, used exactly as typed; the rows follow at once.
    void setQuery(const QString& query);
    QString query() const { return m_query; }

    // The moment the date sections are measured from; the current time unless set.
    void setClock(std::function<QDateTime()> now);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    Kind kind(int row) const { return m_rows.at(row).kind; }
    std::optional<QUuid> conversationID(int row) const;
    // The row of a conversation the list shows, or -1.
    int rowOf(const QUuid& conversationID) const;
    // Section titles in order, for tests and the look of the list.
    QStringList sectionTitles() const;

    // Works the rows out again from the application model; done on every change of the list.
    void refresh();

    // Folds the conversations' text for search a slice at a time between other events, so that the
    // first letter typed does not wait for all of it.
    void prepareSearch();

Q_SIGNALS:
    // The rows were replaced (not only redrawn): views put back what hangs on a row.
    void rowsRebuilt();

private:
    struct Row {
        Kind kind;
        QString header;
        QUuid id;
        friend bool operator==(const Row&, const Row&) = default;
    };
    QList<Row> buildRows();
    void indexRows();

    AppModel* m_app;
    QString m_query;
    std::function<QDateTime()> m_now;
    QList<Row> m_rows;
    QHash<QUuid, int> m_rowOfID;
    QHash<QUuid, qsizetype> m_positionOfID; // where each conversation sits in the model's list
    SidebarSearchIndex m_index;
};
