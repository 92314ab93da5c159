#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>

class AppModel;

// The application model's conversations as a list model, in list order, one row per
// conversation. It follows the application model's signals row by row: a new conversation
// inserts a row, a deleted one removes its row, a changed one reports its row's data changed,
// an archive import resets the model. A row's data is read from the current conversation.
class ConversationListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1, // QUuid
        TitleRole,                 // QString, also Qt::DisplayRole
        PinnedRole,                // bool
        UpdatedAtRole,             // QDateTime
        ModelIDRole,               // QString, empty when none
    };

    explicit ConversationListModel(AppModel* app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The row of a conversation, or -1.
    int rowOf(const QUuid& conversationID) const;
    QUuid idAt(int row) const;

private:
    void reload();

    QPointer<AppModel> m_app;
    QList<QUuid> m_ids; // the rows as announced to the views
};
