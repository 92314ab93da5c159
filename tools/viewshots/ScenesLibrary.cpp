// Scenes of the library window: the Installed tab empty and with models (one loaded, the three
// memory verdicts), and the downloads drawer with a running, a paused and a failed job. Each scene
// has its own application model over its own application folder.
#include "Hub/DownloadManager.h"
#include "Models/Json.h"
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/LibraryView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVBoxLayout>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;

QString modelsRoot() {
    return AppDirectory::path() + QStringLiteral("/Models");
}

// An installed folder whose config names its type, quantization and context window.
void installModel(const QString& repoID, const QByteArray& config, qint64 weightBytes) {
    const QString folder = modelsRoot() + QLatin1Char('/') + repoID;
    writeFile(folder + QStringLiteral("/config.json"), config);
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), QByteArray(weightBytes, 'w'));
}

// A Hub that takes connections and never answers, so a resumed job stays downloading.
class SilentHub : public QTcpServer {
public:
    SilentHub() {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                socket->setParent(this);
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }
};

DownloadTask job(const QString& repoID, DownloadTask::State state, qint64 received, qint64 total) {
    DownloadTask t;
    t.repoID = repoID;
    t.state = state;
    t.startedAt = QDateTime::currentDateTimeUtc();
    DownloadTask::FileProgress weights;
    weights.path = QStringLiteral("model.safetensors");
    weights.totalBytes = total;
    weights.receivedBytes = received;
    t.files = {weights};
    return t;
}

// The window of a library scene: the library view over its own application model.
class LibraryScene : public QWidget {
public:
    LibraryScene() { QDir(AppDirectory::path()).removeRecursively(); }
    ~LibraryScene() override {
        orvik::scripted::openGate("scene");
        for (const DownloadTask& t : m_app->downloads()->tasks())
            if (t.state == DownloadTask::State::downloading)
                m_app->downloads()->pause(t.repoID);
        spin([&] { return !m_app->engineState().isLoading(); });
        orvik::scripted::closeAllGates();
        delete m_view;
        m_app.reset();
        m_hub.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    void start(QUrl hub = QUrl(QStringLiteral("http://127.0.0.1:9"))) {
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = std::move(hub);
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        m_app->setRoute(AppModel::DetailRoute::library);
    }
    LibraryView* show(InstalledRowServices services = {}) {
        m_view = new LibraryView(m_app.get(), this);
        m_view->setRowServices(std::move(services));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
        return m_view;
    }
    AppModel* app() const { return m_app.get(); }
    std::unique_ptr<SilentHub> m_hub;

private:
    std::unique_ptr<AppModel> m_app;
    LibraryView* m_view = nullptr;
};

QWidget* emptyScene() {
    auto* scene = new LibraryScene;
    scene->start();
    scene->show()->setTab(LibraryView::Tab::installed);
    return scene;
}

QWidget* installedScene() {
    auto* scene = new LibraryScene;
    installModel(
        QStringLiteral("mlx-community/Llama-3.3-70B-Instruct-4bit"),
        R"({"model_type":"llama","max_position_embeddings":131072,"quantization":{"bits":4,"group_size":64}})",
        400000);
    installModel(
        QStringLiteral("mlx-community/gemma-3-12b-it-4bit"),
        R"({"model_type":"gemma3","max_position_embeddings":32000,"quantization":{"bits":4,"group_size":64}})",
        40000);
    installModel(
        QStringLiteral("mlx-community/Qwen3-4B-8bit"),
        R"({"model_type":"qwen3","max_position_embeddings":40960,"quantization":{"bits":8,"group_size":64}})",
        6000);
    const QString loaded = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    installModel(loaded, "{}", 2000);
    orvik::scripted::writeFolder((modelsRoot() + QLatin1Char('/') + loaded).toStdString(), "{}");
    scene->start();
    AppModel* app = scene->app();
    app->store()->markUsed(QStringLiteral("mlx-community/Qwen3-4B-8bit"));
    spawnDetached(app, [app, loaded]() -> QCoro::Task<> { co_await app->loadModel(loaded); });
    spin([&] { return app->engineState().isReady(); });
    app->store()->rescan();
    // A memory figure that puts the three verdicts on the rows whatever the machine has.
    const qint64 middle = app->store()->model(QStringLiteral("mlx-community/gemma-3-12b-it-4bit"))->sizeBytes;
    InstalledRowServices services;
    services.memory = [memory = quint64(double(middle) / 0.7)] {
        return memory;
    };
    scene->show(services);
    return scene;
}

QWidget* drawerScene() {
    auto* scene = new LibraryScene;
    scene->m_hub = std::make_unique<SilentHub>();
    const QString running = QStringLiteral("mlx-community/Qwen3-8B-4bit");
    const QString paused = QStringLiteral("mlx-community/Mistral-Nemo-Instruct-2407-4bit");
    const QString failed = QStringLiteral("mlx-community/DeepSeek-R1-Distill-Qwen-14B-4bit");
    DownloadTask broken = job(failed, DownloadTask::State::failed, 0, 8'300'000'000);
    broken.errorDescription = QStringLiteral("The network connection was lost.");
    Json::Array jobs{job(running, DownloadTask::State::paused, 3000, 10000).toJson(),
                     job(paused, DownloadTask::State::paused, 2700, 10000).toJson(), broken.toJson()};
    // The partial files the manager counts when the running job resumes.
    writeFile(modelsRoot() + QLatin1Char('/') + running + QStringLiteral("/model.safetensors.partial"),
              QByteArray(3000, 'p'));
    writeFile(modelsRoot() + QLatin1Char('/') + paused + QStringLiteral("/model.safetensors.partial"),
              QByteArray(2700, 'p'));
    PersistenceService::writeJsonFile(DownloadManager::manifestPath(), jobs, Json::Style::PlatformDefault);
    scene->start(scene->m_hub->url());
    scene->app()->downloads()->resume(running);
    scene->show()->setTab(LibraryView::Tab::installed);
    return scene;
}

const bool registered = Scenes::add({QStringLiteral("library-installed-empty"), {640, 400}, emptyScene}) &&
                        Scenes::add({QStringLiteral("library-installed"), {900, 560}, installedScene}) &&
                        Scenes::add({QStringLiteral("library-drawer"), {900, 560}, drawerScene});

} // namespace
