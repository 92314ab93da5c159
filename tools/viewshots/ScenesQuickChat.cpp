// Scenes of Quick Chat and the tray menu: the panel empty, answering, with a failed answer, with
// the load hint (a model installed, and none), while a model loads; the tray menu with no model,
// while one loads and with one loaded. Each scene has its own application model over a scripted
// model, whose gates hold the picture's moment.
#include "App/Shell/MenuBarExtra.h"
#include "DesignSystem/DynamicColor.h"
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/QuickChatAnswer.h"
#include "Views/QuickChat/QuickChatView.h"

#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>
#include <optional>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;

// Builds Quick Chat and tray windows frozen at a chosen moment and registers a builder for each. A
// builder gives QuickChatScene a script and says whether to load; the constructor writes the model
// folder, makes the AppModel over it and may start the load. The builder then waits for readiness
// where the picture needs it, adds either the panel or the tray menu, and may ask a question.
// Scripts stop at named gates, which the destructor opens so that held work can end before the
// model is torn down. The caller owns the returned window.
const QString kRepo = QStringLiteral("mlx-community/Qwen3-4B-4bit");

// The doubled backslashes leave a literal \n in the text, which the JSON script it is pasted into
// turns into a line break. A bare line break inside a JSON string would not be valid.
const char* const kAnswer =
    "Paris is the capital of France. It lies on the **Seine**, and about "
    "2.1 million people live in the city itself.\\n\\n- the Louvre\\n- the Eiffel Tower";

// A desktop-coloured window over its own application model, torn down in order.
class QuickChatScene : public QWidget {
public:
    // script: none, no model installed; load: wait for the model to be ready (else it stays
    // loading behind the "load" gate when the script holds it there).
    QuickChatScene(std::optional<std::string> script, bool load) {
        // Successive builds share one application folder, so what an earlier one left there must
        // go first. The model's files are then written before the AppModel exists, which is why no
        // rescan is requested.
        QDir(AppDirectory::path()).removeRecursively();
        if (script) {
            const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + kRepo;
            writeFile(folder + QStringLiteral("/config.json"), "{}");
            writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
            writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
            writeFile(folder + QStringLiteral("/model.safetensors"), "weights");
            orvik::scripted::writeFolder(folder.toStdString(), *script);
        }
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        // An hour is far longer than a scene lives, so the periodic tick does not come round while
        // the picture is made.
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        if (load) {
            m_load.emplace(m_app->loadModel(kRepo));
            // Waits only until the load has begun, not until it is ready. A script held at the
            // "load" gate would never get further here; builders that need a ready model call
            // waitReady() next.
            spin([&] { return !m_app->engineState().isUnloaded(); });
        }
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(20, 20, 20, 20);
    }
    // The order matters. Open gates let a held load or answer run out, and the wait covers both
    // the engine and the view's answer. Closing the gates again makes the next scene with the same
    // gate names stop at them. The views and the load task go before the AppModel they work with;
    // left to QWidget, the child view would be deleted only after m_app was gone.
    ~QuickChatScene() override {
        orvik::scripted::openGate("scene");
        orvik::scripted::openGate("load");
        spin([&] {
            return !m_app->engineState().isLoading() && !m_app->engineState().isGenerating() &&
                   (!m_view || !m_view->answer()->isGenerating());
        });
        orvik::scripted::closeAllGates();
        delete m_view;
        delete m_tray;
        m_load.reset();
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    AppModel* app() const { return m_app.get(); }
    bool ready() const { return m_app->engineState().isReady(); }

    void waitReady() {
        spin([this] { return ready(); });
    }
    // Creates the panel and keeps it for ask() and the destructor. Call it once per scene, and
    // before ask(), which uses m_view without a null check.
    QuickChatView* view() {
        m_view = new QuickChatView(
            m_app.get(), [] {}, this);
        m_layout->addWidget(m_view, 0, Qt::AlignHCenter | Qt::AlignTop);
        m_layout->addStretch();
        return m_view;
    }
    // Types the question into the panel's own field and submits it as a user would, then runs the
    // event loop until the condition holds, so the picture shows the state the caller names.
    void ask(const QString& question, const std::function<bool()>& until) {
        m_view->field()->setText(question);
        m_view->submit();
        spin(until);
    }
    // The tray's menu as it shows, drawn in the window.
    void trayMenu() {
        m_tray = new MenuBarExtra(m_app.get());
        QMenu* menu = m_tray->menu();
        // A menu is normally a popup window of its own; the Qt::Widget flag makes it an ordinary
        // child, so the layout can place it and grabbing the scene includes it.
        menu->setParent(this, Qt::Widget);
        m_layout->addWidget(menu, 0, Qt::AlignLeft | Qt::AlignTop);
        m_layout->addStretch();
        // Changing a widget's parent hides it, so the menu has to be shown explicitly.
        menu->show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Something of a desktop behind the panel, as it floats over other windows, in the
        // scene's appearance.
        static constexpr DynamicColor kTop{0xDCE3E9, 0x1B2329};
        static constexpr DynamicColor kBottom{0xA9B6C0, 0x2E3B45};
        QPainter p(this);
        QLinearGradient ground(0, 0, 0, height());
        // Colours are resolved against this widget, so the appearance forced on the window picks
        // the light or dark value of each pair.
        ground.setColorAt(0, kTop.resolve(this));
        ground.setColorAt(1, kBottom.resolve(this));
        p.fillRect(rect(), ground);
    }

private:
    std::unique_ptr<AppModel> m_app;
    // Holds the task of the running load; optional, so that scenes without a load leave it empty
    // and the destructor can drop it before m_app.
    std::optional<QCoro::Task<>> m_load;
    QVBoxLayout* m_layout;
    // Each scene sets at most one of m_view and m_tray. The other stays null, which the
    // destructor's wait checks for and delete ignores.
    QuickChatView* m_view = nullptr;
    MenuBarExtra* m_tray = nullptr;
};

constexpr QSize kPanelScene{600, 300};
constexpr QSize kAnswerScene{600, 480};
constexpr QSize kTrayScene{320, 200};

// Runs during static initialization, before main has chosen the application folder. Only the
// builders are stored at this point; their windows are made when a builder is called.
const bool registered = [] {
    Scenes::add({QStringLiteral("quickchat-empty"), kPanelScene, [] {
                     auto* scene = new QuickChatScene(std::string("{}"), true);
                     scene->waitReady();
                     scene->view();
                     return scene;
                 }});
    Scenes::add(
        {QStringLiteral("quickchat-answering"), kAnswerScene, [] {
             // The script sends a thinking chunk, then the whole answer, then waits at the "scene"
             // gate, so the answer is still being generated when the picture is taken.
             const std::string script =
                 std::string(R"({"turns": [{"steps": [{"chunk": "<think>The user asks.</think>"}, )") +
                 R"({"chunk": ")" + kAnswer + R"("}, {"wait": "scene"}]}]})";
             auto* scene = new QuickChatScene(script, true);
             scene->waitReady();
             QuickChatView* view = scene->view();
             // "Tower" is the last word of kAnswer, so finding it means the full text has arrived,
             // while the gate keeps the generation from ending.
             scene->ask(QStringLiteral("What is the capital of France?"),
                        [view] { return view->answer()->answerText().contains(QStringLiteral("Tower")); });
             return scene;
         }});
    Scenes::add(
        {QStringLiteral("quickchat-failed"), kPanelScene, [] {
             // No gate here: the error after the first chunk ends the generation by itself, so the
             // wait is for generating to stop, with "Paris is" as the partial text.
             auto* scene = new QuickChatScene(
                 std::string(
                     R"({"turns": [{"steps": [{"chunk": "Paris is"}, {"error": "The model stopped: it ran out of memory."}]}]})"),
                 true);
             scene->waitReady();
             QuickChatView* view = scene->view();
             scene->ask(QStringLiteral("What is the capital of France?"),
                        [view] { return !view->answer()->isGenerating(); });
             return scene;
         }});
    Scenes::add({QStringLiteral("quickchat-load-hint"), kPanelScene, [] {
                     // The model is installed but no load is started, so there is no readiness to
                     // wait for.
                     auto* scene = new QuickChatScene(std::string("{}"), false);
                     scene->view();
                     return scene;
                 }});
    Scenes::add({QStringLiteral("quickchat-no-model-installed"), kPanelScene, [] {
                     auto* scene = new QuickChatScene(std::nullopt, false);
                     scene->view();
                     return scene;
                 }});
    Scenes::add({QStringLiteral("quickchat-model-loading"), kPanelScene, [] {
                     // The load is held at its gate until the destructor opens it, so calling
                     // waitReady() here would wait for something that cannot happen yet.
                     auto* scene = new QuickChatScene(std::string(R"({"load": {"wait": "load"}})"), true);
                     scene->view();
                     return scene;
                 }});
    Scenes::add({QStringLiteral("tray-no-model"), kTrayScene, [] {
                     auto* scene = new QuickChatScene(std::string("{}"), false);
                     scene->trayMenu();
                     return scene;
                 }});
    Scenes::add({QStringLiteral("tray-model-loading"), kTrayScene, [] {
                     auto* scene = new QuickChatScene(std::string(R"({"load": {"wait": "load"}})"), true);
                     scene->trayMenu();
                     return scene;
                 }});
    Scenes::add({QStringLiteral("tray-model-loaded"), kTrayScene, [] {
                     auto* scene = new QuickChatScene(std::string("{}"), true);
                     scene->waitReady();
                     scene->trayMenu();
                     return scene;
                 }});
    return true;
}();

} // namespace
