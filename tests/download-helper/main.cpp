// orvik-download-helper APP_FOLDER MODELS_ROOT HUB_URL REPO_ID
// Downloads REPO_ID from HUB_URL into MODELS_ROOT, resuming the job the manifest in APP_FOLDER
// holds, and exits 0 once it has completed, 1 when it ends otherwise.
#include "Concurrency/Async.h"
#include "Hub/DownloadManager.h"
#include "Hub/ModelStore.h"
#include "Services/AppDirectory.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <cstdio>

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fputs("usage: orvik-download-helper APP_FOLDER MODELS_ROOT HUB_URL REPO_ID\n", stderr);
        return 64;
    }
    AppDirectory::setPathForTesting(args[1]);
    ModelStore store(args[2], ModelStore::Revealer());
    DownloadManager manager(HubService(std::nullopt, QUrl(args[3])), &store);
    const QString repoID = args[4];

    spawnDetached(&app, [&]() -> QCoro::Task<> {
        const std::optional<DownloadTask> job = manager.task(repoID);
        if (job && (job->state == DownloadTask::State::paused || job->state == DownloadTask::State::failed))
            manager.resume(repoID);
        else
            co_await manager.download(repoID);
        co_await manager.settled();
        const std::optional<DownloadTask> done = manager.task(repoID);
        if (done && done->state != DownloadTask::State::completed)
            std::fprintf(stderr, "%s\n",
                         qPrintable(done->errorDescription.value_or(DownloadTask::stateName(done->state))));
        app.exit(done && done->state == DownloadTask::State::completed ? 0 : 1);
    });
    return app.exec();
}
