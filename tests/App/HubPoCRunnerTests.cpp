#include "App/Entry/Main.h"
#include "Services/AppDirectory.h"
#include "Services/ByteCountFormat.h"
#include "support/AppFolderFiles.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"
#include "support/TinyModelRepo.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace TestSupport;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");

// Results with a missing download count, a missing configuration, an unsupported type and a
// configuration that names no type.
const QByteArray kResults = R"([
  {"id":"mlx-community/Qwen3-0.6B-4bit","downloads":1234,"likes":9,"config":{"model_type":"qwen3"}},
  {"id":"mlx-community/NoCount-4bit","config":{"model_type":"llama"}},
  {"id":"mlx-community/NoConfig-4bit","downloads":7},
  {"id":"mlx-community/bert-base","downloads":5,"config":{"model_type":"bert"}},
  {"id":"mlx-community/NoType","downloads":3,"config":{}}
])";

const char16_t kSearchLines[] =
    u"1) Live Hub search: \u201Cqwen\u201D in mlx-community, by downloads\u2026\n"
    u"   \u2022 mlx-community/Qwen3-0.6B-4bit  \u21931234  arch=qwen3\n"
    u"   \u2022 mlx-community/NoCount-4bit  \u21930  arch=llama\n"
    u"   \u2022 mlx-community/NoConfig-4bit  \u21937  arch=?\n"
    u"   \u2022 mlx-community/bert-base  \u21935  arch=bert  \u26A0\uFE0F unsupported\n"
    u"   \u2022 mlx-community/NoType  \u21933  arch=?\n";

// The user's own files in the application folder, which a run must leave alone.
const QByteArray kUserManifest = R"([{"files":[],"repoID":"owner\/other","startedAt":0,"state":"paused"}])";
const QByteArray kUserMeta = R"({"mlx-community\/Qwen3-0.6B-4bit":{"lastUsed":100}})";

ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// What the scratch folder looked like while the files were being fetched.
struct ScratchSeen {
    QStringList names;
    unsigned mode = 0;
    bool holdsManifest = false;
};

class HubPoCRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        AppFolderFiles::reset();
        AppFolderFiles::write("downloads.json", kUserManifest);
        AppFolderFiles::write("library-meta.json", kUserMeta);
        manifestInode = inodeOf(AppFolderFiles::path("downloads.json"));
        metaInode = inodeOf(AppFolderFiles::path("library-meta.json"));
    }

    int run() {
        RunnerEnvironment env;
        env.writeOut = [this](const QByteArray& bytes) {
            out += bytes;
        };
        env.writeErr = [this](const QByteArray& bytes) {
            err += bytes;
        };
        env.hubBase = hub->baseUrl();
        env.appFolder = AppDirectory::path();
        env.tempFolder = tempFolder.value_or(temp.path());
        env.physicalMemory = [] {
            return quint64(16) << 30;
        };
        env.downloadClock = downloadClock;
        return runTask(Main::runSelfTest(Main::Mode::HubSelfTest, {"OrvikLocal", "--hub-poc"}, env));
    }

    void serveResults(const QByteArray& body = kResults) {
        hub->route("/api/models", FakeHub::Response::json(body));
    }

    // The tiny model, slow enough (4 KB every 40 ms) that the run pauses it part-way. With
    // dropResumes, every ranged request loses its connection before the first byte.
    void serveModel(bool dropResumes = false) { serveModel(files, dropResumes); }
    void serveModel(const QList<RepoFileSpec>& served, bool dropResumes) {
        serveRepo(*hub, kRepo, served);
        for (const RepoFileSpec& f : served) {
            hub->route(resolvePath(kRepo, f.path),
                       [this, content = f.content, dropResumes](const FakeHub::Request& r) {
                           noteScratch();
                           FakeHub::Response slow = FakeHub::fileAnswer(r, content);
                           slow.chunkBytes = 4096;
                           slow.chunkDelayMs = 40;
                           if (dropResumes && r.hasHeader("range"))
                               slow.dropAfter = 0;
                           return slow;
                       });
        }
    }

    // Runs on the server thread.
    void noteScratch() {
        QMutexLocker lock(&seenMutex);
        if (seen)
            return;
        const QDir dir(temp.path());
        ScratchSeen s;
        s.names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (s.names.size() == 1) {
            struct stat info {};
            if (::stat(QFile::encodeName(dir.filePath(s.names[0])).constData(), &info) == 0)
                s.mode = info.st_mode & 07777;
            s.holdsManifest = QFile::exists(dir.filePath(s.names[0] + "/downloads.json"));
        }
        seen = s;
    }

    QStringList leftovers() const {
        return QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    void expectUserFilesUntouched() const {
        EXPECT_EQ(AppFolderFiles::read("downloads.json").toStdString(), kUserManifest.toStdString());
        EXPECT_EQ(AppFolderFiles::read("library-meta.json").toStdString(), kUserMeta.toStdString());
        EXPECT_EQ(inodeOf(AppFolderFiles::path("downloads.json")), manifestInode)
            << "the manifest was rewritten";
        EXPECT_EQ(inodeOf(AppFolderFiles::path("library-meta.json")), metaInode)
            << "the metadata was rewritten";
        EXPECT_FALSE(QFile::exists(AppFolderFiles::path("Models")));
    }

    QTemporaryDir temp;
    std::optional<QString> tempFolder;
    std::shared_ptr<const Clock> downloadClock;
    const QList<RepoFileSpec> files = tinyModelFiles("qwen3");
    QByteArray out;
    QByteArray err;
    ino_t manifestInode = 0;
    ino_t metaInode = 0;
    QMutex seenMutex;
    std::optional<ScratchSeen> seen;
    // Last, so that it stops before anything its handlers touch goes away.
    std::unique_ptr<FakeHub> hub = std::make_unique<FakeHub>();
};

QString quoted(const QString& text) {
    return QRegularExpression::escape(text);
}

TEST_F(HubPoCRunnerTest, AllSixStepsPassAgainstTheHubAndLeaveNothingBehind) {
    serveResults();
    serveModel();

    ASSERT_EQ(run(), 0) << err.toStdString();
    EXPECT_TRUE(out.isEmpty());

    qint64 total = 0;
    for (const RepoFileSpec& f : files)
        total += f.content.size();
    const QString b = QStringLiteral("\\d+(?:\\.\\d+)? (?:bytes|KB|MB)");
    const QRegularExpression transcript(
        "^" + quoted(QString::fromUtf16(kSearchLines)) +
        quoted(QString::fromUtf16(u"2) File listing for mlx-community/Qwen3-0.6B-4bit\u2026\n")) +
        quoted(QStringLiteral("   %1 required files, total %2\n")
                   .arg(files.size())
                   .arg(formatFileByteCount(total))) +
        quoted(QString::fromUtf16(u"3) Downloading with live progress; pausing mid-flight\u2026\n")) +
        "   paused at (\\d+)% \\(speed was (?:n/a|" + b + "/s)\\)\n" +
        QString::fromUtf16(u"4\\) Resuming from ") + b + QString::fromUtf16(u" \\(HTTP Range\\)\u2026\n") +
        QString::fromUtf16(u"((?:   \u2026 \\d+%  \\(") + b + "/" + quoted(formatFileByteCount(total)) +
        "\\)\n)*)" +
        quoted(QString::fromUtf16(u"   download completed + size-verified \u2705\n"
                                  u"5) Validating model directory + store scan\u2026\n"
                                  u"   mlx-community/Qwen3-0.6B-4bit: ")) +
        "(" + b + ")" + quoted(", arch=qwen3, quant=4bit, ctx=2048, verdict=Fits\n") +
        quoted(QString::fromUtf16(u"6) Deleting\u2026\n   reclaimed ")) + "(" + b + ")" +
        quoted(QString::fromUtf16(u" \u2705\n\nHUB POC: ALL STEPS GREEN\n")) + "$");
    const QRegularExpressionMatch match = transcript.match(QString::fromUtf8(err));
    ASSERT_TRUE(match.hasMatch()) << err.toStdString();

    const int pausedAt = match.captured(1).toInt();
    EXPECT_GE(pausedAt, 25);
    EXPECT_LT(pausedAt, 100);
    // After resuming, at most one line per 20-point band, rising.
    int lastBand = -1;
    static const QRegularExpression percent(QString::fromUtf16(u"\u2026 (\\d+)%"));
    for (auto it = percent.globalMatch(match.captured(2)); it.hasNext();) {
        const int band = it.next().captured(1).toInt() / 20;
        EXPECT_GT(band, lastBand) << match.captured(2).toStdString();
        lastBand = band;
    }
    EXPECT_EQ(match.captured(3), match.captured(4)) << "the freed bytes are the model's size on disk";

    const QList<FakeHub::Request> searches = hub->requests("/api/models");
    ASSERT_EQ(searches.size(), 1);
    EXPECT_EQ(searches[0].queryValue("search"), "qwen");
    EXPECT_EQ(searches[0].queryValue("author"), "mlx-community");
    EXPECT_EQ(searches[0].queryValue("sort"), "downloads");
    EXPECT_EQ(searches[0].queryValue("limit"), "5");

    bool resumedWithRange = false;
    static const QRegularExpression fromOffset("^bytes=([1-9]\\d*)-$");
    for (const FakeHub::Request& r : hub->requests()) {
        EXPECT_FALSE(r.hasHeader("authorization"));
        resumedWithRange |= fromOffset.match(QString::fromLatin1(r.header("range"))).hasMatch();
    }
    EXPECT_TRUE(resumedWithRange) << "the resume asks for the rest with a byte range";

    QMutexLocker lock(&seenMutex);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->names.size(), 1) << seen->names.join(' ').toStdString();
    static const QRegularExpression scratchName(
        "^OrvikLocalHubPoC-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    EXPECT_TRUE(scratchName.match(seen->names[0]).hasMatch()) << seen->names[0].toStdString();
    EXPECT_EQ(seen->mode, 0700u);
    EXPECT_TRUE(seen->holdsManifest) << "the run's manifest lives in the scratch folder";

    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    expectUserFilesUntouched();
}

TEST_F(HubPoCRunnerTest, TheFirstFailedStepEndsTheRunWithItsSentence) {
    const QString search =
        QString::fromUtf16(u"1) Live Hub search: \u201Cqwen\u201D in mlx-community, by downloads\u2026\n");
    const QString found = QString::fromUtf16(kSearchLines);
    const QString listing = QString::fromUtf16(u"2) File listing for mlx-community/Qwen3-0.6B-4bit\u2026\n");
    const struct {
        const char* name;
        std::function<void()> setUp;
        QString expected; // a pattern for the whole of standard error
    } cases[] = {
        {"search refused", [this] { hub->route("/api/models", FakeHub::Response::withStatus(500)); },
         quoted(search + "FAIL: search: Hugging Face returned HTTP 500 for search.\n")},
        {"search empty", [this] { serveResults("[]"); }, quoted(search + "FAIL: search returned nothing\n")},
        {"listing missing", [this] { serveResults(); },
         quoted(found + listing + "FAIL: file listing: Hugging Face returned HTTP 404 for " + kRepo + ".\n")},
        {"no temporary folder",
         [this] {
             serveResults();
             tempFolder = temp.filePath("missing");
         },
         quoted(found + "FAIL: the scratch folder ") + "[^\n]*/missing/OrvikLocalHubPoC-[^\n]+" +
             quoted(" could not be made: No such file or directory\n")},
        {"weights missing",
         [this] {
             serveResults();
             serveModel();
             hub->route(resolvePath(kRepo, "model.safetensors"), FakeHub::Response::withStatus(404));
         },
         quoted(found) + "[\\s\\S]*" +
             quoted(QString::fromUtf16(
                 u"pausing mid-flight\u2026\nFAIL: download failed: Hugging Face returned HTTP 404 "
                 u"for mlx-community/Qwen3-0.6B-4bit.\n"))},
        {"no weights listed",
         [this] {
             serveResults();
             // Padded so that the download still lasts past the pause.
             QList<RepoFileSpec> withoutWeights;
             for (const RepoFileSpec& f : files)
                 if (!f.path.endsWith(".safetensors"))
                     withoutWeights.append({f.path, f.content.repeated(20), {}});
             serveModel(withoutWeights, false);
         },
         quoted(found) + "[\\s\\S]*" +
             quoted(QString::fromUtf16(u"download completed + size-verified \u2705\n"
                                       u"5) Validating model directory + store scan\u2026\n"
                                       u"FAIL: ModelStore did not recognize the downloaded model\n"))},
        {"resume drops",
         [this] {
             serveResults();
             // Four times the bytes, so that what still arrives while the pause takes hold (a
             // busy machine was seen to finish the whole model in that time) leaves some to resume.
             QList<RepoFileSpec> padded;
             for (const RepoFileSpec& f : files)
                 padded.append({f.path, f.content.repeated(4), {}});
             serveModel(padded, true);
             // Retry waits take no time, so every retry meets the dropped connection at once.
             downloadClock = std::make_shared<FakeClock>();
         },
         quoted(found) + "[\\s\\S]*" +
             quoted(QString::fromUtf16(
                 u"(HTTP Range)\u2026\nFAIL: resume failed: The network connection was lost.\n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        hub = std::make_unique<FakeHub>();
        tempFolder.reset();
        downloadClock.reset();
        out.clear();
        err.clear();
        c.setUp();

        EXPECT_EQ(run(), 1);
        const QRegularExpression expected("^" + c.expected + "$");
        EXPECT_TRUE(expected.match(QString::fromUtf8(err)).hasMatch()) << err.toStdString();
        EXPECT_EQ(err.count("FAIL: "), 1);
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
        expectUserFilesUntouched();
    }
}

} // namespace
