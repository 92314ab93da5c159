/*
 * Runs the download manager against a scripted local hub, with a hand-driven clock and a made-up
 * figure for free disk space, and judges it by what it leaves behind. A test sets routes on the
 * hub, calls download, resume, pause or cancel, waits for settled(), then compares the job record,
 * the files on disk, the manifest and the requests the hub saw. The fixture owns these parts, and
 * the manager holds a raw pointer to the store, so closing goes manager first. The manifest is
 * read while a manager is being built, so tests of restoring write that file first and build a new
 * manager after it.
 */
#include "Hub/DownloadManager.h"
#include "Hub/HubHttp.h"
#include "Hub/ModelStore.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/ModelFixtures.h"
#include "support/TinyModelRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTimeZone>
#include <atomic>
#include <gtest/gtest.h>
#include <orvik/model_container.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace TestSupport;
using State = DownloadTask::State;

namespace {

const QString kRepo = QStringLiteral("owner/model");

// A file that cannot be opened reads as empty, the same as an empty one. Comparing with "[]"
// therefore also shows that the manifest exists.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DownloadTest : public ModelsFolderTest {
protected:
    // The base fixture is set up first and torn down last, because the manager works below
    // modelsRoot() for its whole life.
    void SetUp() override {
        ModelsFolderTest::SetUp();
        makeManager();
    }
    void TearDown() override {
        closeManager();
        ModelsFolderTest::TearDown();
    }

    // Closes the old pair before building the new one, so a call in the middle of a test acts like
    // a restart on the same folder and manifest. The free-space callback reads the member at the
    // time of the call, so a test may change available without building a new manager. The long
    // default timeout keeps slow answers from ending as time-outs in tests about something else.
    void makeManager(std::chrono::milliseconds timeout = 60000ms) {
        closeManager();
        store = std::make_unique<ModelStore>(modelsRoot(), ModelStore::Revealer());
        DownloadManager::Services services{clock, [this](const QString&) {
                                               return available;
                                           }};
        manager = std::make_unique<DownloadManager>(HubService(std::nullopt, hub.baseUrl(), timeout),
                                                    store.get(), services);
    }
    // Waits for running work before destroying anything, then drops the manager ahead of the store
    // it points to. The null check lets SetUp come through here before there is a manager.
    void closeManager() {
        if (manager)
            runTask(manager->settled());
        manager.reset();
        store.reset();
    }

    // The task from download() can end while files are still arriving, so settled() is awaited too
    // before the record is read. A job that is no longer known comes back as a default
    // DownloadTask, which the caller's checks on state then see.
    DownloadTask download(const QString& repoID = kRepo) {
        runTask(manager->download(repoID));
        runTask(manager->settled());
        return manager->task(repoID).value_or(DownloadTask{});
    }
    // The call to resume() returns at once and gives nothing to wait on; settled() is what waits
    // for the work it started.
    DownloadTask resume(const QString& repoID = kRepo) {
        manager->resume(repoID);
        runTask(manager->settled());
        return manager->task(repoID).value_or(DownloadTask{});
    }

    QString folder(const QString& repoID = kRepo) const { return modelsRoot() + "/" + repoID; }
    QString fileAt(const QString& path) const { return folder() + "/" + path; }

    // Compares digests, not just sizes, and rescans so that the store's answer comes from the
    // folder as it is now. The file paths and the model looked up belong to kRepo, so tests with
    // another repository make their own checks.
    void expectInstalledCopyOf(const QList<RepoFileSpec>& files) {
        for (const RepoFileSpec& f : files) {
            EXPECT_EQ(sha256OfFile(fileAt(f.path)), sha256(f.content)) << f.path.toStdString();
            EXPECT_FALSE(QFileInfo::exists(fileAt(f.path) + ".partial"));
        }
        store->rescan();
        EXPECT_TRUE(store->model(kRepo).has_value());
    }
    // Asks both the store's list after a fresh scan and the folder check itself, so a half-filled
    // folder must be turned down by each of them.
    void expectNotInstalled() {
        store->rescan();
        EXPECT_FALSE(store->model(kRepo).has_value());
        EXPECT_FALSE(ModelStore::isValidModelDirectory(folder()));
    }

    // Where each run of a file started. The transport may send a cut request once more by
    // itself, so repeats in a row count as one run.
    QList<qint64> rangeStarts(const QString& path) const {
        QList<qint64> starts;
        for (const FakeHub::Request& r : hub.requests(resolvePath(kRepo, path))) {
            // "bytes=500-" loses its first six characters and its last one, leaving 500. A request
            // with no range header counts as starting at 0.
            const qint64 start = r.hasHeader("range") ? r.header("range").mid(6).chopped(1).toLongLong() : 0;
            // A start above zero is merged with an equal one just before it. A start at 0 is added
            // each time, so that restarts from the beginning can be counted, as in 200, 0, 0.
            if (starts.isEmpty() || starts.last() != start || start == 0)
                starts << start;
        }
        return starts;
    }

    FakeHub hub;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // 2 to the power of 40 bytes, far above the small models used here, so space matters just
    // where a test lowers it.
    qint64 available = qint64(1) << 40;
    std::unique_ptr<ModelStore> store;
    std::unique_ptr<DownloadManager> manager;
};

TEST_F(DownloadTest, DownloadsEveryFileChecksAndInstalls) {
    const QList<RepoFileSpec> files = modelFiles();
    serveRepo(hub, kRepo, files);
    // Connected before the download begins, so the count covers the whole job and a second rescan
    // would show up as 2.
    QSignalSpy installed(store.get(), &ModelStore::modelsChanged);

    const DownloadTask job = download();
    EXPECT_EQ(job.state, State::completed) << job.errorDescription.value_or("").toStdString();
    EXPECT_EQ(job.receivedBytes(), job.totalBytes());
    expectInstalledCopyOf(files);
    EXPECT_EQ(installed.count(), 1) << "the store rescans when the job completes";
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), "[]") << "a completed job leaves the manifest";
    EXPECT_FALSE(manager->speeds().contains(kRepo));
    // The job orders its files by size and not as the listing does, so the weight file is looked
    // up by path, while files[3] is its place in modelFiles().
    const auto weight = std::find_if(job.files.begin(), job.files.end(),
                                     [](const auto& f) { return f.path == "model.safetensors"; });
    EXPECT_EQ(weight->sha256, sha256(files[3].content));
    // The fixture gives HubService no value as its first argument, and this checks that nothing is
    // sent in its place, on the listing as well as on the files.
    for (const FakeHub::Request& r : hub.requests())
        EXPECT_FALSE(r.hasHeader("authorization"));
}

// Goes one step past the folder check: the runtime itself must open what was downloaded. Each
// architecture has its own repository id, so neither job meets files left by the other.
TEST_F(DownloadTest, GeneratedModelDownloadsIntoAFolderTheRuntimeLoads) {
    for (const QString& arch : {QStringLiteral("qwen3"), QStringLiteral("gemma3")}) {
        const QString repo = "mlx-community/tiny-" + arch;
        serveRepo(hub, repo, tinyModelFiles(arch));
        const DownloadTask job = download(repo);
        ASSERT_EQ(job.state, State::completed) << job.errorDescription.value_or("").toStdString();
        store->rescan();
        const std::optional<LocalModel> model = store->model(repo);
        ASSERT_TRUE(model.has_value()) << arch.toStdString();
        EXPECT_EQ(model->architecture, arch);
        EXPECT_TRUE(ModelStore::isValidModelDirectory(model->directory));
        EXPECT_NO_THROW(orvik::loadContainer(model->directory.toStdString())) << arch.toStdString();
    }
}

// Sizes 0, 1024, 1024 and 5000 give the expected order, with the file of unknown size counted as
// 0. The listing names the largest first, so the order cannot simply be that of the hub.
TEST_F(DownloadTest, RecordsFilesSmallestFirstFromWhatIsOnDisk) {
    serveRepo(hub, kRepo,
              {{"big.safetensors", patternBytes(5000, 1), {}},
               {"a.json", patternBytes(1024, 2), {}},
               {"b.json", patternBytes(1024, 3), {}},
               {"unsized.json", "{}", -1}});
    // Refusing the largest file ends the job as failed, with the count from its partial file still
    // in the record.
    hub.route(resolvePath(kRepo, "big.safetensors"), FakeHub::Response::withStatus(404));
    // A file under its final name counts as complete at the listed size: these 22 bytes are
    // recorded as 1024 received. Its true size matters later, at the final check.
    writeFile(fileAt("b.json"), "already here, any size");
    // 300 bytes under the partial name become both the recorded progress and the start of the
    // range request.
    writeFile(fileAt("big.safetensors.partial"), patternBytes(300, 1));

    const DownloadTask job = download();
    QStringList order;
    for (const auto& f : job.files)
        order << f.path;
    EXPECT_EQ(order, (QStringList{"unsized.json", "a.json", "b.json", "big.safetensors"}));
    EXPECT_EQ(job.files[0].totalBytes, 0);
    EXPECT_TRUE(job.files[2].completed);
    EXPECT_EQ(job.files[2].receivedBytes, 1024);
    EXPECT_EQ(job.files[3].receivedBytes, 300);
    EXPECT_EQ(rangeStarts("big.safetensors"), QList<qint64>{300});
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription, QStringLiteral("Hugging Face returned HTTP 404 for owner/model."));
    EXPECT_TRUE(clock->sleeps().empty()) << "a refused status is not retried";
}

// 1000 listed bytes need 1000 * 1.05 = 1050 free: 1050 passes and 1049 does not. A free-space
// figure of -1 also fails, and the message shows it as zero instead of as a negative amount.
TEST_F(DownloadTest, DiskSpaceNeedsFivePercentMore) {
    const struct {
        qint64 available;
        bool passes;
    } cases[] = {{1050, true}, {1049, false}, {-1, false}};
    for (const auto& c : cases) {
        available = c.available;
        serveRepo(hub, kRepo, {{"a.json", patternBytes(1000, 1), {}}});
        // Drops the job of the round before, so that each free-space figure is judged on a new
        // job.
        manager->cancel(kRepo);
        const DownloadTask job = download();
        EXPECT_EQ(job.state == State::completed, c.passes) << c.available;
        if (!c.passes) {
            EXPECT_EQ(job.errorDescription, QString("Not enough disk space: 1 KB needed, %1 available.")
                                                .arg(c.available < 0 ? "Zero KB" : "1 KB"));
        }
    }
    // With no files the need is 0, and 0 free bytes are enough for it.
    available = 0;
    serveRepo(hub, "owner/empty", {});
    EXPECT_EQ(download("owner/empty").state, State::completed) << "nothing needed always passes";
}

// Ids come from the caller and paths from the hub's listing, and both end up in file names, so
// both are checked. A refused id still leaves a failed job with an error text, which task() can
// return.
TEST_F(DownloadTest, RefusesIdsAndPathsThatLeaveTheModelsFolder) {
    for (const char* id : {"../outside", "/abs/x", "a//b", "", "owner/..", "one/two/three"}) {
        const QString repoID = QString::fromUtf8(id);
        const DownloadTask job = download(repoID);
        EXPECT_EQ(job.state, State::failed) << id;
        EXPECT_TRUE(job.errorDescription.has_value());
    }
    for (const char* path : {"../escape.json", "/abs.json", "a/../../b.json", "./x.json"}) {
        // The listing is spelled out by hand so that the path reaches the manager exactly as
        // written here.
        hub.route(treePath(kRepo), FakeHub::Response::json(QByteArray("[{\"type\":\"file\",\"path\":\"") +
                                                           path + "\",\"size\":2}]"));
        // The hub would answer for this path, so an empty request list shows that the manager
        // never asked, not that the route was missing.
        hub.route("/" + kRepo + "/resolve/main/" + path, FakeHub::serveBytes("{}"));
        manager->cancel(kRepo);
        EXPECT_EQ(download().state, State::failed) << path;
        EXPECT_TRUE(hub.requests("/" + kRepo + "/resolve/main/" + path).isEmpty());
    }
    EXPECT_FALSE(QFileInfo::exists(modelsRoot() + "/../escape.json"));
    EXPECT_FALSE(QFileInfo::exists(outsideFolder() + "/escape.json"));
}

// A size of -1 in other tests stands for a file of unknown size, which is accepted. Here -5 makes
// the manager turn down the whole listing, before any file is requested.
TEST_F(DownloadTest, RefusesNegativeSizesFromTheHub) {
    serveRepo(hub, kRepo, {{"a.json", "{}", -5}});
    const DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription, QStringLiteral("Unexpected response from Hugging Face."));
    EXPECT_TRUE(hub.requests(resolvePath(kRepo, "a.json")).isEmpty());
}

// A 401 will not change by waiting, so there is one request, no sleep, and the error that names
// the repository as gated or missing.
TEST_F(DownloadTest, GatedFileFailsAtOnce) {
    serveRepo(hub, kRepo, modelFiles());
    hub.route(resolvePath(kRepo, "config.json"), FakeHub::Response::withStatus(401));
    const DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription, HubService::HubError::gatedOrMissing(kRepo).errorDescription());
    EXPECT_EQ(hub.requests(resolvePath(kRepo, "config.json")).size(), 1);
    EXPECT_TRUE(clock->sleeps().empty());
    expectNotInstalled();
}

// Each attempt gets 500 more bytes before the connection drops, so the four attempts start at 0,
// 500, 1000 and 1500 and leave 2000 bytes. Waits of 1, 2 and 3 seconds lie between them, and the
// fourth loss fails the job with no further wait.
TEST_F(DownloadTest, LostConnectionRunsFourTimesWithGrowingWaitsFromThePartialFile) {
    const QByteArray content = patternBytes(4000, 5);
    serveRepo(hub, kRepo, {{"a.json", content, {}}});
    // The answer is built from the request, so it honours the range asked for. A fixed answer
    // would send the first 500 bytes again each time.
    hub.route(resolvePath(kRepo, "a.json"), [content](const FakeHub::Request& r) {
        FakeHub::Response answer = FakeHub::fileAnswer(r, content);
        answer.dropAfter = 500;
        return answer;
    });
    const DownloadTask job = download();
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
    EXPECT_EQ(rangeStarts("a.json"), (QList<qint64>{0, 500, 1000, 1500}));
    EXPECT_EQ(job.state, State::failed);
    EXPECT_TRUE(job.errorDescription.has_value() && !job.errorDescription->isEmpty());
    EXPECT_EQ(readAll(fileAt("a.json.partial")), content.left(2000)) << "the bytes written so far stay";

    // Serving the repository again replaces the dropping route. The resumed job then asks from
    // byte 2000 and joins the rest to what the failed run left.
    serveRepo(hub, kRepo, {{"a.json", content, {}}});
    EXPECT_EQ(resume().state, State::completed);
    EXPECT_EQ(readAll(fileAt("a.json")), content);
    EXPECT_EQ(rangeStarts("a.json").last(), 2000);
}

TEST_F(DownloadTest, TimeOutEndsAsAFailureWithItsSentence) {
    // Needs a manager of its own, since with the default of 60 seconds each stalled attempt would
    // hold up the test that long.
    makeManager(150ms);
    const QByteArray content = patternBytes(4000, 6);
    serveRepo(hub, kRepo, {{"a.json", content, {}}});
    hub.route(resolvePath(kRepo, "a.json"), [content](const FakeHub::Request& r) {
        FakeHub::Response answer = FakeHub::fileAnswer(r, content);
        answer.stallAfter = 100;
        return answer;
    });
    const DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription, NetworkError::timedOut().errorDescription());
    // Three waits mean four attempts, so a time-out is retried in the same way as a lost
    // connection.
    EXPECT_EQ(clock->sleeps().size(), 3u);
    EXPECT_EQ(manager->activeCount(), 0);
}

// A 416 to a range request can mean that the partial file is already whole or that it is of no
// use. The four cases fix which reading applies and how often a restart is allowed, so that a hub
// that refuses without end cannot keep the job running.
TEST_F(DownloadTest, RangeNotSatisfiableRulesAreBounded) {
    const QByteArray content = patternBytes(1000, 7);
    using Script = std::function<FakeHub::Response(const FakeHub::Request&)>;
    const Script natural = [content](const FakeHub::Request& r) {
        return FakeHub::fileAnswer(r, content);
    };
    // Refuses a range but answers a plain request in full, so the download can succeed only if the
    // manager gives up its 400 bytes and starts over.
    const Script refuseRanges = [content](const FakeHub::Request& r) {
        return r.hasHeader("range") ? FakeHub::Response::withStatus(416) : FakeHub::fileAnswer(r, content);
    };
    // From 100 bytes, two answers of 100 bytes each bring the partial file to 200 and then 300,
    // where the range is refused. A request with no range header parses as 0 and so gets the
    // dropping answer.
    const Script dropBelow300ThenRefuse = [content](const FakeHub::Request& r) {
        if (r.header("range").mid(6).chopped(1).toLongLong() >= 300)
            return FakeHub::Response::withStatus(416);
        FakeHub::Response answer = FakeHub::fileAnswer(r, content);
        answer.dropAfter = 100;
        return answer;
    };
    const Script alwaysRefuse = [](const FakeHub::Request&) {
        return FakeHub::Response::withStatus(416);
    };
    // An empty listed size means that the true size of the content is listed; -1 means that no
    // usable size is known. In that last case a full partial file cannot be told from a wrong one,
    // so it is thrown away and the file is tried again from zero.
    const struct {
        const char* what;
        qint64 partialBytes;
        std::optional<qint64> listed;
        Script script;
        State state;
        QList<qint64> starts;
    } cases[] = {
        {"whole partial: finished as received", 1000, {}, natural, State::completed, {1000}},
        {"wrong-size partial: fetched again from zero at once",
         400,
         {},
         refuseRanges,
         State::completed,
         {400, 0}},
        {"two lost connections then a 416: size mismatch at the third attempt",
         100,
         {},
         dropBelow300ThenRefuse,
         State::failed,
         {100, 200, 300}},
        {"unknown size: started again from zero, at most three times",
         200,
         -1,
         alwaysRefuse,
         State::failed,
         {200, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: the old job goes before its folder, the request log is cleared before
        // the new run, the script replaces the route serveRepo has just set, and the partial file
        // is in place before download() looks for it.
        manager->cancel(kRepo);
        QDir(folder()).removeRecursively();
        hub.clearRequests();
        serveRepo(hub, kRepo, {{"a.json", content, c.listed}});
        hub.route(resolvePath(kRepo, "a.json"), c.script);
        writeFile(fileAt("a.json.partial"), content.left(c.partialBytes));

        const DownloadTask job = download();
        EXPECT_EQ(job.state, c.state) << job.errorDescription.value_or("").toStdString();
        EXPECT_EQ(rangeStarts("a.json"), c.starts);
        if (c.state == State::completed) {
            EXPECT_EQ(readAll(fileAt("a.json")), content);
        } else {
            EXPECT_EQ(job.errorDescription,
                      DownloadManager::DownloadError::sizeMismatch("a.json").errorDescription());
            // QFileInfo gives size 0 for a missing file too, so this holds whether the partial
            // file was emptied or removed.
            EXPECT_EQ(QFileInfo(fileAt("a.json.partial")).size(), 0);
        }
    }
}

// The body ends normally but is 999 bytes against a listed 1000. Asking for the missing byte would
// build on content already known to be wrong, so the bytes are dropped and the next run starts at
// 0.
TEST_F(DownloadTest, FinishedFileOfTheWrongSizeIsDroppedAndFetchedAgainOnRetry) {
    const QByteArray content = patternBytes(1000, 8);
    serveRepo(hub, kRepo, {{"a.json", content, {}}});
    hub.route(resolvePath(kRepo, "a.json"), FakeHub::serveBytes(content.left(999)));
    DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_TRUE(clock->sleeps().empty()) << "a body that arrived whole is judged at once, not resumed";
    EXPECT_EQ(hub.requests(resolvePath(kRepo, "a.json")).size(), 1);
    EXPECT_EQ(job.errorDescription,
              QStringLiteral("Downloaded file a.json does not match its expected size. The "
                             "download will retry from scratch for this file."));
    EXPECT_EQ(job.files[0].receivedBytes, 0);
    EXPECT_EQ(QFileInfo(fileAt("a.json.partial")).size(), 0);
    EXPECT_FALSE(QFileInfo::exists(fileAt("a.json")));

    hub.route(resolvePath(kRepo, "a.json"), FakeHub::serveBytes(content));
    // Clears the log so that first() below is the start used by the resumed run and not by the
    // failed one.
    hub.clearRequests();
    job = resume();
    EXPECT_EQ(job.state, State::completed);
    EXPECT_EQ(rangeStarts("a.json").first(), 0) << "fetched from its start";
    EXPECT_EQ(readAll(fileAt("a.json")), content);
}

// The 2-byte config.json is taken as complete when the job is set up, so it is not fetched, and
// only the check at the end compares its size. Deleting it there is what lets a retry work; if it
// stayed, each resume would accept it again and fail in the same place.
TEST_F(DownloadTest, FileFailingTheFinalCheckIsDeletedAndFetchedAgainOnRetry) {
    const QList<RepoFileSpec> files = modelFiles();
    serveRepo(hub, kRepo, files);
    writeFile(fileAt("config.json"), "{}"); // on disk under its final name, but of another size
    DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription,
              DownloadManager::DownloadError::sizeMismatch("config.json").errorDescription());
    EXPECT_FALSE(QFileInfo::exists(fileAt("config.json")));
    expectNotInstalled();

    job = resume();
    EXPECT_EQ(job.state, State::completed) << job.errorDescription.value_or("").toStdString();
    expectInstalledCopyOf(files);
}

// A repository with no files completes, so a job that failed before its listing must not be
// resumed with its empty file list: it would end as completed with nothing downloaded. The resume
// has to ask for the listing again.
TEST_F(DownloadTest, RetryOfAJobThatFailedBeforeListingListsAgain) {
    hub.route(treePath(kRepo), FakeHub::Response::withStatus(500));
    DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    EXPECT_EQ(job.errorDescription, QStringLiteral("Hugging Face returned HTTP 500 for owner/model."));
    EXPECT_TRUE(job.files.isEmpty());

    const QList<RepoFileSpec> files = modelFiles();
    serveRepo(hub, kRepo, files);
    job = resume();
    EXPECT_EQ(job.state, State::completed);
    EXPECT_EQ(job.files.size(), files.size()) << "never completed with files missing";
    expectInstalledCopyOf(files);
}

TEST_F(DownloadTest, SecondRequestWhileListingIsIgnored) {
    serveRepo(hub, kRepo, {{"a.json", "{}", {}}});
    // The listing's 42 bytes go out 8 at a time with a delay between them, which keeps the first
    // request in its listing stage while the second one arrives.
    hub.route(treePath(kRepo), [](const FakeHub::Request&) {
        FakeHub::Response slow = FakeHub::Response::json(R"([{"type":"file","path":"a.json","size":2}])");
        slow.chunkBytes = 8;
        slow.chunkDelayMs = 20;
        return slow;
    });
    // Both calls are made before either is run to its end. Two jobs for one repository would write
    // to the same partial file, so the second call must neither list nor start a transfer.
    auto first = manager->download(kRepo);
    auto second = manager->download(kRepo);
    runTask(std::move(second));
    runTask(std::move(first));
    runTask(manager->settled());
    EXPECT_EQ(hub.requests(treePath(kRepo)).size(), 1);
    EXPECT_EQ(hub.requests(resolvePath(kRepo, "a.json")).size(), 1) << "one worker writes the file";
    EXPECT_EQ(manager->task(kRepo)->state, State::completed);
}

// A folder at the partial file's path makes opening it for writing fail. The error has to name
// that path, and the job must not stay counted as active.
TEST_F(DownloadTest, UnwritablePartialFileFailsTheJobWithItsSentence) {
    serveRepo(hub, kRepo, {{"a.json", patternBytes(9000, 3), {}}});
    ASSERT_TRUE(QDir().mkpath(fileAt("a.json.partial"))); // a folder where the file belongs
    const DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    ASSERT_TRUE(job.errorDescription.has_value());
    EXPECT_TRUE(job.errorDescription->contains("a.json.partial")) << job.errorDescription->toStdString();
    EXPECT_EQ(manager->activeCount(), 0);
}

// Two weight files so that one can arrive while the other fails or is still running.
QList<RepoFileSpec> shardedModel(qint64 shardBytes) {
    QList<RepoFileSpec> files = modelFiles(shardBytes);
    // Index 3 is the single weight file of modelFiles(); renaming it makes it the first of two
    // shards.
    files[3].path = "model-00001-of-00002.safetensors";
    // 1000 bytes longer than the first shard, so the smallest-first order puts it last.
    files.append({"model-00002-of-00002.safetensors", patternBytes(shardBytes + 1000, 9), {}});
    return files;
}

TEST_F(DownloadTest, FailedOrCancelledDownloadIsNeverInstalled) {
    const QList<RepoFileSpec> files = shardedModel(2000);
    serveRepo(hub, kRepo, files);
    hub.route(resolvePath(kRepo, files[4].path), FakeHub::Response::withStatus(500));
    DownloadTask job = download();
    EXPECT_EQ(job.state, State::failed);
    // The two shards travel at once, so the failure may come before, during or after the first
    // one's bytes: whatever arrived stays under its partial name, never more than the file.
    EXPECT_LE(QFileInfo(fileAt(files[3].path) + ".partial").size(), 2000);
    EXPECT_FALSE(QFileInfo::exists(fileAt(files[3].path))) << "no shard under its final name";
    expectNotInstalled();

    // Noted before the cancel, because the point is that cancel() does not change it, whichever
    // way the failed run left it.
    const bool configArrived = QFileInfo::exists(fileAt("config.json"));
    manager->cancel(kRepo);
    expectNotInstalled();
    EXPECT_FALSE(QFileInfo::exists(fileAt(files[3].path) + ".partial"));
    EXPECT_EQ(QFileInfo::exists(fileAt("config.json")), configArrived) << "files with their final names stay";
}

TEST_F(DownloadTest, PauseWithTwoFilesInFlightKeepsTheirBytesAndResumeFinishesThem) {
    QList<RepoFileSpec> files = {{"a.safetensors", patternBytes(120000, 1), {}},
                                 {"b.safetensors", patternBytes(150000, 2), {}}};
    serveRepo(hub, kRepo, files);
    // Slow enough that a is still arriving when the pause lands, also on a loaded machine.
    throttleFiles(hub, kRepo, files, 4096, 20);
    runTask(manager->download(kRepo));
    // More than 8192 bytes in both partial files proves that both transfers are under way and have
    // something to keep before the pause.
    ASSERT_TRUE(spinUntil([&] {
        return QFileInfo(fileAt("a.safetensors.partial")).size() > 8192 &&
               QFileInfo(fileAt("b.safetensors.partial")).size() > 8192;
    })) << "both transfers run at once";
    manager->pause(kRepo);
    // Resume at once and pause again: the second pause must reach the new worker.
    manager->resume(kRepo);
    manager->pause(kRepo);
    runTask(manager->settled());
    // A copy of the record at this moment. It does not follow the job, so it is fetched again
    // after the next resume.
    DownloadTask job = *manager->task(kRepo);
    EXPECT_EQ(job.state, State::paused);
    EXPECT_FALSE(job.errorDescription.has_value());
    const qint64 a = QFileInfo(fileAt("a.safetensors.partial")).size();
    EXPECT_GT(a, 0);
    EXPECT_LT(a, 120000);

    // Three requests in a row with no wait between them: the last one decides, and a worker
    // stopped by the pause must not leave the job paused or write alongside the new one.
    manager->resume(kRepo);
    manager->pause(kRepo);
    manager->resume(kRepo);
    runTask(manager->settled());
    job = *manager->task(kRepo);
    EXPECT_EQ(job.state, State::completed) << job.errorDescription.value_or("").toStdString();
    for (const RepoFileSpec& f : files)
        EXPECT_EQ(sha256OfFile(fileAt(f.path)), sha256(f.content)) << f.path.toStdString();
}

// Cancel deletes partial files and then the model folder if nothing is left in it. A finished file
// keeps the folder, and so does a sub-folder, even once its own partial file is gone.
TEST_F(DownloadTest, CancelRemovesPartialFilesAndAnEmptiedFolderOnly) {
    const struct {
        const char* what;
        QStringList finals;
        QStringList partials;
        bool folderStays;
    } cases[] = {
        {"one file has its final name", {"a.json"}, {"b.json"}, true},
        {"only partial files, directly in the folder", {}, {"a.json", "b.json"}, false},
        {"a partial file in a sub-folder", {}, {"a.json", "sub/b.json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        QList<RepoFileSpec> files;
        // Listed as 2000 bytes so that the finished files written below, 2000 bytes each, match
        // their listed size. The files still to come are answered with 404, so the job ends with
        // its partial files in place for cancel() to find.
        for (const QString& p : c.finals + c.partials)
            files.append({p, "{}", 2000});
        serveRepo(hub, kRepo, files);
        for (const QString& p : c.partials)
            hub.route(resolvePath(kRepo, p), FakeHub::Response::withStatus(404));
        for (const QString& p : c.finals)
            writeFile(fileAt(p), QByteArray(2000, 'x'));
        for (const QString& p : c.partials)
            writeFile(fileAt(p) + ".partial", "half");
        download();
        manager->cancel(kRepo);
        EXPECT_FALSE(manager->task(kRepo).has_value());
        for (const QString& p : c.partials)
            EXPECT_FALSE(QFileInfo::exists(fileAt(p) + ".partial")) << p.toStdString();
        for (const QString& p : c.finals)
            EXPECT_TRUE(QFileInfo::exists(fileAt(p)));
        EXPECT_EQ(QFileInfo::exists(folder()), c.folderStays);
        EXPECT_TRUE(QFileInfo::exists(modelsRoot() + "/owner")) << "the owner folder is never removed";
        EXPECT_EQ(readAll(DownloadManager::manifestPath()), "[]");
    }
}

// From 0 to 2 s, 2000000 bytes arrive, so the first speed is 1000000, with nothing to smooth
// against. The next second brings 500000: 0.4 * 500000 + 0.6 * 1000000 = 800000. At 3.5 s less
// than a second has passed and nothing changes. The last step measures from 3.0 s, 300000 bytes in
// 1.2 s, and gives 0.4 * 250000 + 0.6 * 800000 = 580000.
TEST_F(DownloadTest, SpeedIsSmoothedOverWholeSeconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    std::optional<DownloadManager::SpeedSample> sample;
    std::optional<double> speed;
    const struct {
        double at;
        qint64 bytes;
        bool changes;
        std::optional<double> speed;
    } steps[] = {
        {0.0, 100, true, std::nullopt}, // the first report only takes the sample
        {2.0, 2000100, true, 1000000.0}, {3.0, 2500100, true, 800000.0},
        {3.5, 2600100, false, 800000.0}, {4.2, 2800100, true, 0.4 * 300000 / 1.2 + 0.6 * 800000},
    };
    for (const auto& s : steps) {
        const auto at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
        // sample and speed carry over from one step to the next, so the steps must run in this
        // order. The times are passed in, so no clock is involved.
        EXPECT_EQ(DownloadManager::advanceSpeed(sample, speed, s.bytes, at), s.changes) << s.at;
        // Stops the test if just one of the two has a value, since both are read below.
        ASSERT_EQ(speed.has_value(), s.speed.has_value()) << s.at;
        if (speed) {
            EXPECT_NEAR(*speed, *s.speed, 1e-6) << s.at;
        }
    }
}

void writeManifest(const QByteArray& bytes) {
    writeFile(DownloadManager::manifestPath(), bytes);
}

const char* kJob =
    R"({"repoID":"%1","state":"%2","files":[{"path":"%3","totalBytes":%4,"receivedBytes":%5,"completed":false}],"startedAt":10.5})";

QByteArray job(const QString& repoID, const QString& state, qint64 total = 100, qint64 received = 50,
               const QString& path = "a.json") {
    // The three texts are put in together, then each number takes the lowest marker still left:
    // total goes to %4 and received to %5. The texts are not escaped for JSON.
    return QString::fromLatin1(kJob).arg(repoID, state, path).arg(total).arg(received).toUtf8();
}

// No worker outlives a restart, so queued and downloading jobs come back as paused, while
// verifying and failed ones keep their state. A record with an id or file path that leaves the
// models folder is dropped on its own, and the others are still restored in their order.
TEST_F(DownloadTest, ManifestIsRestoredWithUnfinishedJobsPaused) {
    writeManifest("[" + job("o/queued", "queued") + "," + job("o/running", "downloading") + "," +
                  job("o/verifying", "verifying") + "," + job("o/failed", "failed") + "," +
                  job("../bad", "paused") + "," + job("o/escape", "paused", 1, 0, "../../x.json") + "]");
    makeManager();
    QStringList states;
    for (const DownloadTask& t : manager->tasks())
        states << t.repoID + "=" + DownloadTask::stateName(t.state);
    EXPECT_EQ(states, (QStringList{"o/queued=paused", "o/running=paused", "o/verifying=verifying",
                                   "o/failed=failed"}));
    EXPECT_EQ(manager->tasks()[1].files[0].receivedBytes, 50);
    // The manifest's 10.5 seconds count from a zero point 978307200 seconds after the Unix epoch,
    // which gives 978307210500 milliseconds.
    EXPECT_EQ(manager->tasks()[1].startedAt,
              QDateTime::fromMSecsSinceEpoch(978307210500LL, QTimeZone::utc()));
    EXPECT_EQ(manager->activeCount(), 0);
    EXPECT_DOUBLE_EQ(manager->overallFraction(), 0.5);

    manager->resume("o/verifying");
    EXPECT_EQ(manager->task("o/verifying")->state, State::verifying) << "a verifying job is not resumed";
}

// A missing start date, an unknown state and text that is not JSON each give an empty job list
// instead of an error. Neither closing the old manager nor opening the new one may write, or the
// comparison with the bad bytes would fail.
TEST_F(DownloadTest, UndecodableManifestIsIgnoredUntilTheNextWrite) {
    const QByteArray missingDate = R"([{"repoID":"o/a","state":"paused","files":[]}])";
    const QByteArray unknownState = "[" + job("o/a", "done") + "]";
    for (const QByteArray& bad : {missingDate, unknownState, QByteArray("not json")}) {
        writeManifest(bad);
        makeManager();
        EXPECT_TRUE(manager->tasks().isEmpty()) << bad.toStdString();
        EXPECT_EQ(readAll(DownloadManager::manifestPath()), bad) << "reading leaves the file alone";
    }
    manager->pause("o/none");
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), QByteArray("not json"))
        << "a pause of no job writes nothing";
}

TEST_F(DownloadTest, ManifestIsWrittenInThePlatformForm) {
    hub.route(treePath(kRepo), FakeHub::Response::withStatus(403));
    download();
    const QByteArray written = readAll(DownloadManager::manifestPath());
    const std::optional<Json::Value> root = Json::parse(written);
    ASSERT_TRUE(root.has_value()) << written.toStdString();
    const Json::Object& record = root->toArray().at(0).toObject();
    EXPECT_EQ(record.at("state").toString(), "failed");
    EXPECT_EQ(record.at("errorDescription").toString(),
              HubService::HubError::gatedOrMissing(kRepo).errorDescription());
    // Moves the current time to the manifest's own zero point. The 60 seconds leave room for the
    // time between starting the job and this check.
    EXPECT_NEAR(record.at("startedAt").toDouble(), double(QDateTime::currentSecsSinceEpoch() - 978307200),
                60.0);

    // Asking again for a failed job starts it afresh. This time the listing works and the file is
    // refused, so the written record has a file entry in which a digest could appear.
    serveRepo(hub, kRepo, {{"a.json", "{}", {}}});
    hub.route(resolvePath(kRepo, "a.json"), FakeHub::Response::withStatus(404));
    EXPECT_EQ(download().state, State::failed);
    EXPECT_FALSE(readAll(DownloadManager::manifestPath()).contains("sha256"))
        << "an absent digest is left out";

    FakeHub::Response stalled = FakeHub::fileAnswer(FakeHub::Request{}, QByteArray("{}"));
    // The answer sends none of its body, so the transfer cannot finish and the job stays in its
    // downloading state while the manifest is read.
    stalled.stallAfter = 0;
    hub.route(resolvePath(kRepo, "a.json"), stalled);
    manager->resume(kRepo);
    // Read directly after resume(), with no event loop run between them, so the new state must be
    // written before that call returns.
    const QByteArray resumed = readAll(DownloadManager::manifestPath());
    EXPECT_TRUE(resumed.contains("\"downloading\"")) << resumed.toStdString();
    EXPECT_FALSE(resumed.contains("errorDescription")) << "cleared by the resume";
    // Stops the stalled transfer; otherwise the wait in TearDown would last until it timed out.
    manager->pause(kRepo);
}

// Both files hold a job, so reading the wrong one or merging the two would show in the task list.
// The cancel forces a write, which must reach the given file and leave the other unchanged.
TEST_F(DownloadTest, AGivenManifestIsTheOnlyOneRestoredAndRewritten) {
    const QString own = modelsRoot() + "/../own-downloads.json";
    writeFile(own, "[" + job("o/mine", "downloading") + "]");
    writeManifest("[" + job("o/application", "paused") + "]");
    const QByteArray application = readAll(DownloadManager::manifestPath());
    store = std::make_unique<ModelStore>(modelsRoot(), ModelStore::Revealer());
    // Built here and not through makeManager(), which leaves out the third field, the manifest's
    // path.
    DownloadManager::Services services{clock, [this](const QString&) { return available; }, own};
    manager =
        std::make_unique<DownloadManager>(HubService(std::nullopt, hub.baseUrl()), store.get(), services);

    EXPECT_EQ(manager->manifestFile(), own);
    ASSERT_EQ(manager->tasks().size(), 1);
    EXPECT_EQ(manager->tasks()[0].repoID, "o/mine");
    manager->cancel("o/mine");
    EXPECT_EQ(readAll(own), "[]");
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), application);
}

TEST_F(DownloadTest, FiguresOverTheJobs) {
    writeManifest("[" + job("o/paused", "paused", 100, 50) + "," + job("o/failed", "failed", 100, 100) + "]");
    makeManager();
    // Failed jobs are left out: the paused job alone is 50 of 100, while counting both would give
    // 150 of 200, or 0.75.
    EXPECT_DOUBLE_EQ(manager->overallFraction(), 0.5);
    EXPECT_EQ(manager->activeCount(), 0);
    EXPECT_FALSE(manager->eta("o/paused").has_value()) << "no speed, no time left";
    manager->cancel("o/failed");
    manager->cancel("o/paused");
    // With no jobs there are no bytes to divide by, and the result is a plain 0.
    EXPECT_EQ(manager->overallFraction(), 0.0);
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), "[]");
}

// Progress reports are throttled, so at a pause the record may lag behind the disk. The stopped
// transfer's last count must still be taken in, though the job is no longer downloading, and it
// must not change the paused state.
TEST_F(DownloadTest, APauseKeepsTheCountOfTheStoppedTransfersLastReport) {
    const QList<RepoFileSpec> files = {{"a.safetensors", patternBytes(400000, 3), {}}};
    serveRepo(hub, kRepo, files);
    throttleFiles(hub, kRepo, files, 4096, 5);
    runTask(manager->download(kRepo));
    const QString partial = fileAt("a.safetensors.partial");
    ASSERT_TRUE(spinUntil([&] { return QFileInfo(partial).size() > 0; }));
    manager->pause(kRepo); // most likely before the transfer's first throttled report
    runTask(manager->settled());
    // Lets reports still waiting in the event queue arrive before the count is compared with the
    // file.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    const qint64 onDisk = QFileInfo(partial).size();
    EXPECT_GT(onDisk, 0);
    EXPECT_EQ(manager->task(kRepo)->receivedBytes(), onDisk);
    EXPECT_EQ(manager->task(kRepo)->state, State::paused);
}

TEST_F(DownloadTest, AtMostTwoTransfersRunForARepository) {
    const QList<RepoFileSpec> files = {{"a.safetensors", patternBytes(60000, 1), {}},
                                       {"b.safetensors", patternBytes(60000, 2), {}},
                                       {"c.safetensors", patternBytes(60000, 3), {}}};
    serveRepo(hub, kRepo, files);
    throttleFiles(hub, kRepo, files, 4096, 5);
    runTask(manager->download(kRepo));
    int most = 0;
    // Polls the partial files until the job is done and keeps the highest number seen in progress.
    // The final value of 2 shows both that two transfers overlap and that no poll saw a third.
    ASSERT_TRUE(spinUntil([&] {
        // Received in part: started and not yet whole (a whole one may wait as a partial file).
        int inFlight = 0;
        for (const RepoFileSpec& f : files) {
            const qint64 size = QFileInfo(fileAt(f.path + ".partial")).size();
            inFlight += size > 0 && size < f.content.size() ? 1 : 0;
        }
        most = std::max(most, inFlight);
        return manager->task(kRepo)->state == State::completed;
    }));
    EXPECT_EQ(most, 2);
}

TEST_F(DownloadTest, ARequestWhileDownloadingIsIgnored) {
    const QList<RepoFileSpec> files = {{"a.safetensors", patternBytes(120000, 1), {}}};
    serveRepo(hub, kRepo, files);
    throttleFiles(hub, kRepo, files, 4096, 5);
    runTask(manager->download(kRepo));
    // Kept as a copy, so that its start time can be compared after the second request.
    const DownloadTask first = *manager->task(kRepo);
    ASSERT_EQ(first.state, State::downloading);
    const qsizetype requests = hub.requests().size();
    runTask(manager->download(kRepo));
    EXPECT_EQ(manager->task(kRepo)->startedAt, first.startedAt) << "the job is not rebuilt";
    EXPECT_EQ(hub.requests().size(), requests) << "nothing is listed again";
    runTask(manager->settled());
    EXPECT_EQ(manager->task(kRepo)->state, State::completed);
}

// Speed depends on the manager's clock while the bytes arrive in real time, so the test moves the
// clock by hand. Two seconds are enough for a report to count, since one less than a second after
// the sample is passed over.
TEST_F(DownloadTest, TimeLeftIsTheBytesLeftAtTheSmoothedSpeed) {
    const QList<RepoFileSpec> files = {{"a.safetensors", patternBytes(400000, 4), {}}};
    serveRepo(hub, kRepo, files);
    throttleFiles(hub, kRepo, files, 4096, 5);
    runTask(manager->download(kRepo));
    // The first report takes the sample; one two seconds later gives a speed.
    ASSERT_TRUE(spinUntil([&] { return manager->task(kRepo)->receivedBytes() > 0; }));
    const qint64 sampled = manager->task(kRepo)->receivedBytes();
    clock->advance(2000ms);
    ASSERT_TRUE(spinUntil([&] { return manager->speeds().contains(kRepo); }));
    // Pausing stops the byte count, so the remaining bytes and the estimate below are worked out
    // from the same figures.
    manager->pause(kRepo);
    runTask(manager->settled());
    const DownloadTask job = *manager->task(kRepo);
    // value() gives 0 for a repository with no entry, so the check below also fails if the pause
    // removed the speed.
    const double speed = manager->speeds().value(kRepo);
    EXPECT_GT(speed, 1.0) << "a pause keeps the speed";
    EXPECT_GT(job.receivedBytes(), sampled);
    ASSERT_TRUE(manager->eta(kRepo).has_value());
    EXPECT_DOUBLE_EQ(*manager->eta(kRepo), double(job.totalBytes() - job.receivedBytes()) / speed);
}

// The two calls differ: resume() passes over a completed job, while pause() acts on a known job in
// whatever state it is, here turning a completed one into a paused one. Calls that change nothing
// must leave the manifest's bytes as they were.
TEST_F(DownloadTest, ResumeOnlyPausedOrFailedJobsAndPauseAnyKnownOne) {
    writeManifest("[" + job("o/done", "completed", 100, 100) + "]");
    makeManager();
    const QByteArray manifest = readAll(DownloadManager::manifestPath());
    manager->resume("o/done");
    manager->resume("o/unknown");
    runTask(manager->settled());
    EXPECT_EQ(manager->task("o/done")->state, State::completed);
    EXPECT_FALSE(manager->task("o/unknown"));
    EXPECT_TRUE(hub.requests().isEmpty());
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), manifest) << "nothing written";
    manager->pause("o/unknown");
    EXPECT_EQ(readAll(DownloadManager::manifestPath()), manifest);
    manager->pause("o/done");
    EXPECT_EQ(manager->task("o/done")->state, State::paused);
    EXPECT_TRUE(readAll(DownloadManager::manifestPath()).contains("\"paused\""));
}

TEST_F(DownloadTest, AManifestThatIsNoRegularFileIsPassedOver) {
    // mkfifo fails if the path already exists, so a manifest left there has to go first.
    QFile::remove(DownloadManager::manifestPath());
    ASSERT_EQ(::mkfifo(QFile::encodeName(DownloadManager::manifestPath()).constData(), 0600), 0);
    // Opening a pipe to read waits for a writer, and none comes here, so the manager has to look
    // at the kind of file before it opens it. A failure would show as a hang, not as a failed
    // check.
    makeManager(); // would block reading the pipe
    EXPECT_TRUE(manager->tasks().isEmpty());
    // Takes the pipe away before the fixture closes, so that later code using this path does not
    // meet it.
    QFile::remove(DownloadManager::manifestPath());
}

} // namespace
