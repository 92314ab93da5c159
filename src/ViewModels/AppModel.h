#pragma once

#include "Concurrency/Clock.h"
#include "Engine/EngineValues.h"
#include "Engine/InferenceEngine.h"
#include "Hub/DownloadManager.h"
#include "Hub/ModelStore.h"
#include "Models/Conversation.h"
#include "Models/Persona.h"
#include "Platform/CredentialStore.h"
#include "Services/AppSettings.h"
#include "Services/PersonaStore.h"
#include "Services/PromptLibrary.h"
#include "ViewModels/ConversationStore.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

// The root object of the graphical application: builds and owns the settings, the model store,
// the download manager, the engine, the persona and template stores and the conversation list,
// and keeps the application-wide view state. Used only on the main thread.
class ChatController;

class AppModel : public QObject, public ConversationStore {
    Q_OBJECT

public:
    enum class DetailRoute { chat, library };

    // A sidebar section: its title and the ids of its conversations, in list order. Rows read the
    // current values through conversation(id) / find(id).
    struct SidebarGroup {
        QString title;
        QList<QUuid> conversationIDs;
        friend bool operator==(const SidebarGroup&, const SidebarGroup&) = default;
    };

    // What the application takes from its surroundings; tests give their own.
    struct Environment {
        std::shared_ptr<CredentialStore> credentials; // none: the system's credential store
        QUrl hubBaseUrl = HubService::publicHub();
        std::chrono::milliseconds memoryTickInterval{2000};
        std::shared_ptr<const Clock> clock = Clock::system(); // the dates conversations and messages carry
        // The conversation files are read on a worker thread and come into the list when read
        // (conversationsLoaded), so the window answers at once however many there are. Off: they
        // are read before the constructor returns.
        bool readConversationsInBackground = false;
    };

    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(Environment environment, QObject* parent = nullptr);
    ~AppModel() override;

    AppSettings* settings() const { return m_settings; }
    ModelStore* store() const { return m_store; }
    DownloadManager* downloads() const { return m_downloads; }
    InferenceEngine* engine() const { return m_engine; }
    PersonaStore* personaStore() const { return m_personaStore; }
    PromptLibrary* promptLibrary() const { return m_promptLibrary; }
    ChatController* chat() const { return m_chat; }
    // The application's clock: the dates it stamps, the live rate, the pause before a search.
    const std::shared_ptr<const Clock>& clock() const { return m_environment.clock; }

    // The list as read: a conversation's messages may still be packed (Conversation::unpack).
    const QList<Conversation>& conversations() const { return m_conversations; }
    // False while the conversation files are still being read in the background.
    bool conversationsLoaded() const { return m_conversationsLoaded; }
    // The archive import extends and re-sorts the list through this; signals conversationsReset.
    void setConversations(QList<Conversation> conversations);
    // The current value of a conversation, its messages decoded (in the list, in place, once), or
    // null, also when its messages do not decode; valid until the list next changes.
    const Conversation* find(const QUuid& conversationID) const;
    // Its position in the list, or -1.
    qsizetype indexOf(const QUuid& conversationID) const;
    std::optional<QUuid> selectedConversationID() const { return m_selectedConversationID; }
    void setSelectedConversationID(std::optional<QUuid> id);
    // The engine's state: loading and ready as this model's loads and unloads decide them (the last
    // one asked for wins), and between them whatever the engine reports, generating included.
    EngineState engineState() const { return m_engineState; }
    qint64 liveMemoryBytes() const { return m_liveMemoryBytes; }
    std::optional<QString> lastError() const { return m_lastError; }
    void setLastError(std::optional<QString> error);
    DetailRoute route() const { return m_route; }
    void setRoute(DetailRoute route);

    // Refused, with a sentence, for a model that is being deleted.
    QCoro::Task<> loadModel(QString repoID);
    QCoro::Task<> unloadModel();
    // Removes an installed model: the engine lets go of it first when it holds or loads it, and
    // until the folder is gone no load of it starts.
    QCoro::Task<> deleteModel(QString repoID);
    bool isDeletingModel(const QString& repoID) const { return m_deletingModels.contains(repoID); }

    Conversation newConversation(const std::optional<Persona>& persona = std::nullopt);
    void update(Conversation conversation, bool touch) override;
    // Applies change to the current version of the conversation in the list and writes it, so a
    // view never writes back a stale copy; false when the list holds no such conversation.
    bool modify(const QUuid& conversationID, const std::function<void(Conversation&)>& change,
                bool touch) override;
    void deleteConversation(const QUuid& conversationID);
    void togglePin(const QUuid& conversationID);
    std::optional<Conversation> selectedConversation() const;
    std::optional<Conversation> conversation(const QUuid& conversationID) const override;
    // The failure goes to the main window's alert.
    void reportError(const QString& sentence) override { setLastError(sentence); }
    QList<SidebarGroup> sidebarGroups(const QString& query) const;
    // The same with the current time given, for a fixed clock.
    QList<SidebarGroup> sidebarGroups(const QString& query, const QDateTime& now) const;

    // Each signal below fires once per real change, after the change, never for an equal value.
Q_SIGNALS:
    // A conversation came into the list at `index` (a new one: always 0).
    void conversationInserted(const QUuid& conversationID, int index);
    // A conversation left the list; `index` is where it stood.
    void conversationRemoved(const QUuid& conversationID, int index);
    // A stored field other than the messages changed: title, pin, model, system prompt,
    // parameters or dates.
    void conversationChanged(const QUuid& conversationID);
    // A message was added at `index`, the end of the conversation's messages.
    void messageAppended(const QUuid& conversationID, int index);
    // The message at `index` now holds another value; the count of messages is unchanged.
    void messageReplaced(const QUuid& conversationID, int index);
    // The messages changed in another way (cut after an edit, one deleted): read them again.
    void messagesReset(const QUuid& conversationID);
    // The whole list was replaced (archive import): read it again.
    void conversationsReset();
    // The conversation files have been read and their conversations are in the list (once).
    void conversationsLoadedChanged();
    void selectedConversationIDChanged();
    void engineStateChanged();
    void liveMemoryBytesChanged();
    void lastErrorChanged();
    void routeChanged();

private:
    // Adds what was read from disk behind what the list holds already (made while reading, so
    // newer), and selects the first conversation or makes one when there is none.
    void applyReadConversations(QList<Conversation> read);
    void setEngineState(const EngineState& state);
    // Replaces the conversation at `index` and signals what differs.
    void replaceAt(qsizetype index, Conversation conversation);
    void setLiveMemoryBytes(qint64 bytes);
    QCoro::Task<> memoryTicker();

    Environment m_environment;
    InferenceEngine* m_engine;
    AppSettings* m_settings;
    ModelStore* m_store;
    DownloadManager* m_downloads;
    PersonaStore* m_personaStore;
    PromptLibrary* m_promptLibrary;
    ChatController* m_chat;

    // Looking a conversation up decodes its packed messages in place: the value stays the same.
    mutable QList<Conversation> m_conversations;
    bool m_conversationsLoaded = false;
    QSet<QUuid> m_deletedWhileReading; // their files may have been read before they went
    std::optional<QUuid> m_selectedConversationID;
    EngineState m_engineState;
    qint64 m_liveMemoryBytes = 0;
    std::optional<QString> m_lastError;
    DetailRoute m_route = DetailRoute::chat;

    QSet<QString> m_deletingModels;
    quint64 m_loadEpoch = 0;   // the last load or unload asked for wins
    int m_commandsRunning = 0; // loads and unloads not yet ended; while any runs they set the state
    CancellationToken m_lifetime;
};
