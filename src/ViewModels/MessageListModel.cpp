#include "ViewModels/MessageListModel.h"

#include "ViewModels/AppModel.h"

MessageListModel::MessageListModel(AppModel* app, QObject* parent) : QAbstractListModel(parent), m_app(app) {
    connect(app, &AppModel::messageAppended, this, [this](const QUuid& id, int index) {
        if (id != m_conversationID)
            return;
        beginInsertRows(QModelIndex(), index, index);
        m_count = index + 1;
        endInsertRows();
    });
    connect(app, &AppModel::messageReplaced, this, [this](const QUuid& id, int index) {
        if (id == m_conversationID)
            Q_EMIT dataChanged(this->index(index), this->index(index));
    });
    connect(app, &AppModel::messagesReset, this, [this](const QUuid& id) {
        if (id == m_conversationID)
            resetRows();
    });
    connect(app, &AppModel::conversationRemoved, this, [this](const QUuid& id, int) {
        if (id == m_conversationID)
            resetRows();
    });
    connect(app, &AppModel::conversationInserted, this, [this](const QUuid& id, int) {
        if (id == m_conversationID)
            resetRows();
    });
    connect(app, &AppModel::conversationsReset, this, [this] { resetRows(); });
}

void MessageListModel::setConversationID(const QUuid& conversationID) {
    if (conversationID == m_conversationID)
        return;
    m_conversationID = conversationID;
    resetRows();
}

int MessageListModel::storedCount() const {
    const Conversation* c = m_app ? m_app->find(m_conversationID) : nullptr;
    return c ? int(c->messages.size()) : 0;
}

void MessageListModel::resetRows() {
    beginResetModel();
    m_count = storedCount();
    endResetModel();
}

int MessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_count;
}

const Message* MessageListModel::messageAt(int row) const {
    const Conversation* c = m_app ? m_app->find(m_conversationID) : nullptr;
    if (!c || row < 0 || row >= m_count || row >= c->messages.size())
        return nullptr;
    return &c->messages[row];
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    const Message* m = index.isValid() ? messageAt(index.row()) : nullptr;
    if (!m)
        return {};
    switch (role) {
    case IdRole:
        return m->id;
    case RoleRole:
        return Message::roleName(m->role);
    case Qt::DisplayRole:
    case ContentRole:
        return m->content;
    case ThinkingRole:
        return m->thinking.value_or(QString());
    case DateRole:
        return m->date;
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{IdRole, "id"},
            {RoleRole, "role"},
            {ContentRole, "content"},
            {ThinkingRole, "thinking"},
            {DateRole, "date"}};
}
