#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QUuid>

class AppModel;
struct Message;

// The messages of one conversation as a list model, one row per stored message, for the
// transcript. It follows the application model's signals: an appended message inserts its row,
// a replaced one reports its row's data changed, any other change of the messages (or the
// conversation leaving the list) resets the model. The reply still streaming is not a row: the
// chat controller holds it.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1, // QUuid
        RoleRole,                  // QString: "system", "user" or "assistant"
        ContentRole,               // QString, also Qt::DisplayRole
        ThinkingRole,              // QString, empty when none
        DateRole,                  // QDateTime
    };

    explicit MessageListModel(AppModel* app, QObject* parent = nullptr);

    // The conversation shown; none shows no rows.
    void setConversationID(const QUuid& conversationID);
    QUuid conversationID() const { return m_conversationID; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The current message of a row, or null.
    const Message* messageAt(int row) const;

private:
    int storedCount() const;
    void resetRows();

    QPointer<AppModel> m_app;
    QUuid m_conversationID;
    int m_count = 0; // the rows as announced to the views
};
