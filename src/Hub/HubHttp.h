#pragma once

// The HTTP rules that the Hub client and the file transfer share: the fixed request values,
// redirects followed by our own code, and transport failures kept apart from cancellation.

#include "Concurrency/CancellationToken.h"
#include "Errors/AppError.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

// A failure of the transport itself: no connection, a lost connection, the time-out.
class NetworkError : public AppError {
public:
    enum class Kind { timedOut, tooManyRedirects, failed };

    static NetworkError timedOut();
    static NetworkError tooManyRedirects();
    // A failed reply; `detail` is Qt's own text, used where no sentence of ours fits.
    static NetworkError failed(QNetworkReply::NetworkError code, const QString& detail);

    Kind kind() const { return m_kind; }
    QNetworkReply::NetworkError code() const { return m_code; }

private:
    NetworkError(Kind kind, QNetworkReply::NetworkError code, QString sentence);
    Kind m_kind;
    QNetworkReply::NetworkError m_code;
};

namespace HubHttp {

inline constexpr std::chrono::milliseconds kTimeout{60000};
inline constexpr int kMaxRedirects = 20;
inline const QByteArray kUserAgent = QByteArrayLiteral("OrvikLocal/1.0.0");

// The request for the next hop: same headers, without Authorization when the target's host or
// scheme differs from the current request's.
QNetworkRequest redirected(const QNetworkRequest& from, const QUrl& target);

// Where a 3xx answer with a Location header points, resolved against the request; nullopt for
// any other answer.
std::optional<QUrl> redirectTarget(const QNetworkReply& reply);

// The status code of an HTTP answer; nullopt when the answer was not HTTP.
std::optional<int> statusOf(const QNetworkReply& reply);

// True for a reply that ended because the server's bytes were not HTTP at all.
bool isNotHttp(const QNetworkReply& reply);

// The failure a finished reply's error stands for: Qt reports our own abort and the transfer
// time-out alike, so a caller that aborted must say so and have checked its token first.
NetworkError errorOf(const QNetworkReply& reply);

// Runs fn on context's thread, one event-loop turn after the token is cancelled from any
// thread; nothing runs once context is gone or the registration has been dropped and the
// posted call finds context deleted.
CancellationToken::Registration onCancelRun(const CancellationToken& token, QObject* context,
                                            std::function<void()> fn);

} // namespace HubHttp
