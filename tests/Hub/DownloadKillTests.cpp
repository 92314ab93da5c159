#include "Hub/DownloadManager.h"
#include "Services/AppDirectory.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/ModelFixtures.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

using namespace TestSupport;

namespace {

const QString kRepo = QStringLiteral("owner/model");

class DownloadKillTest : public ModelsFolderTest {};

qint64 bytesIn(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// A throttled multi-file download, killed with SIGKILL at several points and restarted each
// time: the manifest stays valid JSON and the files end byte-identical to the source.
TEST_F(DownloadKillTest, SurvivesBeingKilledMidwayAndResumesToIdenticalFiles) {
    FakeHub hub;
    QList<RepoFileSpec> files = modelFiles(90000);
    files[3].path = "model-00001-of-00002.safetensors";
    files.append({"model-00002-of-00002.safetensors", patternBytes(70000, 4), {}});
    serveRepo(hub, kRepo, files);
    throttleFiles(hub, kRepo, files, 2048, 4);
    const QString helper = QStringLiteral(ORVIK_BINARY_DIR "/tests/download-helper/orvik-download-helper");
    const QString appFolder = AppDirectory::path();
    const QStringList args{appFolder, modelsRoot(), hub.baseUrl().toString(), kRepo};
    const QString manifest = appFolder + "/downloads.json";

    int interrupted = 0;
    // Killed once the folder holds this many bytes: each run gets further than the last.
    for (const qint64 killAt : {5000, 40000, 80000, 120000}) {
        QProcess run;
        run.start(helper, args);
        ASSERT_TRUE(run.waitForStarted()) << run.errorString().toStdString();
        while (bytesIn(modelsRoot()) < killAt && run.state() == QProcess::Running)
            run.waitForFinished(2);
        run.kill(); // SIGKILL
        run.waitForFinished();
        QFile written(manifest);
        if (written.open(QIODevice::ReadOnly)) {
            const std::optional<Json::Value> jobs = Json::parse(written.readAll());
            EXPECT_TRUE(jobs.has_value()) << "after a kill at " << killAt << " bytes";
            interrupted += jobs && !jobs->toArray().empty() ? 1 : 0;
        }
    }
    EXPECT_GE(interrupted, 2) << "kills must land while the job is unfinished";

    QProcess last;
    last.start(helper, args);
    ASSERT_TRUE(last.waitForFinished(30000));
    EXPECT_EQ(last.exitCode(), 0) << last.readAllStandardError().toStdString();
    for (const RepoFileSpec& f : files)
        EXPECT_EQ(sha256OfFile(modelsRoot() + "/" + kRepo + "/" + f.path), sha256(f.content))
            << f.path.toStdString();
    QDirIterator leftovers(modelsRoot(), {"*.partial"}, QDir::Files, QDirIterator::Subdirectories);
    EXPECT_FALSE(leftovers.hasNext()) << leftovers.next().toStdString();
    QFile written(manifest);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "[]");
}

} // namespace
