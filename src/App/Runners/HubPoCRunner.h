#pragma once

#include "App/Runners/RunnerEnvironment.h"

#include <qcoro/qcorotask.h>

// "--hub-poc": searches the Hub, lists a small model's files, downloads it into a scratch folder
// under the temporary folder with a pause and a ranged resume, checks that the model store
// recognises it and deletes it again. Every line goes to standard error. Gives the exit status:
// 0 when every step passed, 1 at the first failed step. The scratch folder is gone afterwards;
// the application's own download manifest and model metadata are never touched.
namespace HubPoCRunner {

QCoro::Task<int> run(RunnerEnvironment environment);

} // namespace HubPoCRunner
