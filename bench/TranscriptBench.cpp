// The transcript over one conversation of 2,000 messages of mixed lengths, a third of the answers
// with a code block: opening it to its first frame, scrolling from top to bottom in 200 steps (each
// step laid out and drawn), a resize of the window, which re-lays out only the built rows, and a
// reply of 2,000 pieces streamed at its end through the chat controller from a scripted model, one
// piece every 10 ms.
// Then one reply of 100,000 characters at 1,000 pieces a second, in full and stopped at three
// moments.
// Targets: opening at most 100 ms; no scroll step over 16 ms; a resize within a frame; the main
// thread busy at most 30 % of the time while a reply streams, at either rate and length, with no
// turn of the event loop over 16 ms during the long one; a Stop acted on within 100 ms.
#include "BenchMain.h"
#include "BenchText.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/TranscriptView.h"
#include "support/AsyncTestSupport.h"
#include "support/ModelFixtures.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <clocale>
#include <ctime>
#include <thread>

namespace {

using BenchText::kWords;
using BenchText::sentence;

constexpr int kMessages = 2000;
constexpr int kScrollSteps = 200;
constexpr int kPieces = 2000;
constexpr double kPieceInterval = 0.01; // seconds: 100 pieces a second
const QString kRepo = QStringLiteral("bench/scripted");
const QString kLongRepo = QStringLiteral("bench/scripted-long");
constexpr qsizetype kLongReply = 100000; // characters
constexpr double kFastInterval = 0.001;  // seconds: 1,000 pieces a second

QList<Message> makeMessages() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<Message> messages;
    messages.reserve(kMessages);
    for (int m = 0; m < kMessages; ++m) {
        Message message;
        message.id = QUuid::createUuid();
        message.role = m % 2 ? Message::Role::assistant : Message::Role::user;
        message.date = now;
        if (m % 2 == 0) {
            message.content = sentence(m, 6 + m % 30);
        } else {
            // Short, long and several-paragraph answers; every third one with code.
            message.content = sentence(m, 20 + (m * 7) % 160);
            if (m % 4 == 1)
                message.content += QStringLiteral("\n\n") + sentence(m + 1, 60) + QStringLiteral("\n\n- ") +
                                   sentence(m + 2, 8) + QStringLiteral("\n- ") + sentence(m + 3, 10);
            if (m % 3 == 0)
                message.content +=
                    QStringLiteral("\n\n```python\ndef f(x):\n    # %1\n    return x * %2\n```\n")
                        .arg(sentence(m, 5))
                        .arg(m);
        }
        messages.append(message);
    }
    return messages;
}

// A reply as a model writes it, a word or a line break at a time: paragraphs, a list and a code
// block, kPieces pieces in all.
QStringList replyPieces() {
    QStringList pieces;
    int seed = 0;
    const auto words = [&](int count) {
        for (const QString& word : sentence(++seed, count).split(QLatin1Char(' ')))
            pieces.append((pieces.isEmpty() ? QString() : QStringLiteral(" ")) + word);
    };
    while (pieces.size() < kPieces) {
        words(60);
        pieces.append(QStringLiteral("\n\n"));
        for (int item = 0; item < 3; ++item) {
            pieces.append(QStringLiteral("- "));
            words(8);
            pieces.append(QStringLiteral("\n"));
        }
        pieces.append(QStringLiteral("\n```python\n"));
        for (int line = 0; line < 12; ++line) {
            pieces.append(QStringLiteral("def step_%1(x):").arg(seed));
            pieces.append(QStringLiteral("\n    return x"));
            pieces.append(QStringLiteral(" * %1\n").arg(line));
        }
        pieces.append(QStringLiteral("```\n\n"));
    }
    pieces.resize(kPieces);
    return pieces;
}

// The same kind of reply, kLongReply characters long.
QStringList longReplyPieces() {
    QStringList pieces;
    qsizetype length = 0;
    int round = 0;
    while (length < kLongReply) {
        const QStringList more = replyPieces();
        for (const QString& piece : more) {
            // Each round's words differ, so no two paragraphs are the same text.
            const QString text = piece + (piece == QStringLiteral(".") ? QString::number(round) : QString());
            pieces.append(text);
            length += text.size();
            if (length >= kLongReply)
                break;
        }
        ++round;
    }
    return pieces;
}

// One turn that streams the pieces, `interval` seconds apart.
std::string replyScript(const QStringList& pieces, double interval = kPieceInterval) {
    QJsonArray steps;
    for (const QString& piece : pieces) {
        steps.append(QJsonObject{{QStringLiteral("chunk"), piece}});
        steps.append(QJsonObject{{QStringLiteral("delay"), interval}});
    }
    const QJsonObject turn{{QStringLiteral("steps"), steps}};
    const QJsonObject script{{QStringLiteral("turns"), QJsonArray{turn}}};
    return QJsonDocument(script).toJson(QJsonDocument::Compact).toStdString();
}

struct Fixture {
    std::unique_ptr<AppModel> app;
    QUuid conversationID;
    QStringList pieces = replyPieces();
    QStringList longPieces = longReplyPieces();

    Fixture() {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo,
                                             replyScript(pieces));
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kLongRepo,
                                             replyScript(longPieces, kFastInterval));
        app = std::make_unique<AppModel>();
        const Conversation c = app->newConversation();
        conversationID = c.id;
        const QList<Message> messages = makeMessages();
        app->modify(
            c.id, [&](Conversation& x) { x.messages = messages; }, false);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<TranscriptView> openTranscript(int width = 900, int height = 800) {
    Fixture& f = fixture();
    auto view = std::make_unique<TranscriptView>(f.app.get(), f.conversationID);
    view->resize(width, height);
    view->show();
    return view;
}

int builtRows(const TranscriptView& view) {
    return int(view.builtRows().size());
}

// The main thread's processor time, which it spends only when it has work.
double mainThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Counts the paint events a widget receives.
class PaintCount : public QObject {
public:
    explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// The rest of a frame after a change, as the event loop runs it: the posted layouts, polishes,
// deletions and the window's update, which draws what changed. False when nothing was drawn.
bool finishFrame(const PaintCount& paints) {
    const int before = paints.count;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return paints.count > before;
}

// From nothing to the first frame of the conversation's top.
void openConversation(benchmark::State& state) {
    fixture();
    int rows = 0;
    for (auto _ : state) {
        auto view = openTranscript();
        benchmark::DoNotOptimize(view->grab());
        state.PauseTiming();
        rows = builtRows(*view);
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["builtRows"] = rows;
}

// Top to bottom in 200 equal steps, each drawn; one iteration is the whole way, the counters give
// the slowest and the median step, in time passed and in the main thread's own processor time
// (which leaves out the time the thread was waiting or put aside for other work on the machine).
void scrollTopToBottom(benchmark::State& state) {
    fixture();
    std::vector<double> steps;
    double slowest = 0;
    double slowestOwn = 0;
    bool reached = true;
    bool drawn = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto view = openTranscript();
        QCoreApplication::processEvents();
        QScrollBar* bar = view->scrollArea()->verticalScrollBar();
        PaintCount paints(view->scrollArea()->viewport());
        state.ResumeTiming();
        QElapsedTimer clock;
        for (int step = 1; step <= kScrollSteps; ++step) {
            clock.start();
            const double ownStart = mainThreadSeconds();
            // The end moves as rows are measured; aim at where it is now.
            bar->setValue(int(qint64(view->endValue()) * step / kScrollSteps));
            drawn = finishFrame(paints) && drawn;
            const double ms = clock.nsecsElapsed() / 1e6;
            steps.push_back(ms);
            slowest = std::max(slowest, ms);
            slowestOwn = std::max(slowestOwn, 1000 * (mainThreadSeconds() - ownStart));
        }
        state.PauseTiming();
        // The last rows' real heights may have moved the end once more.
        for (int pass = 0; pass < 3 && bar->value() != view->endValue(); ++pass)
            bar->setValue(view->endValue());
        reached = reached && view->atBottom();
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    if (!reached)
        state.SkipWithError("the scroll did not reach the end");
    if (!drawn)
        state.SkipWithError("a step drew nothing");
    std::sort(steps.begin(), steps.end());
    state.counters["slowestStepMs"] = slowest;
    state.counters["slowestStepOwnMs"] = slowestOwn;
    state.counters["medianStepMs"] = steps.empty() ? 0 : steps[steps.size() / 2];
}

// The window narrower and wider again in the middle of the conversation: the built rows are
// measured again, the others keep estimates until they are reached.
void resizeMidway(benchmark::State& state) {
    fixture();
    auto view = openTranscript();
    QScrollBar* bar = view->scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    bool narrow = true;
    int rows = 0;
    for (auto _ : state) {
        view->resize(narrow ? 640 : 900, 800);
        narrow = !narrow;
        benchmark::DoNotOptimize(view->scrollArea()->viewport()->grab());
        rows = builtRows(*view);
    }
    state.counters["builtRows"] = rows;
}

// The reply streamed into the end of the long conversation, shown at its end; from its first
// piece to its stored message, the share of the time the main thread was busy.
void streamReply(benchmark::State& state) {
    Fixture& f = fixture();
    AppModel* app = f.app.get();
    ChatController* chat = app->chat();
    if (!app->engineState().isReady() || app->engineState().repoID() != kRepo) {
        auto load = app->loadModel(kRepo);
        if (!TestSupport::spinUntil([&] { return app->engineState().isReady(); }, std::chrono::seconds(10))) {
            state.SkipWithError("the scripted model did not load");
            return;
        }
    }
    const QString reply = f.pieces.join(QString()).trimmed();
    double busy = 0;
    double wall = 0;
    int pieces = 0;
    bool stored = true;
    bool followed = true;
    for (auto _ : state) {
        state.PauseTiming();
        const Conversation c = app->newConversation();
        app->modify(
            c.id,
            [&](Conversation& x) {
                x.title = QStringLiteral("Streaming"); // no title request afterwards
                x.messages = makeMessages();
            },
            false);
        auto view = std::make_unique<TranscriptView>(app, c.id);
        view->resize(900, 800);
        view->show();
        view->jumpToBottom();
        TestSupport::spinUntil([&] { return view->atBottom(); }, std::chrono::seconds(2));
        state.ResumeTiming();

        QElapsedTimer clock;
        double cpuStart = 0;
        int arrived = 0;
        const QMetaObject::Connection counting =
            QObject::connect(chat, &ChatController::answerTextChanged, [&] {
                if (chat->streamingText().isEmpty())
                    return;
                if (arrived++ == 0) {
                    clock.start();
                    cpuStart = mainThreadSeconds();
                }
                // Once the scroll that the sent message started has ended, the text is followed.
                if (arrived == kPieces / 2)
                    followed = followed && view->atBottom();
            });
        QEventLoop loop;
        QObject::connect(chat, &ChatController::isGeneratingChanged, &loop, [&] {
            if (!chat->isGenerating())
                loop.quit();
        });
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        chat->send(QStringLiteral("Go on"), *app->conversation(c.id));
        if (chat->isGenerating())
            loop.exec();
        const bool ended = !chat->isGenerating();
        wall += clock.nsecsElapsed() / 1e9;
        busy += mainThreadSeconds() - cpuStart;
        pieces += arrived;
        QObject::disconnect(counting);

        state.PauseTiming();
        const std::optional<Conversation> after = app->conversation(c.id);
        stored = stored && ended && after && after->messages.last().content == reply;
        QCoreApplication::processEvents();
        followed = followed && view->atBottom();
        view.reset();
        app->deleteConversation(c.id);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    if (!stored)
        state.SkipWithError("the reply was not stored whole");
    if (!followed)
        state.SkipWithError("the transcript did not follow the reply to its end");
    state.counters["busyPercent"] = wall > 0 ? 100 * busy / wall : 0;
    state.counters["piecesPerSecond"] = wall > 0 ? pieces / wall : 0;
    state.counters["busyMsPerPiece"] = pieces > 0 ? 1000 * busy / pieces : 0;
}

// The longest the main thread kept a 1 ms heartbeat waiting, in time passed and in the thread's own
// processor time meanwhile (which leaves out time the loaded machine gave to other work): what
// stands between one frame and the next, or between a press of Stop and its handling.
class Heartbeat : public QObject {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const double ownNow = mainThreadSeconds();
            if (measuring && m_clock.isValid()) {
                longest = std::max(longest, m_clock.nsecsElapsed() / 1e6 - 1);
                longestOwn = std::max(longestOwn, 1000 * (ownNow - m_own));
            }
            m_clock.start();
            m_own = ownNow;
        });
        m_timer.start();
    }
    // Gaps count only while this is set.
    bool measuring = false;
    double longest = 0;
    double longestOwn = 0;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_own = 0;
};

// A conversation of a few messages with the long model loaded, shown at its end.
struct LongReplyRun {
    AppModel* app;
    QUuid id;
    std::unique_ptr<TranscriptView> view;
};

bool loadLongModel(AppModel* app) {
    if (app->engineState().isReady() && app->engineState().repoID() == kLongRepo)
        return true;
    auto load = app->loadModel(kLongRepo);
    return TestSupport::spinUntil(
        [&] { return app->engineState().isReady() && app->engineState().repoID() == kLongRepo; },
        std::chrono::seconds(10));
}

LongReplyRun openLongReply(AppModel* app) {
    const Conversation c = app->newConversation();
    app->modify(
        c.id,
        [&](Conversation& x) {
            x.title = QStringLiteral("Long");
            x.messages = makeMessages().mid(0, 6);
        },
        false);
    auto view = std::make_unique<TranscriptView>(app, c.id);
    view->resize(900, 800);
    view->show();
    view->jumpToBottom();
    QCoreApplication::processEvents();
    return {app, c.id, std::move(view)};
}

// Streams the long reply; with `stopAt` (a share of its length), a press of Stop comes from outside
// the main thread at that point and the time until the reply has ended is returned in ms.
double runLongReply(LongReplyRun& run, std::optional<double> stopAt, Heartbeat* stretches, double* busy,
                    double* wall, bool* stored, double* handledMs = nullptr) {
    ChatController* chat = run.app->chat();
    QElapsedTimer clock;
    double cpuStart = 0;
    bool started = false;
    std::atomic<qint64> pressedAt{-1};
    qint64 handledAt = -1;
    std::thread presser;
    const qsizetype stopLength = stopAt ? qsizetype(*stopAt * double(kLongReply)) : -1;
    bool pressScheduled = false;
    const QMetaObject::Connection counting = QObject::connect(chat, &ChatController::answerTextChanged, [&] {
        if (chat->streamingText().isEmpty())
            return;
        if (!started) {
            started = true;
            clock.start();
            cpuStart = mainThreadSeconds();
            if (stretches)
                stretches->measuring = true;
        }
        if (stopLength >= 0 && !pressScheduled && chat->streamingText().size() >= stopLength) {
            pressScheduled = true;
            // The press lands 3 ms later, wherever the main thread is then.
            presser = std::thread([&, chat] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                pressedAt = clock.nsecsElapsed();
                QMetaObject::invokeMethod(
                    chat, [chat] { chat->stop(); }, Qt::QueuedConnection);
            });
        }
    });
    QEventLoop loop;
    qint64 endedAt = -1;
    const QMetaObject::Connection ending =
        QObject::connect(chat, &ChatController::isGeneratingChanged, &loop, [&] {
            if (!chat->isGenerating()) {
                endedAt = clock.nsecsElapsed();
                // The stored message's own frame is counted apart.
                if (stretches)
                    stretches->measuring = false;
                loop.quit();
            }
        });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    chat->send(QStringLiteral("Go on"), *run.app->conversation(run.id));
    if (chat->isGenerating())
        loop.exec();
    if (presser.joinable())
        presser.join();
    if (wall)
        *wall += clock.nsecsElapsed() / 1e9;
    if (busy)
        *busy += mainThreadSeconds() - cpuStart;
    QObject::disconnect(counting);
    QObject::disconnect(ending);
    if (stored) {
        const std::optional<Conversation> after = run.app->conversation(run.id);
        *stored = !chat->isGenerating() && after && after->messages.last().role == Message::Role::assistant;
    }
    if (handledMs)
        *handledMs = pressedAt >= 0 && handledAt >= 0 ? (handledAt - pressedAt) / 1e6 : -1;
    return stopAt && pressedAt >= 0 && endedAt >= 0 ? (endedAt - pressedAt) / 1e6 : -1;
}

void closeLongReply(LongReplyRun& run) {
    run.view.reset();
    run.app->deleteConversation(run.id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The long reply in full: the main thread's share of busy time, and its longest frame.
void streamLongReply(benchmark::State& state) {
    Fixture& f = fixture();
    AppModel* app = f.app.get();
    if (!loadLongModel(app)) {
        state.SkipWithError("the scripted model did not load");
        return;
    }
    const QString reply = f.longPieces.join(QString()).trimmed();
    double busy = 0;
    double wall = 0;
    bool whole = true;
    double longest = 0;
    double longestOwn = 0;
    double storeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LongReplyRun run = openLongReply(app);
        state.ResumeTiming();
        bool stored = false;
        {
            Heartbeat stretches;
            QElapsedTimer storing;
            const QMetaObject::Connection appended =
                QObject::connect(app, &AppModel::messageAppended, [&](const QUuid& id, int) {
                    if (id == run.id && app->chat()->isGenerating())
                        storing.start();
                });
            runLongReply(run, std::nullopt, &stretches, &busy, &wall, &stored);
            QObject::disconnect(appended);
            storeMs = std::max(storeMs, storing.isValid() ? storing.nsecsElapsed() / 1e6 : -1.0);
            longest = std::max(longest, stretches.longest);
            longestOwn = std::max(longestOwn, stretches.longestOwn);
        }
        state.PauseTiming();
        whole = whole && stored && app->conversation(run.id)->messages.last().content == reply;
        closeLongReply(run);
        state.ResumeTiming();
    }
    if (!whole)
        state.SkipWithError("the reply was not stored whole");
    state.counters["replyChars"] = double(reply.size());
    state.counters["busyPercent"] = wall > 0 ? 100 * busy / wall : 0;
    state.counters["piecesPerSecond"] =
        wall > 0 ? double(f.longPieces.size()) * state.iterations() / wall : 0;
    state.counters["longestFrameMs"] = longest;
    state.counters["longestFrameOwnMs"] = longestOwn;
    state.counters["storeMs"] = storeMs; // from the stored message to the live row's end
}

// Stop pressed a quarter, half and nine tenths of the way through the long reply: the longest time
// from the press to its handling, and to the reply's end (stored, the live row gone).
void stopLongReply(benchmark::State& state) {
    Fixture& f = fixture();
    AppModel* app = f.app.get();
    if (!loadLongModel(app)) {
        state.SkipWithError("the scripted model did not load");
        return;
    }
    double slowest = 0;
    double slowestHandled = 0;
    bool stopped = true;
    for (auto _ : state) {
        for (const double at : {0.25, 0.5, 0.9}) {
            state.PauseTiming();
            LongReplyRun run = openLongReply(app);
            state.ResumeTiming();
            bool stored = false;
            double handled = -1;
            const double ms = runLongReply(run, at, nullptr, nullptr, nullptr, &stored, &handled);
            slowestHandled = std::max(slowestHandled, handled);
            state.PauseTiming();
            stopped = stopped && stored && ms >= 0 &&
                      app->conversation(run.id)->messages.last().content.size() < kLongReply - 100;
            slowest = std::max(slowest, ms);
            closeLongReply(run);
            state.ResumeTiming();
        }
    }
    if (!stopped)
        state.SkipWithError("a stop did not end the reply early");
    state.counters["slowestStopHandledMs"] = slowestHandled; // from the press to stop() running
    state.counters["slowestStopMs"] = slowest;               // to the reply stored, the live row gone
}

BENCHMARK(openConversation)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(scrollTopToBottom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(resizeMidway)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(streamReply)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(streamLongReply)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(stopLongReply)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    return BenchMain::run(argc, argv);
}
