// Scenes of the settings window: each of its six tabs, the Models & Storage tab with models
// installed and a token typed (masked), and the Advanced tab after an import and after a file
// that is not an archive. Each scene has its own application model over its own folder.
#include "Hub/ModelStore.h"
#include "Scene.h"
#include "SceneSupport.h"
#include "Services/AppDirectory.h"
#include "Services/AppSettings.h"
#include "Services/ConversationArchive.h"
#include "ViewModels/AppModel.h"
#include "Views/Settings/AdvancedSettings.h"
#include "Views/Settings/SettingsView.h"
#include "Views/Shared/StyledButton.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <QVBoxLayout>

namespace {

using namespace SceneSupport;

// Builds the settings window in prepared states and registers a builder for each. Creating a
// SettingsScene empties the application folder and makes a new AppModel, so model files and
// settings are put in place after that, and usually before show() creates the view on one tab. The
// import scenes work the other way round: they show the Advanced tab first and then drive its own
// import button. The caller owns the returned window, whose destructor removes the view before the
// model it points to.
class SettingsScene : public QWidget {
public:
    SettingsScene() {
        QDir(AppDirectory::path()).removeRecursively();
        AppModel::Environment env;
        env.credentials = std::make_shared<NoCredentials>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        m_app = std::make_unique<AppModel>(env);
    }
    ~SettingsScene() override {
        // The view is a child widget, so without this line it would be deleted by the QWidget base
        // class, after m_app had already been destroyed.
        delete m_view;
        m_app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    // Call this once per scene: it installs the window's layout, and Qt refuses a second layout on
    // the same widget.
    SettingsView* show(SettingsView::Tab tab) {
        m_view = new SettingsView(m_app.get(), this);
        m_view->setCurrentTab(tab);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_view);
        return m_view;
    }
    AppModel* app() const { return m_app.get(); }

private:
    std::unique_ptr<AppModel> m_app;
    SettingsView* m_view = nullptr;
};

// Writes files only. The AppModel already exists when this is called, so the caller must have the
// store rescan before the model can appear. The weights file is filler of exactly weightBytes
// bytes, which gives the models different sizes on disk.
void installModel(const QString& repoID, qint64 weightBytes) {
    const QString folder = AppDirectory::path() + QStringLiteral("/Models/") + repoID;
    writeFile(folder + QStringLiteral("/config.json"), R"({"model_type":"qwen3"})");
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    writeFile(folder + QStringLiteral("/model.safetensors"), QByteArray(weightBytes, 'w'));
}

// For tabs that need no preparation: the settings are those of a new AppModel over an empty
// folder.
QWidget* tabScene(SettingsView::Tab tab) {
    auto* scene = new SettingsScene;
    scene->show(tab);
    return scene;
}

QWidget* generalScene() {
    auto* scene = new SettingsScene;
    installModel(QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit"), 30000);
    // The store was created before these files were written; the rescan lets it find the model
    // that the next line names as the default.
    scene->app()->store()->rescan();
    scene->app()->settings()->defaultModelID.setValue(
        QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit"));
    scene->app()->settings()->defaultSystemPrompt.setValue(
        QStringLiteral("You are a helpful assistant. Answer briefly and say when you are not sure."));
    scene->show(SettingsView::Tab::general);
    return scene;
}

QWidget* modelsScene() {
    auto* scene = new SettingsScene;
    installModel(QStringLiteral("mlx-community/Qwen3-4B-Instruct-2507-4bit"), 30000);
    installModel(QStringLiteral("mlx-community/gemma-3-12b-it-4bit"), 70000);
    scene->app()->store()->rescan();
    // Set before the view is created, so the tab is built with the token already there.
    scene->app()->settings()->hfToken.setValue(QStringLiteral("hf_NotARealTokenJustForThePicture"));
    scene->show(SettingsView::Tab::modelsStorage);
    return scene;
}

// Runs a real import from a temporary file: three conversations when archive is true, otherwise
// valid JSON that is not an archive. Both cases wait for the same importFinished signal, so the
// picture shows the outcome of the import.
QWidget* importedScene(bool archive) {
    auto* scene = new SettingsScene;
    SettingsView* view = scene->show(SettingsView::Tab::advanced);
    const QString path = QDir::temp().filePath(QStringLiteral("orvik-viewshots-import.json"));
    if (archive) {
        QList<Conversation> list;
        for (int i = 0; i < 3; ++i) {
            Conversation c;
            c.id = QUuid::createUuid();
            c.title = QStringLiteral("Imported %1").arg(i + 1);
            // Fixed times in UTC keep the data independent of the machine's clock and time zone.
            // The conversations lie a minute apart: i = 0, 1, 2 adds 0, 60 and 120 seconds.
            c.createdAt = c.updatedAt = QDateTime::fromSecsSinceEpoch(1735689600 + i * 60, QTimeZone::utc());
            list.append(c);
        }
        ConversationArchive::write(path, list);
    } else {
        writeFile(path, "{\"not\": \"an archive\"}");
    }
    AdvancedSettings* advanced = view->advanced();
    // Supplies the path that the import would otherwise have to ask for, so it must be set before
    // the button is clicked.
    advanced->setOpenLocation([path] { return path; });
    bool done = false;
    QObject::connect(advanced, &AdvancedSettings::importFinished, [&done] { done = true; });
    advanced->importButton()->click();
    spin([&] { return done; });
    // The import reads this file, so it is removed only after the wait.
    QFile::remove(path);
    return scene;
}

// Taken from SettingsView, so a change to the window's size there carries over to the pictures.
const QSize kWindow{SettingsView::width, SettingsView::height};

// The chain relies on add() returning true: a false result would skip the registrations after it.
// The builders are only stored here, and run later, once main has set the application folder.
const bool registered = Scenes::add({QStringLiteral("settings-general"), kWindow, generalScene}) &&
                        Scenes::add({QStringLiteral("settings-models-storage"), kWindow, modelsScene}) &&
                        Scenes::add({QStringLiteral("settings-inference"), kWindow,
                                     [] {
                                         return tabScene(SettingsView::Tab::inference);
                                     }}) &&
                        Scenes::add({QStringLiteral("settings-appearance"), kWindow,
                                     [] {
                                         return tabScene(SettingsView::Tab::appearance);
                                     }}) &&
                        Scenes::add({QStringLiteral("settings-shortcuts"), kWindow,
                                     [] {
                                         return tabScene(SettingsView::Tab::shortcuts);
                                     }}) &&
                        Scenes::add({QStringLiteral("settings-advanced"), kWindow,
                                     [] {
                                         return tabScene(SettingsView::Tab::advanced);
                                     }}) &&
                        Scenes::add({QStringLiteral("settings-advanced-imported"), kWindow,
                                     [] {
                                         return importedScene(true);
                                     }}) &&
                        Scenes::add({QStringLiteral("settings-advanced-not-an-archive"), kWindow, [] {
                                         return importedScene(false);
                                     }});

} // namespace
