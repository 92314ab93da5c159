// The chat view's pages and its model-loading card.
#include "Views/Chat/ChatView.h"
#include "Views/Chat/ModelLoadingCard.h"
#include "Views/Chat/TranscriptFixture.h"
#include "Views/Shared/PlainLabel.h"
#include "support/ViewTestKit.h"

#include <QGraphicsOpacityEffect>
#include <cstdlib>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::spinUntil;

namespace {

class ChatViewTest : public TranscriptFixture {};

} // namespace

TEST_F(ChatViewTest, ChatViewShowsTheLoadingCardOnlyWhileAModelLoads) {
    // The first load passes; the one under test waits at the gate.
    orvik::scripted::openGate("load");
    start(R"({"load": {"wait": "load"}})");
    orvik::scripted::closeAllGates();
    const Conversation conversation = make(talk(4));
    app->setSelectedConversationID(conversation.id);
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    auto* view = new ChatView(app.get(), window.get());
    view->setGeometry(0, 0, 900, 700);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::conversation);
    ASSERT_NE(view->transcript(), nullptr);
    EXPECT_EQ(view->loadingCard(), nullptr);

    auto reload = app->loadModel(kRepo);
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    ModelLoadingCard* card = view->loadingCard();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("Loading scripted"));
    EXPECT_DOUBLE_EQ(card->entrance(), 1.0);
    EXPECT_EQ(card->graphicsEffect(), nullptr);
    // Half-way in, the card fades as a whole, its texts with it.
    card->setEntrance(0.5);
    const auto* fade = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    EXPECT_DOUBLE_EQ(fade->opacity(), 0.5);
    card->setEntrance(1.0);
    const QPoint centre = card->geometry().center();
    const QPoint layer = card->parentWidget()->rect().center();
    EXPECT_LE(std::abs(centre.x() - layer.x()), 1);
    EXPECT_LE(std::abs(centre.y() - layer.y()), 1);

    orvik::scripted::openGate("load");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    EXPECT_EQ(view->loadingCard(), nullptr);

    app->setSelectedConversationID(std::nullopt);
    EXPECT_EQ(view->page(), TranscriptRules::ChatPage::emptySelection);
    const auto* hint = view->findChild<PlainLabel*>(QStringLiteral("hintText"));
    ASSERT_NE(hint, nullptr);
#ifdef Q_OS_MACOS
    EXPECT_EQ(hint->text(), QStringLiteral("Select a chat or press ⌘N"));
#else
    EXPECT_EQ(hint->text(), QStringLiteral("Select a chat or press Ctrl+N"));
#endif
}
