// Start-up load of a full conversation folder, and saving one long conversation.
// Targets: 2,000 files of 20 messages load in a median under 250 ms; a 200-message save under 5 ms.
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <benchmark/benchmark.h>
#include <clocale>

namespace {

const QDateTime kStart = QDateTime::fromSecsSinceEpoch(1735689600, QTimeZone::utc());

Conversation makeConversation(int index, int messages) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("Conversation %1 about sorting algorithms").arg(index);
    c.modelID = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");
    c.systemPrompt = QStringLiteral("You are a helpful, concise assistant.");
    c.createdAt = kStart.addSecs(index * 60);
    c.updatedAt = c.createdAt.addSecs(messages * 10);
    for (int i = 0; i < messages; ++i) {
        Message m;
        m.id = QUuid::createUuid();
        m.role = i % 2 ? Message::Role::assistant : Message::Role::user;
        m.date = c.createdAt.addSecs(i * 10);
        if (i % 2) {
            m.content =
                QStringLiteral("Here is a merge sort in C++ with a short explanation of why it is stable. ")
                    .repeated(8) +
                QStringLiteral("```cpp\nstd::vector<int> v = {3, 1, 2};\n```\n");
            m.thinking = QStringLiteral("The user wants a stable sort; merge sort fits. ").repeated(4);
            m.stats = MessageStats{0.412, 38.75, 312, 420, 2684354560};
        } else {
            m.content =
                QStringLiteral("Can you show me a stable sort and explain the trade-offs? ").repeated(2);
        }
        c.messages.append(m);
    }
    return c;
}

void loadConversations(benchmark::State& state) {
    for (auto _ : state) {
        QList<Conversation> all = PersistenceService::loadConversations();
        if (all.size() != 2000)
            state.SkipWithError("wrong number of conversations");
        benchmark::DoNotOptimize(all);
    }
}

void saveLongConversation(benchmark::State& state) {
    const Conversation c = makeConversation(0, 200);
    for (auto _ : state)
        PersistenceService::save(c);
}

// The share of a save that is ours rather than the file system's.
void encodeLongConversation(benchmark::State& state) {
    const Conversation c = makeConversation(0, 200);
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::encode(c.toJson()));
}

} // namespace

BENCHMARK(encodeLongConversation)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(loadConversations)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(saveLongConversation)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir folder;
    if (!folder.isValid())
        return 2;
    AppDirectory::setPathForTesting(folder.filePath(QStringLiteral("OrvikLocal")));
    for (int i = 0; i < 2000; ++i)
        PersistenceService::save(makeConversation(i, 20));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
