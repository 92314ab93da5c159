// One large file from the fake Hub over loopback: FileTransfer against `curl -o` on the same file
// and server, and the main thread's share of a core while the transfer runs (its progress reports
// hop to the main thread as the download manager's do).
//
//     HubTransferBench [size in MiB, default 1024] [runs, default 3] [folder]
//
// The files go to the folder given, else to /dev/shm when it exists, so that the figures measure
// the transfer rather than the disk.
// Exits 1 when the transfer reaches less than 80 % of curl's speed or the main thread works more
// than 2 % of the wall time.

#include "Hub/FileTransfer.h"
#include "Hub/HubService.h"
#include "support/FakeHub.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool writeSource(const QString& path, qint64 bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(8 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) ^ (i >> 9));
    for (qint64 left = bytes; left > 0; left -= block.size())
        if (f.write(block.constData(), std::min<qint64>(left, block.size())) < 0)
            return false;
    return true;
}

struct Run {
    double seconds = 0;
    double mainCpuSeconds = 0;
    qint64 bytes = 0;
};

// Each run starts with no dirty pages of an earlier one waiting to be written back.
void settle(const QString& target) {
    QFile::remove(target);
    ::sync();
}

Run runCurl(const QUrl& url, const QString& target) {
    settle(target);
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), target, url.toString()});
    curl.waitForFinished(-1);
    return Run{double(clock.nsecsElapsed()) / 1e9, 0, QFile(target).size()};
}

Run runTransfer(const HubService& hub, const QUrl& url, const QString& target) {
    settle(target);
    QFile(target).open(QIODevice::WriteOnly);
    qint64 shown = 0; // what a view would show, updated on the main thread
    FileTransfer transfer(target, [&shown](qint64 n) {
        QMetaObject::invokeMethod(
            qApp, [&shown, n] { shown = n; }, Qt::QueuedConnection);
    });
    QEventLoop loop;
    Run run;
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    auto task = [&]() -> QCoro::Task<> {
        run.bytes = co_await transfer.run(hub.request(url), 0);
        loop.quit();
    }();
    loop.exec();
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.mainCpuSeconds = threadCpuSeconds() - cpuBefore;
    QCoreApplication::processEvents(); // the last progress hop
    if (shown != run.bytes)
        std::fprintf(stderr, "progress ended at %lld of %lld bytes\n", (long long)shown,
                     (long long)run.bytes);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const qint64 size = mib << 20;

    const QString folder = argc > 3 ? QString::fromLocal8Bit(argv[3])
                           : QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm")
                                                                                : QDir::tempPath();
    QTemporaryDir dir(folder + QStringLiteral("/orvik-bench-XXXXXX"));
    const QString source = dir.filePath(QStringLiteral("source.bin"));
    if (!dir.isValid() || !writeSource(source, size)) {
        std::fprintf(stderr, "cannot write the %lld MiB source file\n", (long long)mib);
        return 2;
    }
    FakeHub fake;
    fake.route(QStringLiteral("/o/n/resolve/main/model.safetensors"), FakeHub::serveFile(source));
    const HubService hub(std::nullopt, fake.baseUrl());
    const QUrl url = hub.resolveURL(QStringLiteral("o/n"), QStringLiteral("model.safetensors"));
    const QString target = dir.filePath(QStringLiteral("model.safetensors.partial"));

    double curlBest = 1e9, oursBest = 1e9, worstShare = 0;
    for (int i = 0; i < runs; ++i) {
        // Alternate who goes first, so neither always meets a warmer or colder machine.
        Run c, o;
        if (i % 2 == 0) {
            c = runCurl(url, target);
            o = runTransfer(hub, url, target);
        } else {
            o = runTransfer(hub, url, target);
            c = runCurl(url, target);
        }
        if (c.bytes != size || o.bytes != size) {
            std::fprintf(stderr, "short transfer: curl %lld, ours %lld of %lld bytes\n", (long long)c.bytes,
                         (long long)o.bytes, (long long)size);
            return 2;
        }
        const double share = o.mainCpuSeconds / o.seconds;
        std::printf("run %d: curl %.0f MB/s, FileTransfer %.0f MB/s, main thread %.2f %% of a core\n", i + 1,
                    double(size) / c.seconds / 1e6, double(size) / o.seconds / 1e6, share * 100);
        curlBest = std::min(curlBest, c.seconds);
        oursBest = std::min(oursBest, o.seconds);
        worstShare = std::max(worstShare, share);
    }
    const double ratio = curlBest / oursBest;
    std::printf(
        "best: curl %.0f MB/s, FileTransfer %.0f MB/s (%.0f %% of curl); main thread at most %.2f %%\n",
        double(size) / curlBest / 1e6, double(size) / oursBest / 1e6, ratio * 100, worstShare * 100);
    return ratio >= 0.8 && worstShare <= 0.02 ? 0 : 1;
}
