#include "Views/Sidebar/SidebarModel.h"

#include "Concurrency/Async.h"
#include "Models/LocalModel.h"
#include "Services/TextCharacters.h"
#include "ViewModels/AppModel.h"
#include "Views/Sidebar/SidebarRules.h"

#include <QPointer>
#include <QTimeZone>
#include <array>

SidebarModel::SidebarModel(AppModel* app, QObject* parent)
    : QAbstractListModel(parent), m_app(app), m_now([] { return QDateTime::currentDateTime(); }) {
    m_rows = buildRows();
    indexRows();
    // Which conversations show and where follows their list, titles, pins and dates; their messages
    // matter only to a search.
    connect(m_app, &AppModel::conversationInserted, this, &SidebarModel::refresh);
    connect(m_app, &AppModel::conversationRemoved, this, &SidebarModel::refresh);
    connect(m_app, &AppModel::conversationChanged, this, &SidebarModel::refresh);
    connect(m_app, &AppModel::conversationsReset, this, &SidebarModel::refresh);
    auto messagesChanged = [this] {
        if (!m_query.isEmpty())
            refresh();
    };
    connect(m_app, &AppModel::messageAppended, this, messagesChanged);
    connect(m_app, &AppModel::messageReplaced, this, messagesChanged);
    connect(m_app, &AppModel::messagesReset, this, messagesChanged);
}

void SidebarModel::setQuery(const QString& query) {
    if (query == m_query)
        return;
    m_query = query;
    refresh();
}

void SidebarModel::setClock(std::function<QDateTime()> now) {
    m_now = std::move(now);
    refresh();
}

QList<SidebarModel::Row> SidebarModel::buildRows() {
    const QList<Conversation>& conversations = m_app->conversations();
    m_index.retainOnly(conversations);
    const QByteArray needle = SidebarSearchIndex::needle(m_query);
    const SidebarRules::DateBounds bounds(m_now(), QTimeZone::systemTimeZone());

    QList<QUuid> pinned;
    std::array<QList<QUuid>, 4> dated;
    m_positionOfID.clear();
    m_positionOfID.reserve(conversations.size());
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        const Conversation& c = conversations[i];
        m_positionOfID.insert(c.id, i);
        if (!m_index.matches(c, needle))
            continue;
        if (c.pinned)
            pinned.append(c.id);
        else
            dated[static_cast<size_t>(bounds.group(c.updatedAt))].append(c.id);
    }

    QList<Row> rows;
    rows.reserve(conversations.size() + 8);
    rows.append({Kind::newChat, {}, {}});
    rows.append({Kind::library, {}, {}});
    auto section = [&](const QString& title, const QList<QUuid>& ids) {
        if (ids.isEmpty())
            return;
        rows.append({Kind::header, title, {}});
        for (const auto& id : ids)
            rows.append({Kind::conversation, {}, id});
    };
    section(QStringLiteral("Pinned"), pinned);
    for (size_t g = 0; g < dated.size(); ++g)
        section(SidebarRules::title(static_cast<SidebarRules::DateGroup>(g)), dated[g]);
    return rows;
}

void SidebarModel::refresh() {
    QList<Row> rows = buildRows();
    const bool same = rows == m_rows;
    if (same) {
        // Same rows in the same places: only what they show may differ, and an open editor stays.
        if (!m_rows.isEmpty())
            Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
    } else {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    indexRows();
    if (!same)
        Q_EMIT rowsRebuilt();
}

void SidebarModel::indexRows() {
    m_rowOfID.clear();
    m_rowOfID.reserve(m_rows.size());
    for (int r = 0; r < m_rows.size(); ++r)
        if (m_rows[r].kind == Kind::conversation)
            m_rowOfID.insert(m_rows[r].id, r);
}

void SidebarModel::prepareSearch() {
    QPointer<SidebarModel> self(this);
    spawnDetached(this, [self]() -> QCoro::Task<> {
        // About a hundred conversations of fifty messages take a few milliseconds.
        constexpr qsizetype kSliceCharacters = 1'000'000;
        qsizetype next = 0;
        while (self) {
            const QList<Conversation>& conversations = self->m_app->conversations();
            if (next >= conversations.size())
                co_return;
            qsizetype characters = 0;
            while (next < conversations.size() && characters < kSliceCharacters) {
                const Conversation& c = conversations[next++];
                self->m_index.prepare(c);
                characters += c.title.size() + c.packedMessages.size();
                for (const auto& m : c.messages)
                    characters += m.content.size();
            }
            co_await sleepFor(std::chrono::milliseconds(0));
        }
    });
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

std::optional<QUuid> SidebarModel::conversationID(int row) const {
    if (row < 0 || row >= m_rows.size() || m_rows[row].kind != Kind::conversation)
        return std::nullopt;
    return m_rows[row].id;
}

int SidebarModel::rowOf(const QUuid& conversationID) const {
    return m_rowOfID.value(conversationID, -1);
}

QStringList SidebarModel::sectionTitles() const {
    QStringList titles;
    for (const auto& r : m_rows)
        if (r.kind == Kind::header)
            titles.append(r.header);
    return titles;
}

Qt::ItemFlags SidebarModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    switch (m_rows[index.row()].kind) {
    case Kind::conversation:
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    case Kind::newChat:
    case Kind::library:
        return Qt::ItemIsEnabled;
    case Kind::header:
        break;
    }
    return Qt::NoItemFlags;
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows[index.row()];
    if (role == KindRole)
        return int(row.kind);
    switch (row.kind) {
    case Kind::newChat:
        return role == Qt::DisplayRole ? QVariant(QStringLiteral("New Chat")) : QVariant();
    case Kind::library:
        return role == Qt::DisplayRole ? QVariant(QStringLiteral("Library")) : QVariant();
    case Kind::header:
        return role == Qt::DisplayRole ? QVariant(row.header) : QVariant();
    case Kind::conversation:
        break;
    }
    if (role == ConversationIDRole)
        return row.id;
    const qsizetype position = m_positionOfID.value(row.id, -1);
    const QList<Conversation>& conversations = m_app->conversations();
    if (position < 0 || position >= conversations.size() || conversations[position].id != row.id)
        return {};
    const Conversation* c = &conversations[position];
    switch (role) {
    case Qt::DisplayRole:
        return TextCharacters::shownLeading(c->title, 300); // more than a row can show
    case Qt::EditRole:
        return c->title;
    case ModelNameRole:
        return c->modelID ? shortModelName(*c->modelID) : QString();
    case UpdatedAtRole:
        return c->updatedAt;
    case PinnedRole:
        return c->pinned;
    default:
        return {};
    }
}
