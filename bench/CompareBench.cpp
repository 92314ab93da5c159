// The compare window's controller under load, in three parts:
//
//   CompareBench [--pieces N] [--rate R] [--tokens T] [--folder MODEL]
//
// 1. Main thread: two columns each receive N pieces (2,000) at R pieces/s (100) from engines that
//    stand in for the runtime; the main thread's CPU time over the wall time is its busy share
//    (target: at most 40 %), for the controller alone and for the window showing both replies.
// 2. Memory: two tiny real models are loaded, answer one prompt each and are torn down; the
//    resident set afterwards against the one before (target: within 16 MiB).
// 3. Throughput: T tokens (128) from one engine alone, then from two columns at once on two copies
//    of the same model, MODEL or a random model of a small real shape; the two columns' combined
//    tokens per second against the single engine's (target: at least 90 %).

#include "Hub/ModelStore.h"
#include "Platform/CredentialStore.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CompareController.h"
#include "ViewModels/CompareEngine.h"
#include "Views/Compare/CompareColumnHeader.h"
#include "Views/Compare/CompareView.h"
#include "Views/Shared/Picker.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <orvik/model_fixtures.h>
#include <thread>

namespace {

// Runs the event loop until done() holds, looking every few milliseconds, so the waiting itself
// costs the main thread next to nothing.
void waitUntil(const std::function<bool()>& done) {
    if (done())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(5);
    loop.exec();
}

template <class Task> void runToEnd(Task&& task) {
    bool finished = false;
    auto wrapper = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        finished = true;
    };
    auto running = wrapper();
    waitUntil([&] { return finished; });
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

qint64 residentBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return 0;
}

// Streams `pieces` short pieces at `rate` per second from a thread of its own, like a runtime turn.
class PacedEngine final : public CompareEngine {
public:
    PacedEngine(int pieces, double rate) : m_pieces(pieces), m_rate(rate) {}
    ~PacedEngine() override {
        if (m_thread.joinable())
            m_thread.join();
    }
    QCoro::Task<> load(LocalModel model) override {
        m_model = model;
        co_return;
    }
    QCoro::Task<> unload() override {
        m_model.reset();
        co_return;
    }
    std::optional<LocalModel> currentModel() const override { return m_model; }
    void startSession(const Conversation&) override {}
    ChannelReceiver<GenerationEvent> generate(const QString&, const GenerationParams&) override {
        auto [sender, receiver] = makeChannel<GenerationEvent>();
        m_thread = std::thread([sender, pieces = m_pieces, rate = m_rate] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < pieces; ++i) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>(double(i) / rate));
                if (!sender.send(GenerationEvent::token(QStringLiteral("word "))))
                    return;
            }
            sender.send(GenerationEvent::finished(GenerationFinishReason::Stop));
            sender.finish();
        });
        return std::move(receiver);
    }

private:
    int m_pieces;
    double m_rate;
    std::optional<LocalModel> m_model;
    std::thread m_thread;
};

void mainThreadShare(const ModelStore& store, int pieces, double rate) {
    CompareController controller({[pieces, rate] { return std::make_shared<PacedEngine>(pieces, rate); },
                                  [] {
                                      return quint64(1) << 40;
                                  }});
    controller.setSelection(0, store.models()[0].repoID);
    controller.setSelection(1, store.models()[1].repoID);
    runToEnd(controller.loadSelection(store));
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = threadCpuSeconds();
    controller.broadcast(QStringLiteral("Go"), {});
    waitUntil([&] { return !controller.generating(0) && !controller.generating(1); });
    const double busy = (threadCpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
    std::printf("main thread: 2 columns x %d pieces at %.0f/s: busy %.1f %% of %.1f s (target <= 40 %%)\n",
                pieces, rate, busy * 100, double(wall.nsecsElapsed()) / 1e9);
    runToEnd(controller.teardown());
}

class NoCredentials : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read() override { co_return std::nullopt; }
    QCoro::Task<bool> write(QString) override { co_return false; }
};

// The same streams shown by the compare window: both columns render their Markdown as it grows.
void windowShare(const QString& tinyFolder, int pieces, double rate) {
    AppDirectory::setPathForTesting(QDir::cleanPath(tinyFolder + QStringLiteral("/../app/OrvikLocal")));
    const QString models = AppDirectory::path() + QStringLiteral("/Models");
    QDir().mkpath(models + QStringLiteral("/bench"));
    for (const char* name : {"a", "b"})
        QFile::link(QDir(tinyFolder).filePath(QStringLiteral("bench/") + QString::fromLatin1(name)),
                    models + QStringLiteral("/bench/") + QString::fromLatin1(name));
    AppModel::Environment env;
    env.credentials = std::make_shared<NoCredentials>();
    env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
    env.memoryTickInterval = std::chrono::hours(1);
    AppModel app(env);
    if (app.store()->models().size() < 2) {
        std::fprintf(stderr, "window: the models are not installed\n");
        return;
    }
    CompareView view(&app, {[pieces, rate] { return std::make_shared<PacedEngine>(pieces, rate); },
                            [] {
                                return quint64(1) << 40;
                            }});
    view.resize(1100, 700);
    view.show();
    for (int side = 0; side < 2; ++side)
        view.header(side)->picker()->menu()->setCurrentIndex(side + 1);
    CompareController* controller = view.controller();
    waitUntil([&] {
        return controller->state(0) == CompareController::ColumnState::ready &&
               controller->state(1) == CompareController::ColumnState::ready;
    });
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = threadCpuSeconds();
    controller->broadcast(QStringLiteral("Go"), {});
    waitUntil([&] { return !controller->generating(0) && !controller->generating(1); });
    const double busy = (threadCpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
    std::printf("main thread, window shown: 2 columns x %d pieces at %.0f/s: busy %.1f %% of %.1f s "
                "(target <= 40 %%)\n",
                pieces, rate, busy * 100, double(wall.nsecsElapsed()) / 1e9);
    runToEnd(controller->teardown());
}

void residentAfterTeardown(const ModelStore& store) {
    GenerationParams params;
    params.maxTokens = 16;
    // A first round warms what the process keeps for good (allocator arenas, the runtime's pool).
    for (int round = 0; round < 2; ++round) {
        const qint64 before = residentBytes();
        {
            CompareController controller;
            controller.setSelection(0, store.models()[0].repoID);
            controller.setSelection(1, store.models()[1].repoID);
            runToEnd(controller.loadSelection(store));
            controller.broadcast(QStringLiteral("Hello"), params);
            waitUntil([&] { return !controller.generating(0) && !controller.generating(1); });
            runToEnd(controller.teardown());
        }
        QCoreApplication::processEvents();
        const qint64 after = residentBytes();
        if (round == 1)
            std::printf(
                "memory: resident %.1f MiB before, %.1f MiB after teardown: %+.1f MiB (target within 16)\n",
                double(before) / 1048576, double(after) / 1048576, double(after - before) / 1048576);
    }
}

// Tokens per second of `columns` engines answering at once, counted from their statistics.
double combinedRate(const ModelStore& store, int columns, qint64 tokens) {
    CompareController controller;
    for (int side = 0; side < columns; ++side)
        controller.setSelection(side, store.models()[side].repoID);
    runToEnd(controller.loadSelection(store));
    for (int side = 0; side < columns; ++side) {
        if (controller.state(side) != CompareController::ColumnState::ready) {
            std::fprintf(stderr, "column %d did not load: %s\n", side,
                         qPrintable(controller.ramWarning().value_or(QString())));
            return 0;
        }
    }
    GenerationParams params;
    params.temperature = 0;
    params.maxTokens = tokens;
    QElapsedTimer wall;
    wall.start();
    controller.broadcast(QStringLiteral("Tell me a long story about a lighthouse keeper."), params);
    waitUntil([&] { return !controller.generating(0) && !controller.generating(1); });
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    qint64 generated = 0;
    for (int side = 0; side < columns; ++side)
        generated += controller.stats(side) ? controller.stats(side)->generationTokenCount : 0;
    runToEnd(controller.teardown());
    return double(generated) / seconds;
}

// A store holding two copies of a model folder (written or given).
void twoCopies(const QString& root, const std::function<void(const QString& folder)>& write) {
    for (const char* name : {"bench/a", "bench/b"})
        write(QDir(root).filePath(QString::fromLatin1(name)));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    int pieces = 2000;
    double rate = 100;
    qint64 tokens = 128;
    QString folder;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--pieces"))
            pieces = std::max(1, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--rate"))
            rate = std::max(1.0, args[i + 1].toDouble());
        else if (args[i] == QStringLiteral("--tokens"))
            tokens = std::max<qint64>(2, args[i + 1].toLongLong());
        else if (args[i] == QStringLiteral("--folder"))
            folder = QDir(args[i + 1]).absolutePath();
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    QTemporaryDir scratch;
    const auto meta = [&](const char* name) {
        return scratch.filePath(QString::fromLatin1(name));
    };

    const QString tiny = scratch.filePath(QStringLiteral("tiny"));
    twoCopies(tiny, [](const QString& dir) { orvik::fixtures::writeTinyModel(dir.toStdString(), "qwen3"); });
    ModelStore tinyStore(tiny, ModelStore::Revealer(), meta("tiny.json"));
    mainThreadShare(tinyStore, pieces, rate);
    windowShare(tiny, pieces, rate);
    residentAfterTeardown(tinyStore);

    const QString sized = scratch.filePath(QStringLiteral("sized"));
    twoCopies(sized, [&](const QString& dir) {
        if (!folder.isEmpty()) {
            QDir().mkpath(QFileInfo(dir).absolutePath());
            QFile::link(folder, dir);
            return;
        }
        orvik::fixtures::ModelShape shape;
        shape.layers = 4;
        orvik::fixtures::writeRandomModel(dir.toStdString(), shape);
    });
    ModelStore sizedStore(sized, ModelStore::Revealer(), meta("sized.json"));
    if (sizedStore.models().size() < 2) {
        std::fprintf(stderr, "the throughput models are not installed folders\n");
        return 1;
    }
    const double one = combinedRate(sizedStore, 1, tokens);
    const double two = combinedRate(sizedStore, 2, tokens);
    if (one <= 0 || two <= 0)
        return 1;
    std::printf(
        "throughput: one engine %.1f tok/s, two columns together %.1f tok/s: %.0f %% (target >= 90 %%)\n",
        one, two, one > 0 ? two / one * 100 : 0.0);
    return 0;
}
