#pragma once

#include "Engine/GenerationParams.h"
#include "Platform/CredentialStore.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

// The user's nine settings, read from settings.json once and written whole at every assignment
// (also of the value already held); a change notice only for a value that differs. The Hub token
// lives in the credential store: the file always carries "hfToken" as an empty text.
//
// The store answers asynchronously: the token read at construction arrives through
// hfTokenChanged (unless the token was assigned meanwhile). A token still found in an older file
// is held at once and moved into the store; the file is rewritten without it only once the store
// has it. With no usable store the token lives in memory for the run and is never written.
class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool keepModelLoaded READ keepModelLoaded WRITE setKeepModelLoaded NOTIFY keepModelLoadedChanged)
    Q_PROPERTY(QString hfToken READ hfToken WRITE setHfToken NOTIFY hfTokenChanged)
    Q_PROPERTY(bool autoVerifyDownloads READ autoVerifyDownloads WRITE setAutoVerifyDownloads NOTIFY
                   autoVerifyDownloadsChanged)
    Q_PROPERTY(
        qint64 gpuCacheLimitMB READ gpuCacheLimitMB WRITE setGpuCacheLimitMB NOTIFY gpuCacheLimitMBChanged)
    Q_PROPERTY(qint64 contextLengthCap READ contextLengthCap WRITE setContextLengthCap NOTIFY
                   contextLengthCapChanged)
    Q_PROPERTY(QString defaultSystemPrompt READ defaultSystemPrompt WRITE setDefaultSystemPrompt NOTIFY
                   defaultSystemPromptChanged)
    Q_PROPERTY(bool menuBarExtraEnabled READ menuBarExtraEnabled WRITE setMenuBarExtraEnabled NOTIFY
                   menuBarExtraEnabledChanged)

public:
    // Without a store, the system's credential store is used.
    explicit AppSettings(std::shared_ptr<CredentialStore> store = nullptr, QObject* parent = nullptr);
    ~AppSettings() override;

    const std::optional<QString>& defaultModelID() const { return defaultModelID_; }
    bool keepModelLoaded() const { return keepModelLoaded_; }
    const QString& hfToken() const { return hfToken_; }
    bool autoVerifyDownloads() const { return autoVerifyDownloads_; }
    const GenerationParams& defaultParams() const { return defaultParams_; }
    qint64 gpuCacheLimitMB() const { return gpuCacheLimitMB_; }
    qint64 contextLengthCap() const { return contextLengthCap_; }
    const QString& defaultSystemPrompt() const { return defaultSystemPrompt_; }
    bool menuBarExtraEnabled() const { return menuBarExtraEnabled_; }

    void setDefaultModelID(const std::optional<QString>& value);
    void setKeepModelLoaded(bool value);
    void setHfToken(const QString& value);
    void setAutoVerifyDownloads(bool value);
    void setDefaultParams(const GenerationParams& value);
    void setGpuCacheLimitMB(qint64 value);
    void setContextLengthCap(qint64 value);
    void setDefaultSystemPrompt(const QString& value);
    void setMenuBarExtraEnabled(bool value);

signals:
    void defaultModelIDChanged();
    void keepModelLoadedChanged();
    void hfTokenChanged();
    void autoVerifyDownloadsChanged();
    void defaultParamsChanged();
    void gpuCacheLimitMBChanged();
    void contextLengthCapChanged();
    void defaultSystemPromptChanged();
    void menuBarExtraEnabledChanged();

private:
    struct Persisted;

    template <typename T, typename Same>
    void assign(T& field, const T& value, void (AppSettings::*changed)(), Same same);
    void persist();
    QCoro::Task<> readStoredToken();
    QCoro::Task<> moveTokenIntoStore(QString token);
    void storeToken(const QString& token);

    std::shared_ptr<CredentialStore> store_;
    std::optional<QString> defaultModelID_;
    bool keepModelLoaded_ = true;
    QString hfToken_;
    bool autoVerifyDownloads_ = true;
    GenerationParams defaultParams_;
    qint64 gpuCacheLimitMB_ = 0;
    qint64 contextLengthCap_ = 0;
    QString defaultSystemPrompt_;
    bool menuBarExtraEnabled_ = true;
    bool tokenAssigned_ = false;
};
