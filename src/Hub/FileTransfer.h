#pragma once

// Streams one HTTP download into a file and resumes it from a byte offset. A 200 answer is
// written from the start of the file, a 206 answer is appended, every other answer is refused.
// Each run works on a thread of its own, so the body never passes through the caller's thread;
// progress is reported on that thread, at most once per 0.1 s and once more at the end.

#include "Concurrency/CancellationToken.h"
#include "Concurrency/Clock.h"
#include "Errors/AppError.h"

#include <QNetworkRequest>
#include <QString>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class FileTransfer {
public:
    class TransferError : public AppError {
    public:
        enum class Kind { badStatus, fileFailed };

        // The answer was refused; 0 when it was not HTTP.
        static TransferError badStatus(int status);
        // The partial file could not be opened or written.
        static TransferError fileFailed(const QString& path, const QString& reason);

        Kind kind() const { return m_kind; }
        int status() const { return m_status; }

    private:
        TransferError(Kind kind, int status, QString sentence);
        Kind m_kind;
        int m_status;
    };

    // onProgress receives the partial file's byte count, on the transfer's own thread, which also
    // reads the clock (none: the system's).
    FileTransfer(QString partial, std::function<void(qint64)> onProgress,
                 std::shared_ptr<const Clock> clock = nullptr);

    // Sends the prepared request, asking for the bytes from `offset` on when it is above 0, and
    // returns the partial file's byte count. Throws TransferError for a refused answer or a file
    // failure, CancelledError when the token is cancelled, NetworkError for a failed transport
    // (the time-out is the request's transfer time-out). One run at a time; runs may follow.
    QCoro::Task<qint64> run(QNetworkRequest request, qint64 offset,
                            CancellationToken cancel = CancellationToken());

    const QString& partial() const { return m_partial; }
    // Whether the last run's answer arrived whole: its body as long as its Content-Length said.
    // A body cut short of it is a lost connection, whatever the transport reported.
    bool receivedWholeBody() const { return m_wholeBody; }

private:
    QString m_partial;
    std::function<void(qint64)> m_onProgress;
    std::shared_ptr<const Clock> m_clock;
    std::chrono::steady_clock::time_point m_lastReport;
    bool m_wholeBody = false;
};
