#include "App/Entry/Main.h"

#include "App/Runners/RunnerEnvironment.h"
#include "App/Shell/OrvikApplication.h"
#include "Concurrency/Async.h"
#include "Platform/AppIdentity.h"
#include "Platform/SingleInstance.h"
#include "Services/AppDirectory.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <clocale>
#include <cstdio>

namespace {

int runApplication(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(QStringLiteral("Orvik Local"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvik Local"));
    // Task bars and window switchers match the windows with the installed desktop entry and
    // show its icon.
    QGuiApplication::setDesktopFileName(AppIdentity::desktopFileName());
    QApplication::setWindowIcon(AppIdentity::applicationIcon());

    // Before anything reads or writes the application folder: one process per folder. A later
    // start asks the running one to show its window and ends.
    SingleInstance instance(AppDirectory::path());
    switch (instance.start()) {
    case SingleInstance::Role::handedOver:
        return 0;
    case SingleInstance::Role::unreachable: {
        // Another process holds the folder (a running --verify, or an instance that hangs): say so
        // where a terminal reads it and where a start from the desktop's menu shows it.
        const QString sentence =
            QStringLiteral("Orvik Local is already running with this application folder and did not answer. "
                           "Open it again once the other Orvik Local has quit.");
        std::fprintf(stderr, "error: %s\n", qPrintable(sentence));
        std::fflush(stderr);
        QMessageBox::critical(nullptr, QStringLiteral("Orvik Local"), sentence);
        return 1;
    }
    case SingleInstance::Role::primary:
        break;
    }

    AppModel::Environment environment;
    environment.readConversationsInBackground = true;
    OrvikApplication orvik(environment);
    QObject::connect(&instance, &SingleInstance::activationRequested, &orvik,
                     &OrvikApplication::showMainWindow);
    QObject::connect(&orvik, &OrvikApplication::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    orvik.showMainWindow();
    return app.exec();
}

// The self-tests open no window: a core application, the runner one turn later on the main
// thread, and the event loop left with the runner's status. main then returns normally: every
// engine has joined its compute threads by the time its runner ends.
int runSelfTest(Main::Mode mode, const QStringList& arguments, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    spawnDetached(&app, [mode, arguments]() -> QCoro::Task<> {
        int status = 1;
        try {
            status = co_await Main::runSelfTest(mode, arguments, RunnerEnvironment::forProcess());
        } catch (...) {
        }
        std::fflush(nullptr);
        QCoreApplication::exit(status);
    });
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    // Read before a Qt application object strips options such as "-style" from argv.
    const QStringList arguments = Main::argumentsOf(argc, argv);
    const Main::Mode mode = Main::chooseMode(arguments);
    if (mode == Main::Mode::Application)
        return runApplication(argc, argv);
    return runSelfTest(mode, arguments, argc, argv);
}
