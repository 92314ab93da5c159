#include "Hub/FileTransfer.h"

#include "Hub/HubHttp.h"

#include <QFile>
#include <QFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QThread>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kReadBuffer = 8 << 20;
constexpr auto kReportInterval = 100ms;

struct Outcome {
    qint64 received = 0;
    bool wholeBody = false;
    std::exception_ptr error;
    std::chrono::steady_clock::time_point lastReport;
};

struct Params {
    QNetworkRequest request;
    qint64 offset = 0;
    QString partial;
    std::function<void(qint64)> onProgress;
    std::shared_ptr<const Clock> clock;
    std::chrono::steady_clock::time_point lastReport;
};

// "bytes START-END/TOTAL" -> START.
std::optional<qint64> contentRangeStart(const QByteArray& value) {
    const QByteArray v = value.trimmed();
    if (!v.toLower().startsWith("bytes "))
        return std::nullopt;
    const QByteArray span = v.mid(6).trimmed();
    const qsizetype dash = span.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 start = span.left(dash).toLongLong(&ok);
    return ok ? std::optional<qint64>(start) : std::nullopt;
}

// One run, on the thread that created it. Ends by leaving the thread's event loop.
class Job : public QObject {
public:
    explicit Job(Params p) : m(std::move(p)), m_file(m.partial) {
        if (!m.onProgress)
            m.onProgress = [](qint64) {
            };
    }

    ~Job() override {
        if (m_reply) {
            disconnect(m_reply, nullptr, this, nullptr);
            delete m_reply;
        }
    }

    void start() {
        m_received = m.offset;
        QNetworkRequest first = m.request;
        first.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Large bodies stream faster over HTTP/1.1 than through Qt's HTTP/2 flow-control windows.
        first.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        if (first.transferTimeout() <= 0)
            first.setTransferTimeout(int(HubHttp::kTimeout.count()));
        // Byte ranges must mean bytes of the file, never of a compressed stream.
        first.setRawHeader("Accept-Encoding", "identity");
        if (m.offset > 0)
            first.setRawHeader("Range", "bytes=" + QByteArray::number(m.offset) + "-");
        send(first);
    }

    // After the event loop has ended on a cancel: stop here, keeping what was written.
    void cancelByUs() {
        if (m_done)
            return;
        m_cancelled = true;
        drop(m_reply);
        finish();
    }

    Outcome outcome() const { return m_outcome; }

private:
    void send(const QNetworkRequest& request) {
        m_current = request;
        m_redirect.reset();
        m_reply = m_network.get(request);
        m_reply->setReadBufferSize(kReadBuffer);
        QNetworkReply* reply = m_reply;
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { onAnswer(reply); });
        connect(reply, &QIODevice::readyRead, this, [this, reply] { onBody(reply); });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    }

    // Forgets a reply: no more signals from it, and it goes away later.
    void drop(QNetworkReply* reply) {
        if (!reply)
            return;
        disconnect(reply, nullptr, this, nullptr);
        abortRunning(reply);
        forget(reply);
    }

    // Deleting a running reply closes its connection without an error of its own.
    void forget(QNetworkReply* reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->deleteLater();
        if (reply == m_reply)
            m_reply = nullptr;
    }

    void onAnswer(QNetworkReply* reply) {
        if (reply != m_reply || m_answered)
            return;
        if ((m_redirect = HubHttp::redirectTarget(*reply)))
            return; // its body is skipped; the next hop follows when it ends
        const std::optional<int> status = HubHttp::statusOf(*reply);
        if (!status)
            return; // not HTTP: judged when the reply ends
        m_answered = true;
        m_status = *status;
        m_bodyBytes = 0;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        m_contentLength = length.isValid() ? std::optional<qint64>(length.toLongLong()) : std::nullopt;
        if (m_status == 200) {
            m_received = 0;
            if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return failFile();
        } else if (m_status == 206) {
            if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
                return failFile();
            // Appending is right only when the server continues exactly where the file ends.
            const std::optional<qint64> start = contentRangeStart(reply->rawHeader("Content-Range"));
            if (start != m_file.size()) {
                if (m_restarted)
                    return refuse(reply);
                return restartFromZero(reply);
            }
            m_received = m_file.size();
        } else {
            refuse(reply);
        }
    }

    // Refuses the answer without reading its body, and ends at once. Aborting here would race the
    // error Qt raises for the status itself (and draw its "called once" warning).
    void refuse(QNetworkReply* reply) {
        m_rejected = true;
        m_error = std::make_exception_ptr(FileTransfer::TransferError::badStatus(m_status));
        forget(reply);
        finish();
    }

    void restartFromZero(QNetworkReply* reply) {
        m_restarted = true;
        m_answered = false;
        m_status = 0;
        drop(reply);
        if (!m_file.resize(0))
            return failFile();
        m_file.close();
        m_received = 0;
        QNetworkRequest whole = m_current;
        whole.setRawHeader("Range", QByteArray());
        send(whole);
    }

    void onBody(QNetworkReply* reply) {
        if (reply != m_reply || !reply->isOpen())
            return;
        const QByteArray chunk = reply->readAll();
        if (!m_file.isOpen() || chunk.isEmpty())
            return;
        if (m_file.write(chunk) != chunk.size())
            return failFile();
        m_received += chunk.size();
        m_bodyBytes += chunk.size();
        const auto now = m.clock->now();
        if (now - m.lastReport > kReportInterval) {
            m.lastReport = now;
            m.onProgress(m_received);
        }
    }

    void onFinished(QNetworkReply* reply) {
        if (reply != m_reply)
            return;
        if (m_redirect && !m_fileError && !m_rejected) {
            if (++m_hops > HubHttp::kMaxRedirects) {
                m_error = std::make_exception_ptr(NetworkError::tooManyRedirects());
                return finish();
            }
            const QNetworkRequest next = HubHttp::redirected(m_current, *m_redirect);
            drop(reply);
            return send(next);
        }
        if (m_file.isOpen())
            onBody(reply); // whatever is still buffered
        if (m_fileError)
            m_error = std::make_exception_ptr(*m_fileError);
        else if (m_rejected)
            m_error = std::make_exception_ptr(FileTransfer::TransferError::badStatus(m_status));
        else if (!m_answered && HubHttp::isNotHttp(*reply))
            m_error = std::make_exception_ptr(FileTransfer::TransferError::badStatus(0));
        else if (reply->error() != QNetworkReply::NoError)
            m_error = std::make_exception_ptr(HubHttp::errorOf(*reply));
        finish();
    }

    // Stops an answer whose file cannot be written; the reply ends as aborted.
    void stop(QNetworkReply* reply) {
        disconnect(reply, &QIODevice::readyRead, this, nullptr);
        abortRunning(reply);
    }

    // Qt warns when a reply that has ended, or was aborted already, is aborted again.
    static void abortRunning(QNetworkReply* reply) {
        if (!reply->isFinished())
            reply->abort();
    }

    void failFile() {
        m_fileError = FileTransfer::TransferError::fileFailed(m.partial, m_file.errorString());
        m_file.close();
        if (m_reply)
            stop(m_reply);
    }

    void finish() {
        if (m_done)
            return;
        m_done = true;
        m_file.close();
        m.onProgress(m_received);
        if (m_cancelled)
            m_error = std::make_exception_ptr(CancelledError());
        // Whole: the answer's body ended at its Content-Length (or, without one, without a failure).
        const bool whole = !m_error && m_answered && (m_status == 200 || m_status == 206) &&
                           (!m_contentLength || m_bodyBytes == *m_contentLength);
        m_outcome = Outcome{m_received, whole, m_error, m.lastReport};
        QThread::currentThread()->exit(0);
    }

    Params m;
    QFile m_file;
    QNetworkAccessManager m_network;
    QNetworkReply* m_reply = nullptr;
    QNetworkRequest m_current;
    std::optional<QUrl> m_redirect;
    int m_hops = 0;
    qint64 m_received = 0;
    qint64 m_bodyBytes = 0;                // of the answer being written
    std::optional<qint64> m_contentLength; // of the answer being written
    int m_status = 0;
    bool m_answered = false;
    bool m_rejected = false;
    bool m_restarted = false;
    bool m_cancelled = false;
    bool m_done = false;
    std::optional<FileTransfer::TransferError> m_fileError;
    std::exception_ptr m_error;
    Outcome m_outcome;
};

class TransferThread : public QThread {
public:
    static constexpr int kCancelled = 1;

    explicit TransferThread(Params params) : m_params(std::move(params)) {}
    QFuture<Outcome> future() { return m_promise.future(); }

protected:
    void run() override {
        m_promise.start();
        Outcome outcome;
        {
            Job job(std::move(m_params));
            job.start();
            if (exec() == kCancelled)
                job.cancelByUs();
            outcome = job.outcome();
        } // the network objects end on their own thread, before the caller resumes
        m_promise.addResult(outcome);
        m_promise.finish();
    }

private:
    Params m_params;
    QPromise<Outcome> m_promise;
};

} // namespace

FileTransfer::TransferError::TransferError(Kind kind, int status, QString sentence)
    : AppError(std::move(sentence)), m_kind(kind), m_status(status) {}

FileTransfer::TransferError FileTransfer::TransferError::badStatus(int status) {
    return TransferError(Kind::badStatus, status, QStringLiteral("Server returned HTTP %1.").arg(status));
}

FileTransfer::TransferError FileTransfer::TransferError::fileFailed(const QString& path,
                                                                    const QString& reason) {
    return TransferError(Kind::fileFailed, 0,
                         QStringLiteral("Could not write the file %1 (%2).").arg(path, reason));
}

FileTransfer::FileTransfer(QString partial, std::function<void(qint64)> onProgress,
                           std::shared_ptr<const Clock> clock)
    : m_partial(std::move(partial)), m_onProgress(std::move(onProgress)),
      m_clock(clock ? std::move(clock) : Clock::system()), m_lastReport(m_clock->now()) {}

QCoro::Task<qint64> FileTransfer::run(QNetworkRequest request, qint64 offset, CancellationToken cancel) {
    cancel.throwIfCancelled();
    auto thread = std::make_unique<TransferThread>(
        Params{std::move(request), offset, m_partial, m_onProgress, m_clock, m_lastReport});
    QFuture<Outcome> future = thread->future();
    thread->start();
    Outcome outcome;
    {
        QPointer<QThread> target(thread.get());
        const auto registration = HubHttp::onCancelRun(cancel, thread.get(), [target] {
            if (target)
                target->exit(TransferThread::kCancelled);
        });
        outcome = co_await future;
    }
    thread->wait(); // run() returns right after handing over its result
    m_lastReport = outcome.lastReport;
    m_wholeBody = outcome.wholeBody;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return outcome.received;
}
