#pragma once

#include "App/Runners/RunnerEnvironment.h"
#include "Engine/EngineValues.h"
#include "Models/DownloadTask.h"
#include "Models/GenerationParams.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class InferenceEngine;

// "--verify [--keep]": downloads the six test models into the application's model folder, checks
// that each loads, answers, keeps context, stops and gives its memory back, lists the curated
// catalogue on the Hub and prints the report. Gives the exit status: 0 when everything passed.
namespace VerifyRunner {

// What one check came to; its sign is written only where a line is printed.
enum class Mark { notRun, passed, failed };
QString markText(Mark mark);

// The checks of one test repository.
struct RunResult {
    QString repoID;
    Mark download = Mark::notRun;
    Mark load = Mark::notRun;
    Mark generate = Mark::notRun;
    Mark multiTurn = Mark::notRun;
    Mark cancel = Mark::notRun;
    Mark unload = Mark::notRun;
    std::optional<double> tokensPerSecond; // of the second multi-turn reply
    std::optional<double> ttft;            // of the one-line answer, in seconds
    QString note;
};

// The repositories tested, smallest first; the first stays installed after a run.
const QStringList& testRepos();

QCoro::Task<int> run(QStringList arguments, RunnerEnvironment environment);

// Runs one prompt in the engine's current session: the reply's text and its last statistics.
QCoro::Task<std::pair<QString, std::optional<GenerationStats>>>
collect(InferenceEngine& engine, QString prompt, GenerationParams params);

// What one look at a download job gives: either the end of the wait, with the note it leaves, or
// possibly a progress line to write.
struct DownloadPoll {
    bool finished = false;
    QString note;
    std::optional<QString> line;
};
// lastPrinted: the percentage of the last progress line (-1 before any), updated when a line is due.
DownloadPoll pollDownload(const std::optional<DownloadTask>& job, std::optional<double> speed,
                          qint64& lastPrinted);

// Whether the array memory counts as given back by an unload.
bool memoryReleased(quint64 before, quint64 after);

} // namespace VerifyRunner
