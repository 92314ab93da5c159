#pragma once

#include "Models/GenerationParams.h"
#include "Platform/CredentialStore.h"
#include "Platform/CredentialWriter.h"
#include "Services/Setting.h"

#include <QString>
#include <memory>
#include <optional>

// The user's settings, kept in settings.json: read once when the object is made, written whole
// at every assignment (also of the value already held), a change notice only for a value that
// differs (see SettingsDocument). A new setting is one entry below; whoever acts on it reads the
// entry and follows its changes.
//
// The Hub token lives in the credential store: the file always carries "hfToken" as an empty
// text. The store answers asynchronously: the token read at construction arrives as a change of
// `hfToken` (unless the token was assigned meanwhile). A token still found in an older file is
// held at once and moved into the store; the file is rewritten without it only once the store
// has it. With no usable store the token lives in memory for the run and is never written.
class AppSettings : public SettingsDocument {
    Q_OBJECT

public:
    // Without a store, the system's credential store is used.
    explicit AppSettings(std::shared_ptr<CredentialStore> store = nullptr, QObject* parent = nullptr);
    ~AppSettings() override;

    // The model loaded at start and given to new conversations; absent: none.
    Setting<std::optional<QString>> defaultModelID{this, "defaultModelID", std::nullopt};
    Setting<bool> keepModelLoaded{this, "keepModelLoaded", true};
    Setting<QString> hfToken{this, "hfToken", QString(), {.keptElsewhere = [this](const QString& token) {
                                 storeToken(token);
                             }}};
    Setting<bool> autoVerifyDownloads{this, "autoVerifyDownloads", true};
    // The parameters of new conversations, the compare window and Quick Chat.
    Setting<GenerationParams> defaultParams{this, "defaultParams", GenerationParams()};
    // Megabytes; 0 or less applies no limit.
    Setting<qint64> gpuCacheLimitMB{this, "gpuCacheLimitMB", 0};
    // Tokens; 0 is the model's maximum.
    Setting<qint64> contextLengthCap{this, "contextLengthCap", 0};
    // The system prompt of new conversations; empty gives them none.
    Setting<QString> defaultSystemPrompt{this, "defaultSystemPrompt", QString()};
    Setting<bool> menuBarExtraEnabled{this, "menuBarExtraEnabled", true};

private:
    QCoro::Task<> readStoredToken();
    void moveTokenIntoStore(const QString& token);
    void storeToken(const QString& token);

    std::shared_ptr<CredentialStore> m_store;
    CredentialWriter m_writer; // keystrokes reach the store one at a time, the last one winning
    bool m_tokenAssigned = false;
};
