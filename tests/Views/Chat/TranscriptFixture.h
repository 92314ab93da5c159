#pragma once

// What the transcript's tests share: the application over a loaded scripted model, conversations
// made in it, and a transcript of one shown in a window.

#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ScriptedChatFixture.h"
#include "Views/Chat/TranscriptView.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/MessageBuilders.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>
#include <memory>
#include <orvik/scripted_model.h>

class TranscriptFixture : public ScriptedChatFixture {
protected:
    // Alternating questions and answers of mixed lengths.
    static QList<Message> talk(int count) {
        QList<Message> messages;
        for (int i = 0; i < count; ++i) {
            const QString body = QStringLiteral("Message %1. ").arg(i) +
                                 QStringLiteral("Some words of text. ").repeated(1 + i % 7);
            messages.append(i % 2 == 0 ? TestSupport::user(body) : TestSupport::assistant(body));
        }
        return messages;
    }

    void start(const std::string& script) {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::milliseconds(50);
        app = std::make_unique<AppModel>(env);
        chat = app->chat();
        TestSupport::runTask(app->loadModel(kRepo));
        ASSERT_TRUE(app->engineState().isReady());
    }

    Conversation make(const QList<Message>& messages) {
        const Conversation c = app->newConversation();
        app->modify(
            c.id, [&](Conversation& x) { x.messages = messages; }, false);
        return *app->conversation(c.id);
    }
    Conversation current(const QUuid& id) const { return *app->conversation(id); }

    // A transcript of the conversation in a window of the given size, shown.
    TranscriptView* show(const QUuid& id, QSize size = {800, 600}) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        auto* view = new TranscriptView(app.get(), id, window.get());
        view->setGeometry(0, 0, size.width(), size.height());
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return view;
    }
    static QScrollBar* bar(TranscriptView* view) { return view->scrollArea()->verticalScrollBar(); }
    // The bottom marker on the visible region's bottom edge, the padding under it.
    static bool atEnd(TranscriptView* view) {
        return bar(view)->value() == bar(view)->maximum() - TranscriptView::kEndPadding;
    }
    void awaitIdle() {
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !chat->isGenerating(); }));
    }

    ChatController* chat = nullptr;
};
