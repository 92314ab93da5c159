// Scenes of the Discover tab: the featured sections on machines of 8, 16 and 64 GiB, a search
// under way, results with supported, unsupported, too-large and gated cards, and cards whose
// downloads are running, paused and failed. A small Hub on loopback answers the searches, the
// listings and the file transfers, so every picture comes from the real flow.
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DiscoverView.h"
#include "Views/Library/HubModelCard.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace {

using namespace SceneSupport;

constexpr quint64 GiB = quint64(1) << 30;

// How the scene's Hub answers one path.
struct Answer {
    int status = 200;
    QByteArray body;
    qint64 announced = -1; // Content-Length when it differs from the body's
    bool stall = false;    // send nothing, hold the connection
    int trickleMs = 0;     // send the body 4 KB at a time, this far apart
    bool holdOpen = false; // keep the connection open after the body
};

// A loopback HTTP server on the main thread: answers by path (the query is ignored).
class SceneHub : public QObject {
public:
    SceneHub() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    void route(const QString& path, Answer answer) { m_routes[path] = std::move(answer); }

private:
    void serve(QTcpSocket* socket) {
        const QByteArray head = socket->peek(8192);
        if (!head.contains("\r\n\r\n"))
            return;
        socket->readAll();
        const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
        const QString path =
            line.size() > 1 ? QUrl::fromPercentEncoding(line[1].split('?').first()) : QString();
        const auto it = m_routes.find(path);
        const Answer answer = it != m_routes.end() ? it->second : Answer{404, {}};
        if (answer.stall)
            return;
        const qint64 length = answer.announced >= 0 ? answer.announced : answer.body.size();
        socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                      " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n");
        if (answer.trickleMs <= 0) {
            socket->write(answer.body);
            if (!answer.holdOpen)
                socket->disconnectFromHost();
            return;
        }
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qint64>(0);
        connect(timer, &QTimer::timeout, socket, [socket, sent, body = answer.body] {
            socket->write(body.mid(*sent, 4096));
            *sent += 4096;
            if (*sent >= body.size())
                socket->disconnectFromHost();
        });
        timer->start(answer.trickleMs);
    }

    QTcpServer m_server;
    std::map<QString, Answer> m_routes;
};

QByteArray summary(const QString& id, const QByteArray& extra) {
    return "{\"id\":\"" + id.toUtf8() + "\"," + extra + "}";
}

QByteArray listing(const QList<std::pair<QString, qint64>>& files) {
    QByteArray out = "[";
    for (const auto& [path, size] : files) {
        if (out.size() > 1)
            out += ',';
        out += "{\"type\":\"file\",\"path\":\"" + path.toUtf8() + "\",\"size\":" + QByteArray::number(size) +
               "}";
    }
    return out + "]";
}

QString treePath(const QString& repoID) {
    return QStringLiteral("/api/models/") + repoID + QStringLiteral("/tree/main");
}

QString filePath(const QString& repoID, const QString& file) {
    return QLatin1Char('/') + repoID + QStringLiteral("/resolve/main/") + file;
}

// The window of a Discover scene: the view over its own application model and Hub.
class DiscoverScene : public QWidget {
public:
    explicit DiscoverScene(quint64 memory) {
        QDir(AppDirectory::path()).removeRecursively();
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = m_hub.url();
        m_app = std::make_unique<AppModel>(env);
        m_view = new DiscoverView(m_app.get(), this);
        m_view->setPhysicalMemorySource([memory] { return memory; });
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
    }
    ~DiscoverScene() override {
        delete m_view;
        for (const DownloadTask& job : m_app->downloads()->tasks())
            m_app->downloads()->pause(job.repoID);
    }

    SceneHub& hub() { return m_hub; }
    AppModel& app() { return *m_app; }
    DiscoverView& view() { return *m_view; }
    void search(const QString& query) {
        m_view->findChild<QLineEdit*>(QStringLiteral("searchField"))->setText(query);
    }
    // Lets the cards in view list their sizes.
    void showAndSettle(const std::function<bool()>& done) {
        resize(1100, 760);
        show();
        spin(done);
    }

private:
    SceneHub m_hub;
    std::unique_ptr<AppModel> m_app;
    DiscoverView* m_view;
};

QWidget* featured(quint64 memory) {
    return new DiscoverScene(memory);
}

const QString kQwen = QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit");
const QString kGemma = QStringLiteral("mlx-community/gemma-3-12b-it-qat-4bit");
const QString kLlama = QStringLiteral("meta-llama/Llama-3.3-70B-Instruct");
const QString kPhi = QStringLiteral("mlx-community/Phi-3.5-MoE-instruct-4bit");

void serveResults(SceneHub& hub) {
    hub.route(
        QStringLiteral("/api/models"),
        {200, "[" + summary(kQwen, R"("downloads":184211,"config":{"model_type":"qwen3"})") + "," +
                  summary(kGemma, R"("downloads":40517,"config":{"model_type":"gemma3"})") + "," +
                  summary(kLlama, R"("downloads":1290334,"gated":"manual","config":{"model_type":"llama"})") +
                  "," + summary(kPhi, R"("downloads":2210,"config":{"model_type":"phimoe"})") + "]"});
    hub.route(treePath(kQwen), {200, listing({{"model.safetensors", 2'260'000'000}, {"config.json", 900}})});
    hub.route(treePath(kGemma), {200, listing({{"model.safetensors", 11'400'000'000}})});
    hub.route(treePath(kLlama), {200, listing({{"model-00001-of-00002.safetensors", 20'000'000'000},
                                               {"model-00002-of-00002.safetensors", 21'200'000'000}})});
    hub.route(treePath(kPhi), {200, listing({{"model.safetensors", 23'500'000'000}})});
}

QWidget* results() {
    auto* scene = new DiscoverScene(16 * GiB);
    serveResults(scene->hub());
    scene->search(QStringLiteral("instruct"));
    scene->showAndSettle([scene] {
        const QList<HubModelCard*> cards = scene->view().visibleCards();
        return cards.size() == 4 && std::all_of(cards.begin(), cards.end(),
                                                [](HubModelCard* c) { return c->totalBytes().has_value(); });
    });
    return scene;
}

QWidget* searching() {
    auto* scene = new DiscoverScene(16 * GiB);
    serveResults(scene->hub());
    scene->search(QStringLiteral("instruct"));
    scene->showAndSettle([scene] { return scene->view().visibleCards().size() == 4; });
    // The next search waits for its answer while the earlier results stay.
    scene->hub().route(QStringLiteral("/api/models"), {200, {}, -1, true});
    scene->search(QStringLiteral("instruct 4bit"));
    spin([scene] { return scene->view().searching(); });
    return scene;
}

// Three repositories: one downloading, one paused part-way, one failed.
QWidget* downloads() {
    auto* scene = new DiscoverScene(16 * GiB);
    SceneHub& hub = scene->hub();
    const QString running = QStringLiteral("mlx-community/Qwen3-1.7B-4bit");
    const QString paused = QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit");
    const QString failed = QStringLiteral("mlx-community/gemma-3-4b-it-qat-4bit");
    hub.route(QStringLiteral("/api/models"),
              {200, "[" + summary(running, R"("downloads":91811,"config":{"model_type":"qwen3"})") + "," +
                        summary(paused, R"("downloads":61234,"config":{"model_type":"llama"})") + "," +
                        summary(failed, R"("downloads":30120,"config":{"model_type":"gemma3"})") + "]"});
    const qint64 weights = 2'000'000;
    for (const QString& repo : {running, paused, failed}) {
        hub.route(treePath(repo), {200, listing({{"config.json", 2}, {"model.safetensors", weights}})});
        hub.route(filePath(repo, QStringLiteral("config.json")), {200, "{}"});
    }
    // The running one trickles and the paused one stops part-way; the failed one is refused.
    hub.route(filePath(running, QStringLiteral("model.safetensors")),
              {200, QByteArray(weights, 'w'), -1, false, 60});
    hub.route(filePath(paused, QStringLiteral("model.safetensors")),
              {200, QByteArray(weights * 38 / 100, 'w'), weights, false, 0, true});
    hub.route(filePath(failed, QStringLiteral("model.safetensors")), {403, {}});
    scene->search(QStringLiteral("small"));
    scene->showAndSettle([scene] { return scene->view().visibleCards().size() == 3; });
    DownloadManager* manager = scene->app().downloads();
    for (const QString& repo : {running, paused, failed}) {
        DownloadManager* m = manager;
        spawnDetached(manager, [m, repo] { return m->download(repo); });
    }
    auto received = [manager](const QString& repo) {
        const std::optional<DownloadTask> job = manager->task(repo);
        return job ? job->receivedBytes() : 0;
    };
    spin([&] { return received(paused) >= weights * 38 / 100; });
    manager->pause(paused);
    spin([&] {
        const std::optional<DownloadTask> job = manager->task(failed);
        return job && job->state == DownloadTask::State::failed && manager->speeds().contains(running);
    });
    return scene;
}

const bool registered = [] {
    const QSize size(1100, 760);
    Scenes::add({QStringLiteral("discover-featured-8gb"), size, [] {
                     return featured(8 * GiB);
                 }});
    Scenes::add({QStringLiteral("discover-featured-16gb"), size, [] {
                     return featured(16 * GiB);
                 }});
    Scenes::add({QStringLiteral("discover-featured-64gb"), size, [] {
                     return featured(64 * GiB);
                 }});
    Scenes::add({QStringLiteral("discover-searching"), size, searching});
    Scenes::add({QStringLiteral("discover-results"), size, results});
    Scenes::add({QStringLiteral("discover-downloads"), size, downloads});
    return true;
}();

} // namespace
