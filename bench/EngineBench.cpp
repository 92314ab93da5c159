// The rate a user sees: replies through the application's InferenceEngine on a model folder, at
// the engine's default generation parameters (temperature 0.7, top-p 0.95, no repetition penalty;
// only the reply's length is bounded so a run ends), template, sampling, detokenizing and the
// hand-over of every piece to the main thread's event loop included.
//
//   EngineBench --folder MODEL [--runs R] [--tokens N]
//
// For each run: the time to the first piece and the pieces per second after it, as the main
// thread receives them, and the engine's own figures; the medians follow. Needs a folder with a
// real tokenizer and chat template (model_bench writes such folders of the real shapes).

#include "Engine/InferenceEngine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

namespace {

// Runs a task on this thread's event loop to its end; rethrows its failure.
template <class Task> void runToEnd(Task&& task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = wrapper();
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

struct Reply {
    double firstPieceSeconds = 0; // from asking to the first piece
    double piecesPerSecond = 0;   // after the first piece, as the main thread receives them
    int pieces = 0;
    std::optional<GenerationStats> stats;
    QString failure;
};

QCoro::Task<> receive(ChannelReceiver<GenerationEvent> stream, QElapsedTimer clock, Reply* out) {
    qint64 firstNs = -1, lastNs = -1;
    try {
        while (auto event = co_await stream.next()) {
            if (event->kind == GenerationEvent::Kind::Token) {
                lastNs = clock.nsecsElapsed();
                if (firstNs < 0)
                    firstNs = lastNs;
                ++out->pieces;
            } else if (event->kind == GenerationEvent::Kind::Stats) {
                out->stats = event->statistics;
            }
        }
    } catch (const std::exception& e) {
        out->failure = QString::fromUtf8(e.what());
    }
    if (firstNs >= 0) {
        out->firstPieceSeconds = double(firstNs) / 1e9;
        if (out->pieces > 1 && lastNs > firstNs)
            out->piecesPerSecond = double(out->pieces - 1) / (double(lastNs - firstNs) / 1e9);
    }
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Conversation newConversation() {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("Bench");
    c.createdAt = c.updatedAt = QDateTime::currentDateTimeUtc();
    return c;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString folder;
    int runs = 3;
    qint64 tokens = 128;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QStringLiteral("--folder"))
            folder = args[i + 1];
        else if (args[i] == QStringLiteral("--runs"))
            runs = std::max(1, args[i + 1].toInt());
        else if (args[i] == QStringLiteral("--tokens"))
            tokens = std::max<qint64>(2, args[i + 1].toLongLong());
        else {
            std::fprintf(stderr, "unknown option %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (folder.isEmpty()) {
        std::fprintf(stderr, "usage: EngineBench --folder MODEL [--runs R] [--tokens N]\n");
        return 2;
    }

    InferenceEngine engine;
    LocalModel model;
    model.directory = QFileInfo(folder).absoluteFilePath();
    model.repoID = QStringLiteral("bench/") + QDir(model.directory).dirName();
    try {
        QElapsedTimer loadClock;
        loadClock.start();
        runToEnd(engine.load(model));
        std::printf("%s: loaded through the engine in %.0f ms\n", qPrintable(model.repoID),
                    double(loadClock.nsecsElapsed()) / 1e6);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    GenerationParams params; // the engine's defaults
    params.maxTokens = tokens;
    std::vector<double> firstPiece, rates, engineRates;
    for (int run = 0; run < runs; ++run) {
        engine.startSession(newConversation());
        Reply reply;
        QElapsedTimer clock;
        clock.start();
        auto stream = engine.generate(
            QStringLiteral("Tell me a long story about a lighthouse keeper and the sea."), params);
        runToEnd(receive(std::move(stream), clock, &reply));
        if (!reply.failure.isEmpty()) {
            std::fprintf(stderr, "the reply failed: %s\n", qPrintable(reply.failure));
            return 1;
        }
        firstPiece.push_back(reply.firstPieceSeconds);
        rates.push_back(reply.piecesPerSecond);
        if (reply.stats)
            engineRates.push_back(reply.stats->tokensPerSecond);
        std::printf(
            "  run %d: first piece after %.0f ms, %d pieces at %.1f /s as received; engine: %.1f tok/s, "
            "first token after %.0f ms\n",
            run + 1, reply.firstPieceSeconds * 1e3, reply.pieces, reply.piecesPerSecond,
            reply.stats ? reply.stats->tokensPerSecond : 0.0,
            reply.stats ? reply.stats->timeToFirstToken * 1e3 : 0.0);
        std::fflush(stdout);
    }
    std::printf("%s: end to end at the engine's defaults (temperature %.2f, top-p %.2f, %lld tokens): "
                "%.1f pieces/s received, engine %.1f tok/s, first piece after %.0f ms (medians of %d)\n",
                qPrintable(model.repoID), double(params.temperature), double(params.topP),
                static_cast<long long>(tokens), median(rates), median(engineRates), median(firstPiece) * 1e3,
                runs);
    runToEnd(engine.unload());
    return 0;
}
