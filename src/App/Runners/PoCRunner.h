#pragma once

#include "App/Runners/RunnerEnvironment.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

// "--poc <model-dir> <prompt>": loads one model folder into a fresh engine, streams one reply to
// standard output and its statistics to standard error. Gives the exit status: 0 when the reply
// streamed to its end, 1 on a failure, 64 on a usage error.
namespace PoCRunner {

QCoro::Task<int> run(QStringList arguments, RunnerEnvironment environment);

// The repository id of a model folder: the last two components of its absolute path joined with
// "/", the root counting as the component "/".
QString repositoryID(const QString& absolutePath);

} // namespace PoCRunner
