// Scenes of the chat header: idle, with a reply streaming and its live speed, and the
// conversation settings open with the context gauge past its warning mark.
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/ConversationInfoPopover.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QVBoxLayout>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;

const QString kRepo = QStringLiteral("mlx-community/Qwen3-4B-4bit");

// The header over its own application model and a loaded scripted model, with its conversation
// selected; the settings scene puts the popover's content in the picture under the header.
class HeaderScene : public QWidget {
public:
    explicit HeaderScene(const std::string& script) {
        QDir(AppDirectory::path()).removeRecursively();
        const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + kRepo;
        writeFile(folder + QStringLiteral("/config.json"), "{}");
        writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
        writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
        writeFile(folder + QStringLiteral("/model.safetensors"), "weights");
        orvik::scripted::writeFolder(folder.toStdString(), script);
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        m_load.emplace(m_app->loadModel(kRepo));
        spin([&] { return m_app->engineState().isReady(); });

        const Conversation c = m_app->newConversation();
        m_app->modify(
            c.id,
            [](Conversation& x) {
                x.title = QStringLiteral("Trip to Lisbon");
                x.systemPrompt = QStringLiteral("You are a concise travel planner. Answer in short lists.");
                x.params.temperature = 0.7f;
                x.params.repetitionPenalty = 1.1f;
                x.params.maxTokens = 1024;
            },
            false);
        m_app->setSelectedConversationID(c.id);
        m_id = c.id;

        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        m_header = new ChatHeaderView(m_app.get(), this);
        m_header->setConversationID(c.id);
        layout->addWidget(m_header);
        layout->addStretch();
    }
    ~HeaderScene() override {
        orvik::scripted::openGate("scene");
        if (m_app->chat()->isGenerating())
            m_app->chat()->stop();
        spin([&] { return !m_app->chat()->isGenerating(); });
        orvik::scripted::closeAllGates();
        delete m_header;
        delete m_popover;
        m_load.reset();
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    void retitle(const QString& title) {
        m_app->modify(
            m_id, [&](Conversation& x) { x.title = title; }, false);
    }

    void stream() {
        m_app->chat()->send(QStringLiteral("Plan three days"), *m_app->conversation(m_id));
        spin([&] { return m_app->chat()->liveTokensPerSecond() > 0; });
    }

    // The popover's content as a child of the scene, where the popup would stand.
    void showSettings(const ChatHeaderRules::ContextUsage& usage) {
        m_popover = new ConversationInfoPopover(m_app.get(), m_id, usage, nullptr);
        m_popover->setParent(this, Qt::Widget);
        m_popover->show();
        m_popover->adjustSize();
        m_popover->move(width() - m_popover->width() - 8, ChatHeaderView::kHeight + 4);
        m_popover->raise();
    }

private:
    std::unique_ptr<AppModel> m_app;
    std::optional<QCoro::Task<>> m_load;
    QUuid m_id;
    ChatHeaderView* m_header = nullptr;
    ConversationInfoPopover* m_popover = nullptr;
};

QWidget* idleScene() {
    return new HeaderScene("{}");
}

QWidget* streamingScene() {
    auto* scene =
        new HeaderScene(R"({"turns": [{"steps": [{"chunk": "Day 1"}, {"delay": 0.3}, {"chunk": ": "},
        {"delay": 0.3}, {"chunk": "Alfama"}, {"wait": "scene"}]}]})");
    scene->stream();
    return scene;
}

QWidget* longTitleScene() {
    auto* scene = new HeaderScene("{}");
    scene->retitle(
        QStringLiteral("Planning a three-week trip through Portugal and Spain by train, with stops in every "
                       "town along the coast"));
    return scene;
}

QWidget* settingsScene() {
    auto* scene = new HeaderScene("{}");
    scene->resize(720, 560);
    scene->showSettings({3500, 4096});
    return scene;
}

const bool registered = Scenes::add({QStringLiteral("header-idle"), {720, 52}, idleScene}) &&
                        Scenes::add({QStringLiteral("header-streaming"), {720, 52}, streamingScene}) &&
                        Scenes::add({QStringLiteral("header-long-title"), {720, 52}, longTitleScene}) &&
                        Scenes::add({QStringLiteral("header-settings-warning"), {720, 560}, settingsScene});

} // namespace
