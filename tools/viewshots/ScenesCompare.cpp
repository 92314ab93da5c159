// Scenes of the compare window: nothing chosen, one model chosen, a pair loading, both replies
// streaming with reasoning, a finished pair with its statistics, the tight-fit warning, the
// refusal and a reply that failed in one column. Each scene has its own application model over two
// scripted models on real engines, whose gates hold loads and replies where the picture wants them.
#include "Hub/ModelStore.h"
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CompareController.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Compare/CompareColumnHeader.h"
#include "Views/Compare/ComparePromptRow.h"
#include "Views/Compare/CompareView.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/Picker.h"

#include <QComboBox>
#include <QDir>
#include <QVBoxLayout>
#include <orvik/scripted_model.h>

namespace {

using namespace SceneSupport;
using State = CompareController::ColumnState;

const QString kLeft = QStringLiteral("mlx-community/Qwen3-4B-4bit");
const QString kRight = QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit");

void installModel(const QString& repoID, const std::string& script) {
    const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + repoID;
    writeFile(folder + QStringLiteral("/config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), "weights");
    orvik::scripted::writeFolder(folder.toStdString(), script);
}

// How the physical memory compares with the pair's size on disk.
enum class Memory { plenty, tight, tooSmall };

// The window of a compare scene: the compare view over its own application model, torn down in
// order.
class CompareScene : public QWidget {
public:
    CompareScene(const std::string& leftScript, const std::string& rightScript,
                 Memory memory = Memory::plenty) {
        QDir(AppDirectory::path()).removeRecursively();
        installModel(kLeft, leftScript);
        installModel(kRight, rightScript);
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
        const quint64 pair = quint64(m_app->store()->totalSizeBytes());
        const quint64 physical = memory == Memory::plenty  ? (quint64(64) << 30)
                                 : memory == Memory::tight ? quint64(pair / 0.7)
                                                           : quint64(pair / 0.8);
        m_view = new CompareView(m_app.get(),
                                 {{},
                                  [physical] {
                                      return physical;
                                  }},
                                 this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
    }
    ~CompareScene() override {
        // Let every gate go, unload both models, then drop the view before the model.
        orvik::scripted::openGate("left");
        orvik::scripted::openGate("right");
        CompareController* controller = m_view->controller();
        bool done = false;
        m_teardown.emplace([](CompareController* c, bool* flag) -> QCoro::Task<> {
            co_await c->teardown();
            *flag = true;
        }(controller, &done));
        spin([&] { return done && !controller->generating(0) && !controller->generating(1); });
        orvik::scripted::closeAllGates();
        delete m_view;
        m_view = nullptr;
        m_teardown.reset();
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    CompareController* controller() const { return m_view->controller(); }
    // The user picks a model in a column's picker.
    void choose(int side, const QString& repoID) {
        const QList<CompareViewRules::PickerRow>& rows = m_view->header(side)->rows();
        m_view->header(side)->picker()->menu()->setCurrentIndex(CompareViewRules::rowOf(rows, repoID));
    }
    void chooseBoth() {
        choose(0, kLeft);
        choose(1, kRight);
    }
    bool bothReady() const {
        return controller()->state(0) == State::ready && controller()->state(1) == State::ready;
    }
    void send(const QString& prompt) {
        m_view->promptRow()->field()->setPlainText(prompt);
        m_view->broadcast();
    }
    void setPrompt(const QString& prompt) { m_view->promptRow()->field()->setPlainText(prompt); }

private:
    std::unique_ptr<AppModel> m_app;
    CompareView* m_view = nullptr;
    std::optional<QCoro::Task<>> m_teardown;
};

const QString kPrompt = QStringLiteral("Explain in two sentences why the sky is blue.");

const std::string kLeftAnswer =
    R"({"chunk": "Sunlight is scattered by the molecules of the air, and **short wavelengths** scatter most. "},
       {"chunk": "That is *Rayleigh scattering*: blue light reaches your eye from every part of the sky."})";
const std::string kRightAnswer =
    R"({"chunk": "The air scatters blue light more than red, because scattering grows as the wavelength shrinks. "},
       {"chunk": "So when you look away from the Sun, you mostly see that scattered blue.\n\n- violet is scattered even more\n- but our eyes are less sensitive to it"})";

std::string turn(const std::string& steps, const std::string& completion = {}) {
    return R"({"turns": [{"steps": [)" + steps + "]" +
           (completion.empty() ? "" : ", \"completion\": " + completion) + "}]}";
}

QWidget* emptyScene() {
    return new CompareScene("{}", "{}");
}

QWidget* oneChosenScene() {
    auto* scene = new CompareScene("{}", "{}");
    scene->choose(0, kLeft);
    spin([&] { return scene->controller()->state(0) == State::ready; });
    return scene;
}

QWidget* loadingScene() {
    // Models load one after the other: the left one turns while the right one waits its turn.
    auto* scene = new CompareScene(R"({"load": {"wait": "left"}})", R"({"load": {"wait": "right"}})");
    scene->chooseBoth();
    spin([&] { return scene->controller()->state(0) == State::loading; });
    return scene;
}

QWidget* streamingScene() {
    auto* scene = new CompareScene(
        turn(
            R"({"chunk": "<think>The user wants a short physical reason. Rayleigh scattering goes as one over the wavelength to the fourth, so blue wins over red.</think>"},
                                 {"chunk": "Sunlight is scattered by the molecules of the air, and "}, {"wait": "left"})"),
        turn(
            R"({"chunk": "<think>Two sentences only. Mention wavelength and why not violet.</think>The air scatters blue "},
                                 {"wait": "right"})"));
    scene->chooseBoth();
    spin([&] { return scene->bothReady(); });
    scene->send(kPrompt);
    spin([&] {
        return !scene->controller()->output(0).isEmpty() && !scene->controller()->output(1).isEmpty();
    });
    // The bubbles show a reply's changes once a frame; the picture is of the frame after.
    for (AssistantBubble* bubble : scene->findChildren<AssistantBubble*>())
        bubble->flush();
    return scene;
}

const std::string kLeftCompletion =
    R"({"promptTokenCount": 24, "generationTokenCount": 41, "promptTime": 0.42, "generateTime": 0.97})";
const std::string kRightCompletion =
    R"({"promptTokenCount": 26, "generationTokenCount": 58, "promptTime": 0.31, "generateTime": 0.81})";

QWidget* finishedScene() {
    auto* scene = new CompareScene(turn(kLeftAnswer, kLeftCompletion), turn(kRightAnswer, kRightCompletion));
    scene->chooseBoth();
    spin([&] { return scene->bothReady(); });
    scene->send(kPrompt);
    spin([&] {
        return scene->controller()->stats(0) && scene->controller()->stats(1) &&
               !scene->controller()->generating(0) && !scene->controller()->generating(1);
    });
    scene->setPrompt(QStringLiteral("And at sunset?"));
    return scene;
}

QWidget* tightScene() {
    auto* scene = new CompareScene("{}", "{}", Memory::tight);
    scene->chooseBoth();
    spin([&] { return scene->bothReady(); });
    return scene;
}

QWidget* refusedScene() {
    auto* scene = new CompareScene("{}", "{}", Memory::tooSmall);
    scene->chooseBoth();
    spin([&] { return scene->controller()->ramWarning().has_value(); });
    return scene;
}

QWidget* failedScene() {
    auto* scene = new CompareScene(
        turn(
            R"({"chunk": "Sunlight is scattered by the molecules of the air, and short "}, {"error": "The model ran out of memory while answering."})"),
        turn(kRightAnswer, kRightCompletion));
    scene->chooseBoth();
    spin([&] { return scene->bothReady(); });
    scene->send(kPrompt);
    spin([&] { return !scene->controller()->generating(0) && !scene->controller()->generating(1); });
    return scene;
}

const bool registered = Scenes::add({QStringLiteral("compare-empty"), {1100, 700}, emptyScene}) &&
                        Scenes::add({QStringLiteral("compare-one-chosen"), {1100, 700}, oneChosenScene}) &&
                        Scenes::add({QStringLiteral("compare-loading"), {1100, 700}, loadingScene}) &&
                        Scenes::add({QStringLiteral("compare-streaming"), {1100, 700}, streamingScene}) &&
                        Scenes::add({QStringLiteral("compare-finished"), {1100, 700}, finishedScene}) &&
                        Scenes::add({QStringLiteral("compare-tight"), {900, 560}, tightScene}) &&
                        Scenes::add({QStringLiteral("compare-refused"), {900, 560}, refusedScene}) &&
                        Scenes::add({QStringLiteral("compare-failed"), {1100, 700}, failedScene});

} // namespace
