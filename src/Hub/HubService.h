#pragma once

// The client of the Hugging Face Hub's HTTP API: model search, the paged file listing of a
// repository, the files a model needs, and the address of a file's content. A value holding an
// optional access token and the Hub's base address; every operation stands alone.

#include "Concurrency/CancellationToken.h"
#include "Errors/AppError.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <variant>

class QNetworkAccessManager;

namespace Json {
class Value;
}

class HubService {
public:
    enum class Scope { featured, mlxCommunity, allMLX };
    enum class Sort { downloads, likes, newest };

    // Whether access to a repository must be approved: the Hub sends a flag or a text mode.
    struct GatedValue {
        std::variant<bool, QString> value;

        static GatedValue flag(bool on) { return {on}; }
        static GatedValue mode(QString text) { return {std::move(text)}; }
        bool isFlag() const { return std::holds_alternative<bool>(value); }

        friend bool operator==(const GatedValue& a, const GatedValue& b);
    };

    struct ModelConfigInfo {
        std::optional<QString> modelType; // JSON key "model_type"

        friend bool operator==(const ModelConfigInfo& a, const ModelConfigInfo& b);
    };

    // One search result; identified by `id` in lists, compared by every field.
    struct ModelSummary {
        QString id;
        std::optional<qint64> likes;
        std::optional<qint64> downloads;
        std::optional<GatedValue> gated;
        std::optional<QStringList> tags;
        std::optional<QDateTime> createdAt;
        std::optional<ModelConfigInfo> config;

        // Throws Json::Error when the object does not have the record's shape.
        static ModelSummary fromJson(const Json::Value& value);
        friend bool operator==(const ModelSummary& a, const ModelSummary& b);
    };

    // One entry of a repository's file listing.
    struct RepoFile {
        struct LFSInfo {
            std::optional<QString> oid;
            std::optional<qint64> size;

            friend bool operator==(const LFSInfo& a, const LFSInfo& b);
        };

        QString type;
        QString path;
        std::optional<qint64> size;
        std::optional<LFSInfo> lfs;

        static RepoFile fromJson(const Json::Value& value);
        friend bool operator==(const RepoFile& a, const RepoFile& b);
    };

    struct RequiredFiles {
        QList<RepoFile> files;
        qint64 totalBytes = 0;
    };

    // An unsuccessful answer of the Hub, with the sentence the user sees.
    class HubError : public AppError {
    public:
        enum class Kind { http, rateLimited, gatedOrMissing, invalidResponse, invalidRepoID };

        static HubError http(int status, const QString& context);
        static HubError rateLimited(std::optional<qint64> retryAfterSeconds);
        static HubError gatedOrMissing(const QString& context);
        static HubError invalidResponse();
        // A repository id that is not of the owner/name shape.
        static HubError invalidRepoID(const QString& repoID);

        Kind kind() const { return m_kind; }
        int status() const { return m_status; }
        const QString& context() const { return m_context; }
        std::optional<qint64> retryAfterSeconds() const { return m_retryAfter; }

    private:
        HubError(Kind kind, QString sentence);
        Kind m_kind;
        int m_status = 0;
        QString m_context;
        std::optional<qint64> m_retryAfter;
    };

    // A Hub answer whose body does not decode as the records; debugDescription() says where.
    class DecodingError : public AppError {
    public:
        explicit DecodingError(QString debugDescription);
        const QString& debugDescription() const { return m_debug; }

    private:
        QString m_debug;
    };

    // "https://huggingface.co"
    static QUrl publicHub();

    explicit HubService(std::optional<QString> token = std::nullopt, QUrl baseUrl = publicHub(),
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

    const std::optional<QString>& token() const { return m_token; }
    const QUrl& baseUrl() const { return m_base; }

    // Results in the Hub's order. A cancelled token ends it with CancelledError; a failed
    // transport with NetworkError; an undecodable body with DecodingError.
    QCoro::Task<QList<ModelSummary>> search(QString query, Scope scope, Sort sort, int limit,
                                            CancellationToken cancel = CancellationToken()) const;
    // Every entry of the tree at "main", all pages joined in the Hub's order.
    QCoro::Task<QList<RepoFile>> files(QString repoID, CancellationToken cancel = CancellationToken()) const;
    // The entries to download (files ending in .safetensors, .json or .jinja) and their total.
    QCoro::Task<RequiredFiles> requiredFiles(QString repoID,
                                             CancellationToken cancel = CancellationToken()) const;

    // The address of one file's content at "main"; throws HubError for an id or path that is
    // not safe to use.
    QUrl resolveURL(const QString& repoID, const QString& path) const;

    // The standard request for an address: GET, user agent, time-out, redirects left to our
    // code, and the token when one is set and the address is on the Hub's own host.
    QNetworkRequest request(const QUrl& url) const;

    // The next page's address from a Link header value: nullopt when no part is marked
    // rel="next"; an invalid QUrl when the marked address is unusable.
    static std::optional<QUrl> nextPage(const QByteArray& linkHeader);

    // Seconds of a retry-after value: an optional sign and digits only.
    static std::optional<qint64> retryAfterSeconds(const QByteArray& value);

    // "owner/name": two non-empty parts of letters, digits, '.', '_' and '-', neither "." nor "..".
    static bool isValidRepoID(const QString& repoID);
    // A relative path of non-empty parts, none of them "." or "..".
    static bool isValidRepoPath(const QString& path);

    static bool isRequired(const RepoFile& file);

private:
    struct Answer;
    QUrl searchURL(const QString& query, Scope scope, Sort sort, int limit) const;
    QCoro::Task<Answer> fetch(QNetworkAccessManager& network, QUrl url,
                              const CancellationToken& cancel) const;
    // The one access manager of this client and its copies, made on first use on the calling
    // thread; a request holds it until it ends.
    std::shared_ptr<QNetworkAccessManager> network() const;

    std::optional<QString> m_token;
    QUrl m_base;
    std::chrono::milliseconds m_timeout;
    std::shared_ptr<std::shared_ptr<QNetworkAccessManager>> m_network =
        std::make_shared<std::shared_ptr<QNetworkAccessManager>>();
};

size_t qHash(const HubService::GatedValue& value, size_t seed = 0);
size_t qHash(const HubService::ModelConfigInfo& value, size_t seed = 0);
size_t qHash(const HubService::ModelSummary& value, size_t seed = 0);
size_t qHash(const HubService::RepoFile::LFSInfo& value, size_t seed = 0);
size_t qHash(const HubService::RepoFile& value, size_t seed = 0);
