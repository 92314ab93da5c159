#include "App/Entry/Main.h"

#include "App/Runners/HubPoCRunner.h"
#include "App/Runners/PoCRunner.h"
#include "App/Runners/VerifyRunner.h"

namespace Main {

Mode chooseMode(const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--poc")))
        return Mode::OneShotReply;
    if (arguments.contains(QStringLiteral("--hub-poc")))
        return Mode::HubSelfTest;
    if (arguments.contains(QStringLiteral("--verify")))
        return Mode::Verification;
    return Mode::Application;
}

QCoro::Task<int> runSelfTest(Mode mode, QStringList arguments, RunnerEnvironment environment) {
    switch (mode) {
    case Mode::OneShotReply:
        co_return co_await PoCRunner::run(std::move(arguments), std::move(environment));
    case Mode::HubSelfTest:
        co_return co_await HubPoCRunner::run(std::move(environment));
    case Mode::Verification:
        co_return co_await VerifyRunner::run(std::move(arguments), std::move(environment));
    case Mode::Application:
        break;
    }
    co_return 0; // nothing ran: the entry ends with status 0
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList arguments;
    arguments.reserve(argc);
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromUtf8(argv[i]));
    return arguments;
}

} // namespace Main
