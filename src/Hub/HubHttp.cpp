/*
 * Applies the shared HTTP rules to Qt's request and reply objects: it turns reply errors into
 * NetworkError, works out the next hop of a redirect and brings a cancellation onto a QObject's
 * own thread. The reply helpers build on statusOf, since a missing status code is what separates a
 * broken transport from an HTTP answer. A caller follows redirects itself by asking redirectTarget
 * for the address and then redirected for the request to send there.
 */
#include "Hub/HubHttp.h"

#include <QMetaObject>
#include <QPointer>
#include <memory>

NetworkError::NetworkError(Kind kind, QNetworkReply::NetworkError code, QString sentence)
    : AppError(std::move(sentence)), m_kind(kind), m_code(code) {}

NetworkError NetworkError::timedOut() {
    return NetworkError(Kind::timedOut, QNetworkReply::TimeoutError,
                        QStringLiteral("The request timed out."));
}

NetworkError NetworkError::tooManyRedirects() {
    return NetworkError(Kind::tooManyRedirects, QNetworkReply::TooManyRedirectsError,
                        QStringLiteral("There were too many redirects."));
}

NetworkError NetworkError::failed(QNetworkReply::NetworkError code, const QString& detail) {
    QString sentence;
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
        sentence = QStringLiteral("Could not connect to the server.");
        break;
    case QNetworkReply::RemoteHostClosedError:
        sentence = QStringLiteral("The network connection was lost.");
        break;
    case QNetworkReply::HostNotFoundError:
        sentence = QStringLiteral("A server with the specified hostname could not be found.");
        break;
    // Goes through the factory so that kind() reads timedOut here and not failed, whichever way
    // the time-out was noticed.
    case QNetworkReply::TimeoutError:
        return timedOut();
    case QNetworkReply::SslHandshakeFailedError:
        sentence =
            QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
        break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        sentence = QStringLiteral("The Internet connection appears to be offline.");
        break;
    default:
        sentence = detail.isEmpty() ? QStringLiteral("The network request failed.") : detail;
        break;
    }
    return NetworkError(Kind::failed, code, sentence);
}

namespace HubHttp {

QNetworkRequest redirected(const QNetworkRequest& from, const QUrl& target) {
    QNetworkRequest next(from);
    next.setUrl(target);
    const QUrl origin = from.url();
    // A null value makes Qt drop the header altogether. The check is made against the previous
    // hop, and since next starts as a copy, a header dropped once stays dropped on later hops.
    if (origin.host() != target.host() || origin.scheme() != target.scheme())
        next.setRawHeader("Authorization", QByteArray());
    return next;
}

std::optional<QUrl> redirectTarget(const QNetworkReply& reply) {
    const std::optional<int> status = statusOf(reply);
    // Other 3xx codes, such as 304, are ordinary final answers here.
    if (!status || (*status != 301 && *status != 302 && *status != 303 && *status != 307 && *status != 308))
        return std::nullopt;
    const QByteArray location = reply.rawHeader("Location");
    if (location.isEmpty())
        return std::nullopt;
    // Location may be relative: "c" in an answer from "/a/b" leads to "/a/c". A target that is
    // invalid or neither http nor https gives nullopt, so the caller sees the 3xx as the final
    // answer.
    const QUrl target = reply.url().resolved(QUrl::fromEncoded(location));
    if (!target.isValid() ||
        (target.scheme() != QLatin1String("https") && target.scheme() != QLatin1String("http")))
        return std::nullopt;
    return target;
}

std::optional<int> statusOf(const QNetworkReply& reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

bool isNotHttp(const QNetworkReply& reply) {
    // The status is tested first because a protocol error may also follow a proper HTTP header.
    return !statusOf(reply) && (reply.error() == QNetworkReply::ProtocolFailure ||
                                reply.error() == QNetworkReply::ProtocolUnknownError);
}

NetworkError errorOf(const QNetworkReply& reply) {
    if (reply.error() == QNetworkReply::OperationCanceledError)
        return NetworkError::timedOut();
    return NetworkError::failed(reply.error(), reply.errorString());
}

CancellationToken::Registration onCancelRun(const CancellationToken& token, QObject* context,
                                            std::function<void()> fn) {
    // The relay lives on context's thread and is owned by the callback, so posting to it is
    // safe from whichever thread cancels; deleteLater() may be called from any thread.
    std::shared_ptr<QObject> relay(new QObject, [](QObject* o) { o->deleteLater(); });
    relay->moveToThread(context->thread());
    QPointer<QObject> guard(context);
    return token.onCancel([relay, guard, fn = std::move(fn)] {
        // The call is queued even if the cancelling thread is context's own, so fn never runs
        // inside the cancelling call. The guard is tested on the thread that runs fn, just before
        // it.
        QMetaObject::invokeMethod(
            relay.get(),
            [guard, fn] {
                if (guard)
                    fn();
            },
            Qt::QueuedConnection);
    });
}

} // namespace HubHttp
