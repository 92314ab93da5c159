#include "ViewModels/AppModel.h"

#include "Concurrency/Async.h"
#include "Services/PersistenceService.h"
#include "ViewModels/CacheLimit.h"
#include "ViewModels/ChatController.h"

#include <QDir>
#include <QPointer>
#include <limits>
#include <utility>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <orvik/memory.h>

AppModel::AppModel(QObject* parent) : AppModel(Environment(), parent) {}

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)) {
    // What a save killed halfway left is not a document. Read in the background, the folder may
    // be large: the copies go there too, while this thread's own saves are kept from them.
    if (!m_environment.readConversationsInBackground)
        PersistenceService::removeLeftoverCopies();
    m_engine = new InferenceEngine(this, m_environment.clock);
    m_settings = new AppSettings(m_environment.credentials, this);
    m_store = new ModelStore(PersistenceService::appSupportDirectory() + QStringLiteral("/Models"), this);
    const QString token = m_settings->hfToken();
    m_downloads = new DownloadManager(
        HubService(token.isEmpty() ? std::nullopt : std::optional<QString>(token), m_environment.hubBaseUrl),
        m_store, this);
    m_personaStore = new PersonaStore(this);
    m_promptLibrary = new PromptLibrary(this);
    m_chat = new ChatController(m_engine, this, this);
    m_chat->setClock(m_environment.clock);

    // A new token replaces the download manager's Hub client.
    m_settings->hfToken.onChange(this, [this] {
        const QString t = m_settings->hfToken();
        m_downloads->setHub(
            HubService(t.isEmpty() ? std::nullopt : std::optional<QString>(t), m_environment.hubBaseUrl));
    });
    // A changed limit is applied at once; 0 or less applies nothing, so the last limit stays.
    m_settings->gpuCacheLimitMB.onChange(this, [this] {
        if (const std::optional<qint64> bytes = CacheLimit::bytes(m_settings->gpuCacheLimitMB()))
            orvik::memory::setCacheLimit(size_t(*bytes));
    });

    // Between its own loads and unloads the application shows what the engine reports, so a
    // running reply shows as generating.
    connect(m_engine, &InferenceEngine::stateChanged, this, [this] {
        if (m_commandsRunning == 0)
            setEngineState(m_engine->state());
    });

    QPointer<AppModel> self(this);
    if (m_environment.readConversationsInBackground) {
        spawnDetached(this, [self]() -> QCoro::Task<> {
            auto read = [] {
                PersistenceService::removeLeftoverCopies();
                return PersistenceService::loadConversations();
            };
            QList<Conversation> conversations = co_await runBlocking(std::move(read));
#ifdef __GLIBC__
            // The read parsed every file into a tree it then let go: hand those pages back rather
            // than keep the whole read's working memory resident for the rest of the run.
            malloc_trim(0);
#endif
            if (self)
                self->applyReadConversations(std::move(conversations));
        });
    } else {
        applyReadConversations(PersistenceService::loadConversations());
    }

    // A stored limit too large for a byte count (a hand-edited file) is not applied.
    if (const std::optional<qint64> bytes = CacheLimit::bytes(m_settings->gpuCacheLimitMB()))
        orvik::memory::setCacheLimit(size_t(*bytes));

    if (const auto& id = m_settings->defaultModelID(); id && m_store->model(*id)) {
        spawnDetached(this, [self, repoID = *id]() -> QCoro::Task<> {
            if (self)
                co_await self->loadModel(repoID);
        });
    }
    spawnDetached(this, [self]() -> QCoro::Task<> {
        if (self)
            co_await self->memoryTicker();
    });
}

AppModel::~AppModel() {
    m_lifetime.cancel();
}

void AppModel::applyReadConversations(QList<Conversation> read) {
    if (m_conversations.isEmpty() && m_deletedWhileReading.isEmpty()) {
        m_conversations = std::move(read);
    } else {
        QSet<QUuid> present;
        for (const Conversation& c : std::as_const(m_conversations))
            present.insert(c.id);
        for (Conversation& c : read)
            if (!present.contains(c.id) && !m_deletedWhileReading.contains(c.id))
                m_conversations.append(std::move(c));
    }
    m_deletedWhileReading.clear();
    m_conversationsLoaded = true;
    Q_EMIT conversationsReset();
    if (m_conversations.isEmpty())
        newConversation();
    else if (!m_selectedConversationID)
        setSelectedConversationID(m_conversations.first().id);
    Q_EMIT conversationsLoadedChanged();
}

void AppModel::setConversations(QList<Conversation> conversations) {
    if (conversations == m_conversations)
        return;
    m_conversations = std::move(conversations);
    Q_EMIT conversationsReset();
}

const Conversation* AppModel::find(const QUuid& conversationID) const {
    const qsizetype at = indexOf(conversationID);
    if (at < 0)
        return nullptr;
    if (const Conversation& seen = std::as_const(m_conversations)[at]; !seen.isPacked())
        return &seen; // no write access, so a list shared with an export running is not copied
    // Opening a conversation decodes its messages, which were checked when its file was read.
    Conversation& c = m_conversations[at];
    return c.unpack() ? &c : nullptr;
}

qsizetype AppModel::indexOf(const QUuid& conversationID) const {
    for (qsizetype i = 0; i < m_conversations.size(); ++i)
        if (m_conversations[i].id == conversationID)
            return i;
    return -1;
}

void AppModel::replaceAt(qsizetype index, Conversation conversation) {
    Conversation& existing = m_conversations[index];
    // The messages are compared below, decoded; text that does not decode compares as none.
    existing.unpack();
    conversation.unpack();
    const QUuid id = existing.id;
    const QList<Message> before = existing.messages;
    const bool fieldsChanged =
        existing.title != conversation.title || existing.modelID != conversation.modelID ||
        existing.systemPrompt != conversation.systemPrompt || !(existing.params == conversation.params) ||
        existing.pinned != conversation.pinned || existing.createdAt != conversation.createdAt ||
        existing.updatedAt != conversation.updatedAt;
    existing = std::move(conversation);
    const QList<Message>& after = m_conversations[index].messages;

    if (fieldsChanged)
        Q_EMIT conversationChanged(id);
    if (before == after)
        return;
    const qsizetype common = std::min(before.size(), after.size());
    qsizetype firstDifference = 0;
    while (firstDifference < common && before[firstDifference] == after[firstDifference])
        ++firstDifference;
    if (firstDifference == before.size()) {
        // Messages added at the end.
        for (qsizetype i = before.size(); i < after.size(); ++i)
            Q_EMIT messageAppended(id, int(i));
    } else if (before.size() == after.size()) {
        for (qsizetype i = firstDifference; i < after.size(); ++i)
            if (!(before[i] == after[i]))
                Q_EMIT messageReplaced(id, int(i));
    } else {
        Q_EMIT messagesReset(id);
    }
}

void AppModel::setSelectedConversationID(std::optional<QUuid> id) {
    if (id == m_selectedConversationID)
        return;
    m_selectedConversationID = id;
    Q_EMIT selectedConversationIDChanged();
}

void AppModel::setEngineState(const EngineState& state) {
    if (state == m_engineState)
        return;
    m_engineState = state;
    Q_EMIT engineStateChanged();
}

void AppModel::setLiveMemoryBytes(qint64 bytes) {
    if (bytes == m_liveMemoryBytes)
        return;
    m_liveMemoryBytes = bytes;
    Q_EMIT liveMemoryBytesChanged();
}

void AppModel::setLastError(std::optional<QString> error) {
    if (error == m_lastError)
        return;
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
}

void AppModel::setRoute(DetailRoute route) {
    if (route == m_route)
        return;
    m_route = route;
    Q_EMIT routeChanged();
}

QCoro::Task<> AppModel::loadModel(QString repoID) {
    // Its folder is about to go: a load now would read files being removed.
    if (m_deletingModels.contains(repoID)) {
        setLastError(repoID + QStringLiteral(" is being deleted."));
        co_return;
    }
    const std::optional<LocalModel> model = m_store->model(repoID);
    if (!model) {
        setLastError(repoID + QStringLiteral(" is not downloaded."));
        co_return;
    }
    const quint64 epoch = ++m_loadEpoch;
    ++m_commandsRunning;
    setEngineState(EngineState::loading(repoID));
    QPointer<AppModel> self(this);
    std::optional<QString> failure;
    try {
        co_await m_engine->load(*model);
    } catch (const AppError& e) {
        failure = e.errorDescription();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    --m_commandsRunning;
    // Every load keeps its own outcome: a failure is shown, a success marks the model used.
    if (failure)
        setLastError(failure);
    else
        m_store->markUsed(repoID);
    // A later load or unload has taken over: it decides what is shown.
    if (epoch != m_loadEpoch)
        co_return;
    if (failure) {
        setEngineState(EngineState::unloaded());
        co_return;
    }
    setEngineState(m_engine->state());
    if (auto selected = selectedConversation()) {
        selected->modelID = repoID;
        update(*selected, false);
    }
}

QCoro::Task<> AppModel::unloadModel() {
    const quint64 epoch = ++m_loadEpoch;
    ++m_commandsRunning;
    QPointer<AppModel> self(this);
    co_await m_engine->unload();
    if (!self)
        co_return;
    --m_commandsRunning;
    if (epoch != m_loadEpoch)
        co_return;
    setEngineState(EngineState::unloaded());
    setLiveMemoryBytes(0);
}

QCoro::Task<> AppModel::deleteModel(QString repoID) {
    if (m_deletingModels.contains(repoID))
        co_return;
    m_deletingModels.insert(repoID);
    QPointer<AppModel> self(this);
    const bool held = (!m_engineState.isUnloaded() && m_engineState.repoID() == repoID) ||
                      (m_engine->currentModel() && m_engine->currentModel()->repoID == repoID);
    if (held) {
        // The unload waits for a load of it that is still running.
        co_await unloadModel();
        if (!self)
            co_return;
    }
    m_store->deleteModel(repoID);
    m_deletingModels.remove(repoID);
}

QCoro::Task<> AppModel::memoryTicker() {
    QPointer<AppModel> self(this);
    const CancellationToken lifetime = m_lifetime;
    const auto interval = m_environment.memoryTickInterval;
    while (!lifetime.isCancelled()) {
        co_await sleepFor(interval, lifetime);
        if (!self || lifetime.isCancelled())
            co_return;
        if (!m_engineState.isUnloaded())
            setLiveMemoryBytes(static_cast<qint64>(orvik::memory::activeMemory()));
    }
}

Conversation AppModel::newConversation(const std::optional<Persona>& persona) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("New Chat");
    if (!m_engineState.isUnloaded())
        c.modelID = m_engineState.repoID();
    else
        c.modelID = m_settings->defaultModelID();
    if (persona)
        c.systemPrompt = persona->systemPrompt;
    else if (!m_settings->defaultSystemPrompt().isEmpty())
        c.systemPrompt = m_settings->defaultSystemPrompt();
    c.params = persona && persona->params ? *persona->params : m_settings->defaultParams();
    c.createdAt = c.updatedAt = m_environment.clock->currentDateTimeUtc();
    if (persona) {
        c.title = persona->name;
        if (persona->preferredModelID)
            c.modelID = persona->preferredModelID;
    }
    m_conversations.prepend(c);
    Q_EMIT conversationInserted(c.id, 0);
    setSelectedConversationID(c.id);
    setRoute(DetailRoute::chat);
    PersistenceService::save(c);
    return c;
}

void AppModel::update(Conversation conversation, bool touch) {
    if (touch)
        conversation.updatedAt = m_environment.clock->currentDateTimeUtc();
    if (const qsizetype at = indexOf(conversation.id); at >= 0 && !(m_conversations[at] == conversation))
        replaceAt(at, conversation);
    PersistenceService::save(conversation);
}

bool AppModel::modify(const QUuid& conversationID, const std::function<void(Conversation&)>& change,
                      bool touch) {
    auto current = conversation(conversationID);
    if (!current)
        return false;
    change(*current);
    update(std::move(*current), touch);
    return true;
}

void AppModel::deleteConversation(const QUuid& conversationID) {
    for (qsizetype at; (at = indexOf(conversationID)) >= 0;) {
        m_conversations.removeAt(at);
        Q_EMIT conversationRemoved(conversationID, int(at));
    }
    PersistenceService::deleteConversation(conversationID);
    m_engine->forgetConversation(conversationID);
    if (!m_conversationsLoaded)
        m_deletedWhileReading.insert(conversationID);
    if (m_selectedConversationID == conversationID)
        setSelectedConversationID(
            m_conversations.isEmpty() ? std::nullopt : std::optional<QUuid>(m_conversations.first().id));
}

void AppModel::togglePin(const QUuid& conversationID) {
    modify(
        conversationID, [](Conversation& c) { c.pinned = !c.pinned; }, false);
}

std::optional<Conversation> AppModel::conversation(const QUuid& conversationID) const {
    if (const Conversation* c = find(conversationID))
        return *c;
    return std::nullopt;
}

std::optional<Conversation> AppModel::selectedConversation() const {
    if (!m_selectedConversationID)
        return std::nullopt;
    return conversation(*m_selectedConversationID);
}

QList<AppModel::SidebarGroup> AppModel::sidebarGroups(const QString& query) const {
    return sidebarGroups(query, m_environment.clock->currentDateTimeUtc());
}

QList<AppModel::SidebarGroup> AppModel::sidebarGroups(const QString& query, const QDateTime& now) const {
    // Letter case is ignored, accents are not; composed and decomposed letters match.
    const QString needle = query.normalized(QString::NormalizationForm_C);
    auto matches = [&](const Conversation& c) {
        if (needle.isEmpty())
            return true;
        if (c.title.normalized(QString::NormalizationForm_C).contains(needle, Qt::CaseInsensitive))
            return true;
        for (const auto& m : c.readMessages().value_or(QList<Message>()))
            if (m.content.normalized(QString::NormalizationForm_C).contains(needle, Qt::CaseInsensitive))
                return true;
        return false;
    };

    const QDateTime localNow = now.toLocalTime();
    const QDate today = localNow.date();
    const QDateTime weekAgo = localNow.addDays(-7);
    SidebarGroup pinned{QStringLiteral("Pinned"), {}};
    QList<SidebarGroup> dated = {{QStringLiteral("Today"), {}},
                                 {QStringLiteral("Yesterday"), {}},
                                 {QStringLiteral("Previous 7 Days"), {}},
                                 {QStringLiteral("Older"), {}}};
    for (const auto& c : m_conversations) {
        if (!matches(c))
            continue;
        if (c.pinned) {
            pinned.conversationIDs.append(c.id);
            continue;
        }
        const QDateTime when = c.updatedAt.toLocalTime();
        int group = 3;
        if (when.date() == today)
            group = 0;
        else if (when.date() == today.addDays(-1))
            group = 1;
        else if (when > weekAgo)
            group = 2;
        dated[group].conversationIDs.append(c.id);
    }
    QList<SidebarGroup> groups;
    if (!pinned.conversationIDs.isEmpty())
        groups.append(pinned);
    for (const auto& g : dated)
        if (!g.conversationIDs.isEmpty())
            groups.append(g);
    return groups;
}
