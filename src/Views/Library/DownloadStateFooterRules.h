#pragma once

// What a download footer shows for one repository, apart from its widgets: the layout chosen from
// the store and the job, and the texts of each layout.

#include "Models/DownloadTask.h"

#include <QHash>
#include <QString>
#include <optional>

namespace DownloadStateFooterRules {

enum class Layout { installed, progress, paused, failed, notDownloaded };

// The first that holds: installed; a queued, downloading or verifying job; paused; failed; else
// not downloaded (no job, or one that is completed or cancelled).
Layout layout(bool installed, const std::optional<DownloadTask>& job);

// Received over total bytes, 0 while the total is below 1.
double fraction(const DownloadTask& job);
// "Paused at N%", the percentage cut toward zero.
QString pausedText(const DownloadTask& job);
// The job's sentence, or "Download failed".
QString failedText(const DownloadTask& job);
// "<received> / <total>" in file-style byte counts.
QString bytesText(const DownloadTask& job);
// The smoothed speed as text, when the manager holds one for the repository.
std::optional<QString> speedText(const QHash<QString, double>& speeds, const QString& repoID);
std::optional<QString> etaText(const std::optional<double>& seconds);

} // namespace DownloadStateFooterRules
