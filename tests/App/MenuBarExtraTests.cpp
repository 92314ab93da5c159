#include "App/Shell/MenuBarExtra.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/MenuBarExtraRules.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"

#include <QAction>
#include <QDir>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");

QStringList texts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        if (a->isVisible())
            out << (a->isSeparator() ? QStringLiteral("-") : a->text() + (a->isEnabled() ? "" : " (off)"));
    return out;
}

} // namespace

// The menu's lines change with the engine as it changes, not when the menu opens.
TEST(MenuBarExtra, TheModelLineFollowsTheEngineAndTheTextLinesCannotBeChosen) {
    QDir(AppDirectory::path()).removeRecursively();
    TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo,
                                         R"({"load": {"wait": "load"}})");
    AppModel::Environment env;
    env.credentials = std::make_shared<InMemoryCredentialStore>();
    env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
    auto app = std::make_unique<AppModel>(env);
    MenuBarExtra tray(app.get());
    EXPECT_EQ(texts(tray.menu()),
              (QStringList{"No model loaded (off)", "-", MenuBarExtraRules::quickChatItem(),
                           "Open Orvik Local", "-", "Quit Orvik Local"}));
    EXPECT_FALSE(tray.isShown()) << "the offscreen platform has no tray";

    auto loading = app->loadModel(kRepo);
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    EXPECT_EQ(tray.modelLine()->text(), QStringLiteral("Loaded: Qwen3-0.6B-4bit")) << "named while it loads";
    orvik::scripted::openGate("load");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    runTask(app->unloadModel());
    EXPECT_EQ(tray.modelLine()->text(), QStringLiteral("No model loaded"));

    QSignalSpy quickChat(&tray, &MenuBarExtra::quickChatRequested);
    tray.quickChatItem()->trigger();
    EXPECT_EQ(quickChat.count(), 1);
    orvik::scripted::closeAllGates();
}
