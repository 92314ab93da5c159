#pragma once

// What the chat header's tests share: the application over an installed scripted model and the
// chat view in a window, its header's exports written to a scratch folder.

#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/ConversationInfoPopover.h"
#include "Views/Chat/ScriptedChatFixture.h"
#include "Views/Shared/PressableButton.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <memory>
#include <orvik/scripted_model.h>

class ChatHeaderFixture : public ScriptedChatFixture {
protected:
    // The application over an installed scripted model (so the chat view shows conversations),
    // loaded unless told otherwise, and the chat view in a window.
    void start(const std::string& script = "{}", bool load = true) {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        if (load) {
            TestSupport::runTask(app->loadModel(kRepo));
            ASSERT_TRUE(app->engineState().isReady());
        }
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ChatView(app.get(), window.get());
        layout->addWidget(view);
        ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
        header = view->header();
        header->setSaveLocation([this](const QString& name, const QString&) {
            suggested << name;
            return exports.filePath(name);
        });
    }
    Conversation make(const QString& title, const QList<Message>& messages = {}) {
        const Conversation c = app->newConversation();
        app->modify(
            c.id,
            [&](Conversation& x) {
                x.title = title;
                x.messages = messages;
            },
            false);
        return *app->conversation(c.id);
    }
    Conversation current(const QUuid& id) const { return *app->conversation(id); }
    // The conversation as its file holds it.
    static std::optional<Conversation> stored(const QUuid& id) {
        for (Conversation c : PersistenceService::loadConversations())
            if (c.id == id && c.unpack())
                return c;
        return std::nullopt;
    }
    ConversationInfoPopover* openInfo() {
        ViewTestKit::click(header->infoButton());
        EXPECT_TRUE(TestSupport::spinUntil(
            [&] { return header->infoPopover() && header->infoPopover()->isVisible(); }));
        return header->infoPopover();
    }
    void closeInfo() {
        header->infoPopover()->close();
        EXPECT_TRUE(TestSupport::spinUntil([&] { return !header->infoPopover() && !header->showInfo(); }));
    }

    ChatView* view = nullptr;
    ChatHeaderView* header = nullptr;
    QTemporaryDir exports;
    QStringList suggested;
};
