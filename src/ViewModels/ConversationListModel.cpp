#include "ViewModels/ConversationListModel.h"

#include "ViewModels/AppModel.h"

ConversationListModel::ConversationListModel(AppModel* app, QObject* parent)
    : QAbstractListModel(parent), m_app(app) {
    reload();
    connect(app, &AppModel::conversationInserted, this, [this](const QUuid& id, int index) {
        beginInsertRows(QModelIndex(), index, index);
        m_ids.insert(index, id);
        endInsertRows();
    });
    connect(app, &AppModel::conversationRemoved, this, [this](const QUuid&, int index) {
        beginRemoveRows(QModelIndex(), index, index);
        m_ids.removeAt(index);
        endRemoveRows();
    });
    connect(app, &AppModel::conversationChanged, this, [this](const QUuid& id) {
        const int row = rowOf(id);
        if (row >= 0)
            Q_EMIT dataChanged(index(row), index(row));
    });
    connect(app, &AppModel::conversationsReset, this, [this] {
        beginResetModel();
        reload();
        endResetModel();
    });
}

void ConversationListModel::reload() {
    m_ids.clear();
    if (!m_app)
        return;
    for (const Conversation& c : m_app->conversations())
        m_ids.append(c.id);
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_ids.size());
}

int ConversationListModel::rowOf(const QUuid& conversationID) const {
    return int(m_ids.indexOf(conversationID));
}

QUuid ConversationListModel::idAt(int row) const {
    return row >= 0 && row < m_ids.size() ? m_ids[row] : QUuid();
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!m_app || !index.isValid() || index.row() >= m_ids.size())
        return {};
    // By id: while a change is being announced the list may already hold rows not yet shown.
    const Conversation* found = m_app->find(m_ids[index.row()]);
    if (!found)
        return {};
    const Conversation& c = *found;
    switch (role) {
    case IdRole:
        return c.id;
    case Qt::DisplayRole:
    case TitleRole:
        return c.title;
    case PinnedRole:
        return c.pinned;
    case UpdatedAtRole:
        return c.updatedAt;
    case ModelIDRole:
        return c.modelID.value_or(QString());
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
    return {{IdRole, "id"},
            {TitleRole, "title"},
            {PinnedRole, "pinned"},
            {UpdatedAtRole, "updatedAt"},
            {ModelIDRole, "modelID"}};
}
