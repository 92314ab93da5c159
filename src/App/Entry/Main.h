#pragma once

#include "App/Runners/RunnerEnvironment.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

// The single process entry's decision between the command-line self-tests and the window.
namespace Main {

enum class Mode { OneShotReply, HubSelfTest, Verification, Application };

// The first of "--poc", "--hub-poc", "--verify" that any argument (the program path included)
// equals exactly decides; without one, the graphical application.
Mode chooseMode(const QStringList& arguments);

// Runs the self-test of mode (not Application) and gives the status the process ends with.
QCoro::Task<int> runSelfTest(Mode mode, QStringList arguments, RunnerEnvironment environment);

// The process's arguments as text, copied before any Qt application object edits argv.
QStringList argumentsOf(int argc, char** argv);

} // namespace Main
