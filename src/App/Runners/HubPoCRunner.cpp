#include "App/Runners/HubPoCRunner.h"

#include "Concurrency/Async.h"
#include "Errors/AppError.h"
#include "Hub/DownloadManager.h"
#include "Hub/HubService.h"
#include "Hub/ModelStore.h"
#include "Hub/SupportedArchitectures.h"
#include "Services/ByteCountFormat.h"
#include "Services/MemoryAdvisor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>

using namespace std::chrono_literals;
using State = DownloadTask::State;

namespace HubPoCRunner {

namespace {

const QString kTestRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");

// The first failed check: its message ends the run.
struct StepFailure {
    QString message;
};

[[noreturn]] void fail(QString message) {
    throw StepFailure{std::move(message)};
}

QString pct(double fraction) {
    return QString::number(qint64(fraction * 100.0)) + QLatin1Char('%');
}

QString bytes(qint64 count) {
    return formatFileByteCount(count);
}

QString verdictText(MemoryAdvisor::Verdict verdict) {
    switch (verdict) {
    case MemoryAdvisor::Verdict::fits:
        return QStringLiteral("Fits");
    case MemoryAdvisor::Verdict::tight:
        return QStringLiteral("Tight");
    case MemoryAdvisor::Verdict::tooLarge:
        return QStringLiteral("Too large");
    }
    Q_UNREACHABLE();
}

bool existsOrIsLink(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

class SelfTest {
public:
    explicit SelfTest(RunnerEnvironment env) : m_env(std::move(env)), m_hub(std::nullopt, m_env.hubBase) {}

    QCoro::Task<> search();
    QCoro::Task<> listFiles();
    QCoro::Task<> downloadAndPause();
    QCoro::Task<> resume();
    void validate();
    void deleteModel();

    void line(const QString& text) const { m_env.err(text + QLatin1Char('\n')); }
    void write(const QString& text) const { m_env.err(text); }

    // Stops any download, drops the manager and the store, then removes the scratch folder
    // when this run made it.
    QCoro::Task<> cleanUp();

private:
    void makeScratch();
    std::optional<DownloadTask> job() const { return m_manager->task(kTestRepo); }

    RunnerEnvironment m_env;
    HubService m_hub;
    QString m_scratch; // set once this run has made the folder
    std::unique_ptr<ModelStore> m_store;
    std::unique_ptr<DownloadManager> m_manager;
    qint64 m_partialBytes = 0;
};

QCoro::Task<> SelfTest::search() {
    line(QStringLiteral("1) Live Hub search: \u201Cqwen\u201D in mlx-community, by downloads\u2026"));
    QList<HubService::ModelSummary> results;
    try {
        results = co_await m_hub.search(QStringLiteral("qwen"), HubService::Scope::mlxCommunity,
                                        HubService::Sort::downloads, 5);
    } catch (...) {
        fail(QStringLiteral("search: ") + sentenceOf(std::current_exception()));
    }
    if (results.isEmpty())
        fail(QStringLiteral("search returned nothing"));
    for (const HubService::ModelSummary& result : results) {
        const std::optional<QString> type = result.config ? result.config->modelType : std::nullopt;
        QString text = QStringLiteral("   \u2022 ") + result.id + QStringLiteral("  \u2193") +
                       QString::number(result.downloads.value_or(0)) + QStringLiteral("  arch=") +
                       type.value_or(QStringLiteral("?"));
        if (SupportedArchitectures::supports(result) == false)
            text += QStringLiteral("  \u26A0\uFE0F unsupported");
        line(text);
    }
    makeScratch();
}

// Made exclusively and private to the user: the temporary folder is shared, and a folder that
// is already there, or a link planted in its place, must never be used or removed.
void SelfTest::makeScratch() {
    const QString path = QDir(m_env.tempFolder)
                             .filePath(QStringLiteral("OrvikLocalHubPoC-") +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0) {
        const int error = errno;
        fail(QStringLiteral("the scratch folder %1 could not be made: %2")
                 .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    m_scratch = path;
    // The run's manifest and metadata stay in the scratch folder, apart from the user's.
    m_store = std::make_unique<ModelStore>(m_scratch, ModelStore::Revealer(),
                                           m_scratch + QStringLiteral("/library-meta.json"));
    DownloadManager::Services services;
    services.clock = m_env.downloadClock;
    services.manifestFile = m_scratch + QStringLiteral("/downloads.json");
    m_manager =
        std::make_unique<DownloadManager>(HubService(std::nullopt, m_env.hubBase), m_store.get(), services);
}

QCoro::Task<> SelfTest::listFiles() {
    line(QStringLiteral("2) File listing for ") + kTestRepo + QStringLiteral("\u2026"));
    HubService::RequiredFiles listed;
    try {
        listed = co_await m_hub.requiredFiles(kTestRepo);
    } catch (...) {
        fail(QStringLiteral("file listing: ") + sentenceOf(std::current_exception()));
    }
    line(QStringLiteral("   ") + QString::number(listed.files.size()) +
         QStringLiteral(" required files, total ") + bytes(listed.totalBytes));
}

QCoro::Task<> SelfTest::downloadAndPause() {
    line(QStringLiteral("3) Downloading with live progress; pausing mid-flight\u2026"));
    co_await m_manager->download(kTestRepo);
    double fraction = 0;
    for (;;) {
        co_await sleepFor(200ms);
        const std::optional<DownloadTask> current = job();
        if (!current)
            fail(QStringLiteral("task vanished"));
        if (current->state == State::failed)
            fail(QStringLiteral("download failed: ") +
                 current->errorDescription.value_or(QStringLiteral("?")));
        const qint64 total = current->totalBytes();
        fraction = total >= 1 ? double(current->receivedBytes()) / double(total) : 0.0;
        if (total >= 1 && fraction >= 0.25)
            break;
    }
    m_manager->pause(kTestRepo);
    const auto speed = m_manager->speeds().constFind(kTestRepo);
    const QString speedText =
        speed == m_manager->speeds().constEnd() ? QStringLiteral("n/a") : formatSpeed(*speed);
    line(QStringLiteral("   paused at ") + pct(fraction) + QStringLiteral(" (speed was ") + speedText +
         QLatin1Char(')'));

    co_await sleepFor(400ms);
    const std::optional<DownloadTask> paused = job();
    if (!paused || paused->state != State::paused)
        fail(QStringLiteral("expected paused state"));
    if (paused->files.isEmpty() || paused->receivedBytes() <= 0)
        fail(QStringLiteral("no partial bytes on disk"));
    m_partialBytes = paused->receivedBytes();
}

QCoro::Task<> SelfTest::resume() {
    line(QStringLiteral("4) Resuming from ") + bytes(m_partialBytes) + QStringLiteral(" (HTTP Range)\u2026"));
    m_manager->resume(kTestRepo);
    qint64 lastPrinted = -1;
    for (;;) {
        co_await sleepFor(300ms);
        const std::optional<DownloadTask> current = job();
        if (!current)
            fail(QStringLiteral("task vanished"));
        if (current->state == State::completed) {
            line(QStringLiteral("   download completed + size-verified \u2705"));
            co_return;
        }
        if (current->state == State::failed)
            fail(QStringLiteral("resume failed: ") + current->errorDescription.value_or(QStringLiteral("?")));
        const qint64 total = current->totalBytes();
        const qint64 received = current->receivedBytes();
        const qint64 percent = current->wholePercent();
        // One line per 20-point band; -1 / 20 is 0, so a first poll past 20 % prints at once.
        if (percent / 20 != lastPrinted / 20) {
            line(QStringLiteral("   \u2026 ") + QString::number(percent) + QStringLiteral("%  (") +
                 bytes(received) + QLatin1Char('/') + bytes(total) + QLatin1Char(')'));
            lastPrinted = percent;
        }
    }
}

void SelfTest::validate() {
    line(QStringLiteral("5) Validating model directory + store scan\u2026"));
    m_store->rescan();
    const std::optional<LocalModel> model = m_store->model(kTestRepo);
    if (!model)
        fail(QStringLiteral("ModelStore did not recognize the downloaded model"));
    const quint64 memory =
        m_env.physicalMemory ? m_env.physicalMemory() : MemoryAdvisor::physicalMemoryBytes();
    line(QStringLiteral("   ") + model->repoID + QStringLiteral(": ") + bytes(model->sizeBytes) +
         QStringLiteral(", arch=") + model->architecture.value_or(QStringLiteral("?")) +
         QStringLiteral(", quant=") + model->quantization.value_or(QStringLiteral("?")) +
         QStringLiteral(", ctx=") + QString::number(model->contextWindow.value_or(0)) +
         QStringLiteral(", verdict=") + verdictText(MemoryAdvisor::verdict(model->sizeBytes, memory)));
}

void SelfTest::deleteModel() {
    line(QStringLiteral("6) Deleting\u2026"));
    const qint64 freed = m_store->deleteModel(kTestRepo);
    if (m_store->model(kTestRepo) || existsOrIsLink(m_scratch + QLatin1Char('/') + kTestRepo))
        fail(QStringLiteral("delete left files behind"));
    line(QStringLiteral("   reclaimed ") + bytes(freed) + QStringLiteral(" \u2705"));
}

QCoro::Task<> SelfTest::cleanUp() {
    if (m_manager) {
        // No transfer may still write into the folder while it is removed.
        if (const std::optional<DownloadTask> current = job();
            current && (current->state == State::queued || current->state == State::downloading))
            m_manager->pause(kTestRepo);
        co_await m_manager->settled();
    }
    m_manager.reset();
    m_store.reset();
    if (!m_scratch.isEmpty()) {
        std::error_code ignored;
        std::filesystem::remove_all(QFile::encodeName(m_scratch).toStdString(), ignored);
    }
}

} // namespace

QCoro::Task<int> run(RunnerEnvironment environment) {
    SelfTest test(std::move(environment));
    std::optional<QString> failure;
    try {
        co_await test.search();
        co_await test.listFiles();
        co_await test.downloadAndPause();
        co_await test.resume();
        test.validate();
        test.deleteModel();
    } catch (const StepFailure& f) {
        failure = f.message;
    } catch (...) {
        failure = sentenceOf(std::current_exception());
    }
    if (failure)
        test.line(QStringLiteral("FAIL: ") + *failure);
    else
        test.write(QStringLiteral("\nHUB POC: ALL STEPS GREEN\n"));
    co_await test.cleanUp();
    co_return failure ? 1 : 0;
}

} // namespace HubPoCRunner
