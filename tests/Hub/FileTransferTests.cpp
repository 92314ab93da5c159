/*
 * Drives FileTransfer against a local fake server and checks what reaches the partial file, what
 * is asked of the server and which progress counts are reported. A test routes an answer on the
 * hub, often prepares the partial file, and runs a transfer from a given offset through runTask.
 * It then compares the file with a known byte pattern or reads back the requests the hub recorded.
 * Progress can arrive on another thread, so counts are gathered behind a mutex. Failures leave the
 * run as exception pointers and are rethrown where the test sorts them by type.
 */
#include "Hub/FileTransfer.h"
#include "Hub/HubHttp.h"
#include "Hub/HubService.h"
#include "support/AsyncTestSupport.h"
#include "support/FakeHub.h"
#include "support/FakeRepo.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <mutex>

using TestSupport::runTask;
using Response = FakeHub::Response;
using namespace std::chrono_literals;

namespace {

// Holds the path alone; requestFor joins it to the base address of the running fake hub.
const QString kFile = QStringLiteral("/o/n/resolve/main/model.safetensors");

// Repeats the letters a to w with a period of 23, so misplaced bytes show. Byte 1000 is 'a' + 1000
// % 23 = 'l' while byte 0 is 'a', so a whole file appended after 1000 bytes would not match. A
// shorter pattern equals the start of a longer one, which makes pattern(1000) a valid beginning of
// the 1500-byte content.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 23);
    return bytes;
}

// Progress reports as the transfer's thread delivers them.
struct Reports {
    std::mutex mutex;
    QList<qint64> counts;
    // The callback keeps a pointer to this object, so a Reports must be declared before the
    // transfer that uses it and outlive it.
    std::function<void(qint64)> callback() {
        return [this](qint64 n) {
            std::lock_guard lock(mutex);
            counts.append(n);
        };
    }
    // Copies the list under the lock, so the caller can examine it while further reports come in.
    QList<qint64> taken() {
        std::lock_guard lock(mutex);
        return counts;
    }
};

// Qt's warnings while it lives; the transfer must give Qt no cause for one.
class QtWarnings {
public:
    // A Qt message handler is a plain function pointer and cannot capture, hence the static list.
    // It is shared by all instances, so it is emptied here and two objects must not overlap in
    // time.
    QtWarnings() {
        s_taken.clear();
        m_previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
                if (type == QtWarningMsg || type == QtCriticalMsg)
                    s_taken.append(text);
            });
    }
    // Puts the earlier handler back; without this, later tests would go on feeding the static
    // list.
    ~QtWarnings() { qInstallMessageHandler(m_previous); }
    QStringList taken() const { return s_taken; }

private:
    static inline QStringList s_taken;
    QtMessageHandler m_previous;
};

// GoogleTest builds a new fixture for each test, so the folder, the hub with its routes and the
// recorded requests start fresh every time.
class FileTransferTest : public ::testing::Test {
protected:
    QString partialPath() const { return dir.filePath("model.safetensors.partial"); }
    // Truncates first, so nothing of an earlier round's longer file remains. The assertion ends
    // this helper but not the calling test.
    void writePartial(const QByteArray& bytes) const {
        QFile f(partialPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The marker text keeps a file that cannot be opened apart from one that is merely empty.
    QByteArray readPartial() const {
        QFile f(partialPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Builds the request through HubService, so it carries the client's own headers, token rule
    // and timeout. The long default timeout keeps slow runs from failing for the wrong reason.
    QNetworkRequest requestFor(const QString& path, std::optional<QString> token = std::nullopt,
                               std::chrono::milliseconds timeout = 60s) const {
        return HubService(std::move(token), hub.baseUrl(), timeout)
            .request(FakeHub::at(hub.baseUrl(), path.toUtf8()));
    }
    // Runs one transfer and gives back what it threw, if anything.
    std::exception_ptr runFailing(FileTransfer& transfer, const QNetworkRequest& request, qint64 offset,
                                  CancellationToken token = CancellationToken()) {
        try {
            runTask(transfer.run(request, offset, token));
        } catch (...) {
            return std::current_exception();
        }
        // A null pointer stands for a transfer that finished without throwing.
        return nullptr;
    }

    QTemporaryDir dir;
    FakeHub hub;
    const QByteArray content = pattern(1500);
};

} // namespace

// The same transfer object runs twice: from 0, where no Range header may be sent, and from 1000,
// where the open-ended "bytes=1000-" asks for the remaining 500 bytes.
TEST_F(FileTransferTest, AsksForTheRestOnlyWhenResumingAndAlwaysForIdentityBytes) {
    hub.route(kFile, FakeHub::serveBytes(content));
    Reports reports;
    FileTransfer transfer(partialPath(), reports.callback());
    writePartial({});
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 0)), 1500);
    EXPECT_EQ(readPartial(), content);

    writePartial(content.left(1000));
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 1000)), 1500) << "a second run reports its own total";
    EXPECT_EQ(readPartial(), content);

    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[0].hasHeader("range"));
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
    for (const auto& r : requests) {
        // Offsets and lengths are counted in bytes of the file itself. With a compressed answer
        // they would no longer line up with the partial file.
        EXPECT_EQ(r.header("accept-encoding"), "identity");
        EXPECT_EQ(r.header("user-agent"), "OrvikLocal/1.0.0");
    }
    EXPECT_EQ(reports.taken().last(), 1500);
}

// Both halves offer a partial file that cannot simply be continued, and the result must hold the
// served bytes alone.
TEST_F(FileTransferTest, StartsOverWhenTheServerIgnoresOrMisplacesTheRange) {
    FileTransfer transfer(partialPath(), [](qint64) {});
    // The server ignores Range and sends the whole 700-byte file.
    hub.route(kFile, [&](const FakeHub::Request&) {
        Response r;
        r.body = content.left(700);
        return r;
    });
    // The old file is longer than the new one: appending would leave 1700 bytes, and overwriting
    // without truncating would leave 1000 instead of 700.
    writePartial(pattern(1000));
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 1000)), 700);
    EXPECT_EQ(readPartial(), content.left(700));

    // A 206 that starts at 0 when 1000 bytes were asked for must not be appended.
    hub.clearRequests();
    hub.route(kFile, [&](const FakeHub::Request& r) {
        // The restarted request carries no Range and gets a correct answer here, so the second
        // attempt can finish.
        if (!r.hasHeader("range"))
            return FakeHub::fileAnswer(r, content);
        Response wrong{206, {{"Content-Range", "bytes 0-1499/1500"}}, content};
        return wrong;
    });
    writePartial(pattern(1000));
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 1000)), 1500);
    EXPECT_EQ(readPartial(), content);
    const auto requests = hub.requests();
    // One request for the misplaced 206 and one for the restart.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_FALSE(requests[1].hasHeader("range")) << "the restart asks for the whole file";
}

TEST_F(FileTransferTest, RefusesOtherStatusesWithoutTouchingTheFile) {
    // 204 is a success code and 302 is given no target here, yet both count as refusals. The 416
    // states the full length in its header, which must not be taken as a sign of completion.
    const QList<Response> answers = {Response::withStatus(416, {{"Content-Range", "bytes */1500"}}),
                                     Response::withStatus(401),
                                     Response::withStatus(403),
                                     Response::withStatus(404),
                                     Response::withStatus(500),
                                     Response{204, {}, {}},
                                     Response::withStatus(302)};
    const QByteArray before = pattern(1000);
    // Installed before the first transfer, so it covers the non-HTTP case as well as every status
    // in the loop.
    QtWarnings warnings;
    {
        // Qt's network stack does not speak gopher, so the reply has no HTTP status and the error
        // shows 0.
        writePartial(before);
        FileTransfer transfer(partialPath(), [](qint64) {});
        try {
            std::rethrow_exception(
                runFailing(transfer, QNetworkRequest(QUrl("gopher://127.0.0.1:9/x")), 1000));
            ADD_FAILURE() << "an answer that is not HTTP must be refused";
        } catch (const FileTransfer::TransferError& e) {
            EXPECT_EQ(e.errorDescription(), "Server returned HTTP 0.");
        }
        EXPECT_EQ(readPartial(), before);
    }
    for (const Response& answer : answers) {
        hub.route(kFile, [&](const FakeHub::Request&) {
            // Gives every refusal a body, so a transfer that wrote before checking the status
            // would change the partial file.
            Response r = answer;
            r.body = "an error page that must not reach the file";
            return r;
        });
        writePartial(before);
        Reports reports;
        FileTransfer transfer(partialPath(), reports.callback());
        try {
            std::rethrow_exception(runFailing(transfer, requestFor(kFile), 1000));
            ADD_FAILURE() << "status " << answer.status << " must be refused";
        } catch (const FileTransfer::TransferError& e) {
            EXPECT_EQ(e.kind(), FileTransfer::TransferError::Kind::badStatus);
            EXPECT_EQ(e.status(), answer.status);
            EXPECT_EQ(e.errorDescription(), QStringLiteral("Server returned HTTP %1.").arg(answer.status));
        }
        EXPECT_EQ(readPartial(), before);
        // The count includes the 1000 bytes already on disk, although this run added none.
        EXPECT_EQ(reports.taken(), QList<qint64>{1000}) << "the final report comes on every path";
    }
    EXPECT_EQ(warnings.taken(), QStringList()) << "a refused reply is aborted once";
}

// Follows three hops: the original address, a relative redirect on the same host, then another
// host that serves the bytes. The Range header must survive all of them, while the token must stop
// at the change of host.
TEST_F(FileTransferTest, KeepsTheTokenOnTheSameHostAndDropsItOnAnother) {
    hub.route(kFile, Response::redirect(QUrl("/same/host.bin"))); // relative to the request
    hub.route("/same/host.bin", Response::redirect(FakeHub::at(hub.otherUrl(), "/cdn/blob.bin")));
    hub.route("/cdn/blob.bin", FakeHub::serveBytes(content));
    FileTransfer transfer(partialPath(), [](qint64) {});
    writePartial(content.left(200));
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile, QStringLiteral("hf_secret")), 200)), 1500);
    EXPECT_EQ(readPartial(), content);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer hf_secret");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer hf_secret");
    EXPECT_EQ(requests[2].listener, hub.otherUrl());
    EXPECT_FALSE(requests[2].hasHeader("authorization"));
    for (const auto& r : requests)
        EXPECT_EQ(r.header("range"), "bytes=200-") << "every hop asks for the same bytes";
}

TEST_F(FileTransferTest, KeepsWhatArrivedWhenTheConnectionBreaksTimesOutOrIsCancelled) {
    // An empty request has no Range header, so the answer built from it covers the whole content.
    Response cut = FakeHub::fileAnswer({}, content);
    cut.dropAfter = 600;
    Response longer = FakeHub::fileAnswer({}, content);
    longer.contentLength = 2000; // announces more than it sends
    Response stalled = FakeHub::fileAnswer({}, content);
    stalled.stallAfter = 600;

    struct Case {
        const char* name;
        Response answer;
        bool cancel;
        NetworkError::Kind expected; // unused for the cancel
    };
    // The last two rows share one stalled answer; they differ in whether the timeout or the token
    // ends the wait.
    const Case cases[] = {
        {"dropped", cut, false, NetworkError::Kind::failed},
        {"wrong length", longer, false, NetworkError::Kind::failed},
        {"stalled", stalled, false, NetworkError::Kind::timedOut},
        {"cancelled", stalled, true, NetworkError::Kind::failed},
    };
    for (const Case& c : cases) {
        hub.route(kFile, c.answer);
        writePartial({});
        Reports reports;
        FileTransfer transfer(partialPath(), reports.callback());
        CancellationToken token;
        // Fires while runTask is waiting. The captured copy must share its state with the token
        // given to the transfer, or the cancel would not arrive.
        if (c.cancel)
            QTimer::singleShot(150, [token] { token.cancel(); });
        // The cancelled case gets 60 s so that its cancel at 150 ms comes first; the others get
        // 400 ms so that the stall ends quickly.
        const auto failure =
            runFailing(transfer, requestFor(kFile, std::nullopt, c.cancel ? 60s : 400ms), 0, token);
        try {
            std::rethrow_exception(failure);
        } catch (const CancelledError&) {
            EXPECT_TRUE(c.cancel) << c.name;
        } catch (const NetworkError& e) {
            EXPECT_FALSE(c.cancel) << c.name;
            EXPECT_EQ(e.kind(), c.expected) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": unexpected outcome";
        }
        const QByteArray kept = readPartial();
        // Whatever was kept must be a true beginning of the content, because a later run resumes
        // from its length.
        EXPECT_EQ(kept, content.left(kept.size())) << c.name;
        // An exact size is asked only where a cut-off point was set; the wrong-length row sets
        // neither field.
        if (c.answer.dropAfter > 0 || c.answer.stallAfter > 0) {
            EXPECT_EQ(kept.size(), 600) << c.name;
        }
        // Guards the call to last() below, which needs a list that is not empty.
        ASSERT_FALSE(reports.taken().isEmpty()) << c.name;
        EXPECT_EQ(reports.taken().last(), kept.size()) << c.name;
    }
}

TEST_F(FileTransferTest, ReportsAFileThatCannotBeWrittenAsAFileFailure) {
    hub.route(kFile, FakeHub::serveBytes(content));
    // A directory cannot be opened for writing, which forces the failure without relying on
    // permissions.
    ASSERT_TRUE(QDir(dir.path()).mkdir("model.safetensors.partial")); // a folder where the file belongs
    FileTransfer transfer(partialPath(), [](qint64) {});
    try {
        std::rethrow_exception(runFailing(transfer, requestFor(kFile), 0));
        ADD_FAILURE() << "writing into a folder must fail";
    } catch (const FileTransfer::TransferError& e) {
        EXPECT_EQ(e.kind(), FileTransfer::TransferError::Kind::fileFailed);
        EXPECT_TRUE(e.errorDescription().contains(partialPath())) << e.errorDescription().toStdString();
    }
    // The folder is still in the way, so CancelledError here also shows that the token is checked
    // before the file failure can surface.
    EXPECT_THROW(std::rethrow_exception(runFailing(transfer, requestFor(kFile), 0,
                                                   [] {
                                                       CancellationToken t;
                                                       t.cancel();
                                                       return t;
                                                   }())),
                 CancelledError)
        << "a token cancelled before the run stops it before any request";
    // The one request belongs to the first run.
    EXPECT_EQ(hub.requests().size(), 1);
}

TEST_F(FileTransferTest, ThrottlesProgressToMoreThanATenthOfASecondApart) {
    Response slow = FakeHub::fileAnswer({}, content);
    // Sends 1500 bytes as 15 pieces with pauses, to give the transfer several chunks to throttle.
    slow.chunkBytes = 100;
    slow.chunkDelayMs = 5;
    hub.route(kFile, slow);

    // A clock that stands still: only the final report.
    const auto start = std::chrono::steady_clock::now();
    {
        Reports reports;
        FileTransfer transfer(partialPath(), reports.callback(),
                              std::make_shared<TestSupport::ReadingClock>([start] { return start; }));
        EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 0)), 1500);
        EXPECT_EQ(reports.taken(), QList<qint64>{1500});
    }
    // A clock that moves 50 ms a reading: exactly 100 ms is not enough, so every third chunk
    // reports, then the last.
    int readings = 0;
    std::mutex mutex;
    QList<std::chrono::steady_clock::time_point> reportedAt;
    // Holds the last time handed out. The callback records this instead of reading the clock,
    // since a reading would move time forward.
    std::chrono::steady_clock::time_point now = start;
    FileTransfer transfer(
        partialPath(),
        [&](qint64) {
            std::lock_guard lock(mutex);
            reportedAt.append(now);
        },
        std::make_shared<TestSupport::ReadingClock>([&] {
            std::lock_guard lock(mutex);
            // The reading at construction gives 50 ms and the next three chunks 100, 150 and 200
            // ms. Their distances from 50 are 50, 100 and 150, so the third is the first beyond
            // 100 ms, and the count starts again from there.
            return now = start + 50ms * ++readings;
        }));
    EXPECT_EQ(runTask(transfer.run(requestFor(kFile), 0)), 1500);
    // One reading at construction, then one per chunk received.
    const int chunkReadings = readings - 1;
    // Pieces may merge on their way, so the number of chunks is taken from the readings and not
    // assumed to be 15.
    ASSERT_GE(chunkReadings, 1);
    // With 15 chunk readings this is 15 / 3 + 1 = 6: the final report is added even when the last
    // chunk has just reported.
    EXPECT_EQ(reportedAt.size(), chunkReadings / 3 + 1) << "throttled reports and the final one";
}
