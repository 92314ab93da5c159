// Start-up with a large application folder: from building the application until the main thread
// answers (the window shown and a queued event run), and until the conversations read in the
// background are in the list; with 5,000 conversations of 50 messages (about 100 MB), and with one
// conversation whose title is 10 MB. Resident memory once all is read and shown, and its peak on
// the way, are set beside the bytes on disk (the last iteration's, after the first window's
// one-time costs).
// Targets: the window answers within 500 ms whatever is on disk; memory within twice the data.
#include "App/Shell/MainWindow.h"
#include "App/Shell/OrvikApplication.h"
#include "BenchMain.h"
#include "BenchText.h"
#include "Platform/CredentialStore.h"
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <clocale>
#include <malloc.h>

namespace {

using BenchText::sentence;

// No keychain in a benchmark: no token is stored.
class NoCredentials : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<bool> write(QString) override { co_return true; }
};

QString g_manyFolder, g_longTitleFolder;

void writeConversations(const QString& folder, int conversations, int messages, qsizetype titleLength) {
    AppDirectory::setPathForTesting(folder);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int c = 0; c < conversations; ++c) {
        Conversation conversation;
        conversation.id = QUuid::createUuid();
        conversation.title = titleLength > 0 ? QStringLiteral("long title ").repeated(titleLength / 11)
                                             : QStringLiteral("Conversation %1").arg(c);
        conversation.modelID = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");
        conversation.updatedAt = conversation.createdAt = now.addSecs(-qint64(c) * 900);
        for (int m = 0; m < messages; ++m) {
            Message message;
            message.id = QUuid::createUuid();
            message.role = m % 2 ? Message::Role::assistant : Message::Role::user;
            message.content = sentence(c * messages + m, m % 2 ? 40 : 12);
            message.date = conversation.updatedAt;
            conversation.messages.append(message);
        }
        PersistenceService::save(conversation);
    }
}

qint64 bytesOnDisk(const QString& folder) {
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += it.nextFileInfo().size();
    return total;
}

// A field of /proc/self/status in bytes: "VmRSS" (resident now) or "VmHWM" (the peak).
qint64 statusBytes(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

// What the process holds before an iteration: freed memory handed back first, so that what an
// earlier iteration left in the allocator does not hide what this one takes, and the peak mark
// set back to the resident size.
qint64 baselineBytes() {
    malloc_trim(0);
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
    return statusBytes("VmRSS");
}

void startUp(benchmark::State& state, const QString& folder) {
    AppDirectory::setPathForTesting(folder);
    const qint64 disk = bytesOnDisk(folder);
    double toLoaded = 0;
    qint64 resident = 0, peak = 0;
    for (auto _ : state) {
        const qint64 before = baselineBytes();
        QElapsedTimer clock;
        clock.start();
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.readConversationsInBackground = true;
        auto orvik = std::make_unique<OrvikApplication>(env);
        orvik->showMainWindow();
        // The main thread answers: a queued event runs once the window is up.
        bool answered = false;
        QTimer::singleShot(0, [&] { answered = true; });
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);

        state.PauseTiming();
        while (!orvik->app()->conversationsLoaded())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        toLoaded = double(clock.nsecsElapsed()) / 1e6;
        // Everything read is shown: the sidebar's rows and the selected conversation laid out
        // and painted once.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        orvik->mainWindow()->grab();
        resident = statusBytes("VmRSS") - before;
        peak = statusBytes("VmHWM") - before;
        if (orvik->app()->conversations().isEmpty())
            state.SkipWithError("no conversation was read");
        orvik.reset();
        state.ResumeTiming();
    }
    state.counters["ms_until_all_read"] = toLoaded;
    state.counters["MB_on_disk"] = double(disk) / 1e6;
    state.counters["MB_resident_added"] = double(resident) / 1e6;
    state.counters["MB_peak_added"] = double(peak) / 1e6;
}

void startUpWith5000Conversations(benchmark::State& state) {
    startUp(state, g_manyFolder);
}

void startUpWithA10MBTitle(benchmark::State& state) {
    startUp(state, g_longTitleFolder);
}

BENCHMARK(startUpWith5000Conversations)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(startUpWithA10MBTitle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    return BenchMain::run(argc, argv, [](const QString& scratch) {
        g_manyFolder = scratch + QStringLiteral("/many/OrvikLocal");
        g_longTitleFolder = scratch + QStringLiteral("/long-title/OrvikLocal");
        writeConversations(g_manyFolder, 5000, 50, 0);
        writeConversations(g_longTitleFolder, 1, 2, qsizetype(10) << 20);
        return 0;
    });
}
