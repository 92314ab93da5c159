// Scenes of the model chip in each state, the model switcher with fitting, tight and too-large
// models (and with none), and the first-run screen on machines of 8 and 64 GiB and with a starter's
// download failed offline. Each scene has its
// own application model over scripted models; memory figures are fixed so the pictures do not
// depend on the machine.
#include "Hub/DownloadManager.h"
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Chat/ModelSwitcherPopover.h"
#include "Views/Chat/OnboardingHeroView.h"
#include "Views/Chat/StarterCard.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QVBoxLayout>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;

// A scripted model in the application's "Models" folder, `extraBytes` larger than the bare files.
void installModel(const QString& repoID, const std::string& script, qint64 extraBytes = 0) {
    const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + repoID;
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), QByteArray(extraBytes, 'w'));
    orvik::scripted::writeFolder(folder.toStdString(), script);
}

const QString kSmall = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
const QString kMid = QStringLiteral("mlx-community/Qwen3-4B-8bit");
const QString kBig = QStringLiteral("mlx-community/Llama-3.3-70B-Instruct-bf16");

enum class Models { none, installed };

// The window of a scene: its own application model over a fresh application folder, torn down
// after the views it holds.
class ChipScene : public QWidget {
public:
    explicit ChipScene(Models models) {
        QDir(AppDirectory::path()).removeRecursively();
        if (models == Models::installed) {
            installModel(kSmall, R"({"load": {"wait": "scene"}})", 400'000);
            installModel(kMid, "{}", 2'400'000);
            installModel(kBig, "{}", 9'000'000);
        }
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        m_layout = new QVBoxLayout(this);
    }
    ~ChipScene() override {
        orvik::scripted::openGate("scene");
        spin([&] { return !m_app->engineState().isLoading(); });
        orvik::scripted::closeAllGates();
        qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
        m_load.reset();
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    AppModel* app() const { return m_app.get(); }
    QVBoxLayout* column() const { return m_layout; }
    QUuid conversationID() const { return m_app->selectedConversationID().value_or(QUuid()); }
    // Starts a load; the small model's load waits at the scene's gate.
    void load(const QString& repoID, bool wait) {
        m_load.emplace(m_app->loadModel(repoID));
        spin([&] { return wait ? m_app->engineState().isLoading() : m_app->engineState().isReady(); });
    }
    // The memory the switcher judges by: the middle model takes 0.7 of it.
    quint64 memory() const {
        const auto mid = m_app->store()->model(kMid);
        return mid ? quint64(double(mid->sizeBytes) / 0.7) : 16ULL << 30;
    }

private:
    std::unique_ptr<AppModel> m_app;
    std::optional<QCoro::Task<>> m_load;
    QVBoxLayout* m_layout;
};

QWidget* chipScene(Models models, const std::function<void(ChipScene*)>& state = {}) {
    auto* scene = new ChipScene(models);
    if (state)
        state(scene);
    auto* chip = new ModelChipView(scene->app(), scene->conversationID(), scene);
    scene->column()->addWidget(chip, 0, Qt::AlignCenter);
    return scene;
}

QWidget* switcherScene(Models models, bool loaded) {
    auto* scene = new ChipScene(models);
    if (loaded)
        scene->load(kMid, false);
    const quint64 memory = scene->memory();
    auto* chip = new ModelChipView(scene->app(), scene->conversationID(), scene);
    chip->setPhysicalMemorySource([memory] { return memory; });
    scene->column()->setContentsMargins(12, 12, 12, 12);
    scene->column()->addWidget(chip, 0, Qt::AlignHCenter);
    // The switcher as it opens under the chip, drawn inside the scene's window.
    auto* switcher = new ModelSwitcherPopover(
        scene->app(), scene->conversationID(), [memory] { return memory; }, scene);
    scene->column()->addWidget(switcher, 0, Qt::AlignHCenter);
    scene->column()->addStretch();
    return scene;
}

QWidget* onboardingScene(quint64 memory) {
    auto* scene = new ChipScene(Models::none);
    scene->column()->setContentsMargins(0, 0, 0, 0);
    auto* hero = new OnboardingHeroView(scene->app(), scene);
    hero->setPhysicalMemorySource([memory] { return memory; });
    scene->column()->addWidget(hero);
    return scene;
}

// Offline: the first starter's download fails, and its card keeps the sentence and a Retry.
QWidget* onboardingFailedScene() {
    auto* scene = static_cast<ChipScene*>(onboardingScene(16ULL << 30));
    auto* hero = scene->findChild<OnboardingHeroView*>();
    StarterCard* card = hero->cards().first();
    card->download();
    const QString repoID = card->model().repoID;
    DownloadManager* downloads = scene->app()->downloads();
    spin([&] {
        const std::optional<DownloadTask> job = downloads->task(repoID);
        return job && job->state == DownloadTask::State::failed;
    });
    return scene;
}

const bool registered =
    Scenes::add({QStringLiteral("chip-no-model"),
                 {240, 56},
                 [] {
                     return chipScene(Models::none);
                 }}) &&
    Scenes::add({QStringLiteral("chip-choose"),
                 {240, 56},
                 [] {
                     return chipScene(Models::installed);
                 }}) &&
    Scenes::add({QStringLiteral("chip-loading"),
                 {260, 56},
                 [] {
                     return chipScene(Models::installed, [](ChipScene* s) { s->load(kSmall, true); });
                 }}) &&
    Scenes::add({QStringLiteral("chip-ready"),
                 {260, 56},
                 [] {
                     return chipScene(Models::installed, [](ChipScene* s) { s->load(kMid, false); });
                 }}) &&
    Scenes::add({QStringLiteral("switcher-models"),
                 {360, 300},
                 [] {
                     return switcherScene(Models::installed, true);
                 }}) &&
    Scenes::add({QStringLiteral("switcher-unloaded"),
                 {360, 260},
                 [] {
                     return switcherScene(Models::installed, false);
                 }}) &&
    Scenes::add({QStringLiteral("switcher-empty"),
                 {360, 200},
                 [] {
                     return switcherScene(Models::none, false);
                 }}) &&
    Scenes::add({QStringLiteral("onboarding-8gb"),
                 {1000, 700},
                 [] {
                     return onboardingScene(8ULL << 30);
                 }}) &&
    Scenes::add({QStringLiteral("onboarding-64gb"),
                 {1000, 700},
                 [] {
                     return onboardingScene(64ULL << 30);
                 }}) &&
    Scenes::add({QStringLiteral("onboarding-download-failed"), {1000, 700}, onboardingFailedScene});

} // namespace
