/*
 * Turns one repository's job and the manager's readings into the footer's layout and texts. The
 * functions keep no state and touch no widget, so they can be called in any order.
 */
#include "Views/Library/DownloadStateFooterRules.h"

#include "Services/ByteCountFormat.h"
#include "Views/Shared/Formatters.h"

namespace DownloadStateFooterRules {

using State = DownloadTask::State;

Layout layout(bool installed, const std::optional<DownloadTask>& job) {
    if (installed)
        return Layout::installed;
    if (!job)
        return Layout::notDownloaded;
    switch (job->state) {
    case State::queued:
    case State::downloading:
    case State::verifying:
        return Layout::progress;
    case State::paused:
        return Layout::paused;
    case State::failed:
        return Layout::failed;
    case State::completed:
    case State::cancelled:
        return Layout::notDownloaded;
    }
    // Reached only by a state outside the cases above; the switch has no default, so a compiler
    // can point out a state added later.
    return Layout::notDownloaded;
}

double fraction(const DownloadTask& job) {
    const qint64 total = job.totalBytes();
    // Both sides become double before dividing, or the integer result would drop the fraction: 50
    // of 200 bytes gives 0.25.
    return total >= 1 ? double(job.receivedBytes()) / double(total) : 0.0;
}

QString pausedText(const DownloadTask& job) {
    return QStringLiteral("Paused at %1%").arg(job.wholePercent());
}

QString failedText(const DownloadTask& job) {
    return job.errorDescription.value_or(QStringLiteral("Download failed"));
}

QString bytesText(const DownloadTask& job) {
    return formatFileByteCount(job.receivedBytes()) + QStringLiteral(" / ") +
           formatFileByteCount(job.totalBytes());
}

std::optional<QString> speedText(const QHash<QString, double>& speeds, const QString& repoID) {
    const auto it = speeds.constFind(repoID);
    // No entry means no text at all, while a stored speed of 0 is still formatted.
    if (it == speeds.constEnd())
        return std::nullopt;
    return formatSpeed(*it);
}

std::optional<QString> etaText(const std::optional<double>& seconds) {
    if (!seconds)
        return std::nullopt;
    return formatETA(*seconds);
}

} // namespace DownloadStateFooterRules
