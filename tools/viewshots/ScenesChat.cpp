// Scenes of the chat view: nothing selected, an empty conversation, a long one mid-way, replies streaming
// with reasoning and with code, a failed reply, a message being edited, and a model loading. Each scene has
// its own application model over a scripted model, whose gates hold a reply where the picture wants it.
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/MessageRow.h"
#include "Views/Chat/StreamingRow.h"
#include "Views/Chat/TranscriptView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;

// A scripted model in the application's "Models" folder.
void installModel(const QString& repoID, const std::string& script) {
    const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + repoID;
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), "weights");
    orvik::scripted::writeFolder(folder.toStdString(), script);
}

// A text as a JSON string, quotes included.
std::string jsonString(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

Message make(Message::Role role, const QString& content, int minutesAgo) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    m.date = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    return m;
}

// The window of a chat scene: the chat view over its own application model, torn down in order.
class ChatScene : public QWidget {
public:
    explicit ChatScene(const QString& repoID, const std::string& script, bool load = true) {
        QDir(AppDirectory::path()).removeRecursively();
        installModel(repoID, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        if (load) {
            m_load.emplace(m_app->loadModel(repoID));
            spin([&] { return m_app->engineState().isReady(); });
        }
    }
    ~ChatScene() override {
        // Release whatever a gate holds, let the reply or load end, then drop the views first.
        orvik::scripted::openGate("scene");
        if (m_app->chat()->isGenerating())
            m_app->chat()->stop();
        spin([&] { return !m_app->chat()->isGenerating() && !m_app->engineState().isLoading(); });
        orvik::scripted::closeAllGates();
        delete m_view;
        m_view = nullptr;
        m_load.reset();
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    AppModel* app() const { return m_app.get(); }
    Conversation conversation(const QList<Message>& messages, const QString& title) {
        const Conversation c = m_app->newConversation();
        m_app->modify(
            c.id,
            [&](Conversation& x) {
                x.messages = messages;
                x.title = title;
            },
            false);
        m_app->setSelectedConversationID(c.id);
        return *m_app->conversation(c.id);
    }
    ChatView* show() {
        m_view = new ChatView(m_app.get(), this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
        return m_view;
    }
    void settleLayout() {
        resize(m_size);
        layout()->activate();
        QApplication::processEvents();
    }
    QSize m_size;

private:
    std::unique_ptr<AppModel> m_app;
    std::optional<QCoro::Task<>> m_load;
    ChatView* m_view = nullptr;
};

const QString kRepo = QStringLiteral("mlx-community/Qwen3-4B-4bit");

const char* const kCodeAnswer = R"(Here is a small function that keeps the order of first appearance:

```python
def unique(items):
    seen = set()
    out = []
    for item in items:
        if item not in seen:
            seen.add(item)
            out.append(item)
    return out
```

It runs in linear time, because a set answers `in` at once)";

QList<Message> longConversation() {
    QList<Message> messages;
    const QStringList questions = {
        QStringLiteral("How do I read a file line by line in Python?"),
        QStringLiteral("And if the file is huge?"),
        QStringLiteral("Can you show the same with a context manager?"),
        QStringLiteral("What does `strip()` remove exactly?"),
        QStringLiteral("Thanks! One more: how do I count words?"),
    };
    for (int round = 0; round < 6; ++round) {
        for (qsizetype i = 0; i < questions.size(); ++i) {
            const int ago = 400 - int(round * questions.size() + i) * 10;
            messages.append(make(Message::Role::user, questions[i], ago));
            Message answer =
                make(Message::Role::assistant,
                     i % 2 == 0 ? QString::fromUtf8(kCodeAnswer) + QStringLiteral(".")
                                : QStringLiteral("Use a **generator**: it reads one line at a time, so "
                                                 "memory stays flat however large the file is. Each "
                                                 "line keeps its trailing newline unless you strip it."),
                     ago - 1);
            answer.stats = MessageStats{0.412, 38.62 + i, 40, 96 + int(i) * 13, 0};
            if (i == 1)
                answer.thinking = QStringLiteral("The user worries about memory; iterate the file object.");
            messages.append(answer);
        }
    }
    return messages;
}

// A conversation with no messages yet: the header, an empty transcript and the input bar.
QWidget* emptyConversationScene() {
    auto* scene = new ChatScene(kRepo, "{}");
    scene->conversation({}, QStringLiteral("New Chat"));
    scene->show();
    return scene;
}

QWidget* emptyScene() {
    // Nothing selected: the chat view's own hint.
    auto* scene = new ChatScene(kRepo, "{}");
    scene->conversation({}, QStringLiteral("New Chat"));
    scene->app()->setSelectedConversationID(std::nullopt);
    scene->show();
    return scene;
}

QWidget* longScene() {
    auto* scene = new ChatScene(kRepo, "{}");
    const Conversation c = scene->conversation(longConversation(), QStringLiteral("Reading files"));
    ChatView* view = scene->show();
    scene->m_size = {900, 700};
    scene->settleLayout();
    view->transcript()->scrollToMessage(c.messages[14].id);
    return scene;
}

// A reply held at a gate after its first steps.
QWidget* streamingScene(const std::string& steps, const std::function<bool(ChatController*)>& ready) {
    auto* scene = new ChatScene(kRepo, R"({"turns": [{"steps": [)" + steps + R"(, {"wait": "scene"}]}]})");
    const Conversation c = scene->conversation(
        {make(Message::Role::user,
              QStringLiteral("How do I remove duplicates from a list but keep the order?"), 3)},
        QStringLiteral("Duplicates"));
    ChatView* view = scene->show();
    scene->m_size = {900, 700};
    scene->settleLayout();
    scene->app()->chat()->send(QStringLiteral("Can you show me the code?"), c);
    // The live row shows what has come within a frame.
    spin([&] {
        const StreamingRow* row = view->transcript()->streamingRow();
        return ready(scene->app()->chat()) && row && !row->bubble()->hasPendingChanges();
    });
    return scene;
}

QWidget* thinkingScene() {
    return streamingScene(
        R"({"chunk": "<think>The user wants order kept. A set alone loses the order, "},
        {"chunk": "so walk the list once and remember what was seen. dict.fromkeys also keeps "},
        {"chunk": "insertion order since 3.7, which gives a one-liner.</think>"},
        {"chunk": "Walk the list once and keep a set of the items already seen"})",
        [](ChatController* chat) { return chat->streamingText().endsWith(QLatin1String("seen")); });
}

// The reasoning still arriving: the live disclosure with its text, no answer yet.
QWidget* liveThinkingScene() {
    return streamingScene(
        R"({"chunk": "<think>The user wants order kept. A set alone loses the order, "},
        {"chunk": "so walk the list once and remember what was seen. dict.fromkeys also keeps "})",
        [](ChatController* chat) {
            return chat->isThinking() && chat->streamingThinking().endsWith(QLatin1String("keeps "));
        });
}

QWidget* codeScene() {
    const QString answer = QString::fromUtf8(kCodeAnswer);
    return streamingScene(
        R"({"chunk": )" + jsonString(answer.left(answer.size() - 60)) + "}",
        [](ChatController* chat) { return chat->streamingText().contains(QLatin1String("return")); });
}

QWidget* failedScene() {
    auto* scene = new ChatScene(kRepo, R"({"turns": [{"steps": [{"chunk": "Sorting in place uses "},
        {"error": "The model ran out of memory."}]}]})");
    const Conversation c = scene->conversation({}, QStringLiteral("Sorting"));
    scene->show();
    scene->app()->chat()->send(QStringLiteral("How does list.sort() differ from sorted()?"), c);
    spin([&] { return !scene->app()->chat()->isGenerating(); });
    return scene;
}

QWidget* editingScene() {
    auto* scene = new ChatScene(kRepo, "{}");
    QList<Message> messages = {
        make(Message::Role::user, QStringLiteral("Write a haiku about the sea"), 5),
        make(Message::Role::assistant,
             QStringLiteral(
                 "Grey waves fold and break\nsalt wind combing the shingle\nthe tide keeps its time"),
             4),
    };
    const Conversation c = scene->conversation(messages, QStringLiteral("Haiku"));
    ChatView* view = scene->show();
    scene->m_size = {900, 600};
    scene->settleLayout();
    MessageRow* row = view->transcript()->rowFor(c.messages[0].id);
    if (row) {
        row->perform(TranscriptRules::Action::editAndResend);
        row->editor()->setPlainText(QStringLiteral("Write a haiku about the sea at night"));
    }
    return scene;
}

QWidget* loadingScene() {
    auto* scene = new ChatScene(kRepo, R"({"load": {"wait": "scene"}})", false);
    scene->conversation(longConversation().mid(0, 6), QStringLiteral("Reading files"));
    scene->show();
    static std::optional<QCoro::Task<>> load;
    load.emplace(scene->app()->loadModel(kRepo));
    spin([&] { return scene->app()->engineState().isLoading(); });
    return scene;
}

const bool registered = Scenes::add({QStringLiteral("chat-no-selection"), {440, 300}, emptyScene}) &&
                        Scenes::add({QStringLiteral("chat-empty"), {700, 300}, emptyConversationScene}) &&
                        Scenes::add({QStringLiteral("chat-long"), {900, 700}, longScene}) &&
                        Scenes::add({QStringLiteral("chat-streaming-thinking"), {900, 700}, thinkingScene}) &&
                        Scenes::add({QStringLiteral("chat-thinking-live"), {900, 700}, liveThinkingScene}) &&
                        Scenes::add({QStringLiteral("chat-streaming-code"), {900, 700}, codeScene}) &&
                        Scenes::add({QStringLiteral("chat-failed"), {900, 500}, failedScene}) &&
                        Scenes::add({QStringLiteral("chat-editing"), {900, 600}, editingScene}) &&
                        Scenes::add({QStringLiteral("chat-loading"), {900, 600}, loadingScene});

} // namespace
