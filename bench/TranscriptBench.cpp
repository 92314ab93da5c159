// The transcript over one conversation of 2,000 messages of mixed lengths, a third of the answers
// with a code block: opening it to its first frame, scrolling from top to bottom in 200 steps (each
// step laid out and drawn), and a resize of the window, which re-lays out only the built rows.
// Targets: opening at most 100 ms; no scroll step over 16 ms; a resize within a frame.
#include "BenchText.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/TranscriptView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <clocale>

namespace {

using BenchText::kWords;
using BenchText::sentence;

constexpr int kMessages = 2000;
constexpr int kScrollSteps = 200;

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

struct Fixture {
    std::unique_ptr<AppModel> app;
    QUuid conversationID;

    Fixture() {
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
// the slowest and the median step.
void scrollTopToBottom(benchmark::State& state) {
    fixture();
    std::vector<double> steps;
    double slowest = 0;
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
            // The end moves as rows are measured; aim at where it is now.
            bar->setValue(int(qint64(view->endValue()) * step / kScrollSteps));
            drawn = finishFrame(paints) && drawn;
            const double ms = clock.nsecsElapsed() / 1e6;
            steps.push_back(ms);
            slowest = std::max(slowest, ms);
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

BENCHMARK(openConversation)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(scrollTopToBottom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(resizeMidway)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication qapp(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QTemporaryDir folder;
    AppDirectory::setPathForTesting(folder.filePath(QStringLiteral("OrvikLocal")));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
