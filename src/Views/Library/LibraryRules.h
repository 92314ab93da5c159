#pragma once

// The rules the library window applies, apart from its widgets: which tab opens, what the header's
// caption says, when the downloads drawer shows and what each of its cards offers, the texts of
// an installed model's row and of the deletion dialog.

#include "Engine/EngineValues.h"
#include "Engine/MemoryAdvisor.h"
#include "Models/DownloadTask.h"
#include "Models/LocalModel.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace LibraryRules {

enum class Tab { installed, discover };

// The label of a tab in the tab switch.
QString tabTitle(Tab tab);
// The tab a new library view opens on: Discover while nothing is installed.
Tab initialTab(bool noModelsInstalled);
// The header's caption: the source on Discover, the size on disk on Installed.
QString caption(Tab tab, qint64 totalSizeBytes);

// Whether the drawer shows: a job queued or downloading, or one paused or failed.
bool drawerVisible(int activeCount, const QList<DownloadTask>& tasks);
// The jobs the drawer lists, in the manager's order: all but completed and cancelled ones.
QList<DownloadTask> drawerJobs(const QList<DownloadTask>& tasks);

enum class JobButton { pause, resume, none };
// The button a drawer card offers beside cancel.
JobButton jobButton(DownloadTask::State state);
// Received of total bytes over the job's files, 0 while the total is below 1.
double jobFraction(const DownloadTask& job);

// Whether the engine state names this model as loading, ready or generating.
bool isLoaded(const EngineState& state, const QString& repoID);
// The context badge: the window in whole kibi-tokens, truncated ("31k ctx" for 32000); none
// without a window.
std::optional<QString> contextBadge(std::optional<qint64> contextWindow);
// The row's badges in order: quantization, architecture, size on disk, context window.
QStringList rowBadges(const LocalModel& model);
// "Last used " and how long ago, or none for a model never used.
std::optional<QString> lastUsedText(const std::optional<QDateTime>& lastUsed, const QDateTime& now);
// Load is offered unless the model is too large for this machine.
bool loadEnabled(MemoryAdvisor::Verdict verdict);

// The deletion dialog's title and its destructive button, for the pending model (or none).
QString deleteTitle(const std::optional<LocalModel>& pending);
QString deleteButtonText(const std::optional<LocalModel>& pending);

// Where the physical memory figure comes from; views take one so tests can fix it.
using MemorySource = std::function<quint64()>;
MemorySource systemMemory();

} // namespace LibraryRules
