#pragma once

// What the chat views' fixtures share: a fresh application folder for the application model over
// the scripted model, and a tear-down that closes the window, then stops a reply still streaming
// before the model goes.

#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "support/AsyncTestSupport.h"

#include <QDir>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <orvik/scripted_model.h>

class ScriptedChatFixture : public ::testing::Test {
protected:
    static inline const QString kRepo = QStringLiteral("owner/scripted");

    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        window.reset();
        if (app && app->chat()->isGenerating()) {
            app->chat()->stop();
            TestSupport::spinUntil([&] { return !app->chat()->isGenerating(); });
        }
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
};
