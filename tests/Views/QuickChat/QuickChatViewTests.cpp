/*
 * Runs the quick chat view against an app whose model follows a JSON script, from the
 * missing-model hint through loading to a streamed answer. make() prepares the models folder, the
 * app and the view in that order. Named gates in the script hold a load or a reply at a known
 * point until the test opens them, so states in between can be checked without a race. Work runs
 * asynchronously, so most steps wait for a condition before checking.
 */
#include "Concurrency/Async.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/QuickChatAnswer.h"
#include "Views/Chat/AssistantBubble.h"
#include "Views/Markdown/MarkdownText.h"
#include "Views/QuickChat/QuickChatView.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Spinner.h"
#include "Views/Shared/StyledButton.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");

class QuickChatViewTest : public ::testing::Test {
protected:
    // The view goes before the app because it was built on a plain pointer to it, and the folder
    // goes last, when nothing uses it any more.
    void TearDown() override {
        orvik::scripted::closeAllGates();
        view.reset();
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    // An application with the scripted model installed (not loaded) when `script` is given.
    void make(const std::optional<std::string>& script) {
        QDir(AppDirectory::path()).removeRecursively();
        // The model folder is written before the AppModel is built, because nothing here asks for
        // a rescan afterwards. Without a script the app starts with no model.
        if (script)
            TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo,
                                                 *script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        // A local address keeps hub requests on this machine.
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        // The close callback is only counted, which lets a test see that closing was asked for.
        view = std::make_unique<QuickChatView>(app.get(), [this] { ++closes; });
        view->show();
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QuickChatView> view;
    int closes = 0;
};

} // namespace

TEST_F(QuickChatViewTest, WithoutAModelTheFieldIsOffAndTheRowOffersADownload) {
    make(std::nullopt);
    EXPECT_FALSE(view->field()->isEnabled());
    EXPECT_EQ(view->field()->placeholderText(), QStringLiteral("No model loaded"));
    ASSERT_TRUE(view->loadHintRow()->isVisible());
    EXPECT_EQ(view->loadHintLabel()->text(), QStringLiteral("Download a model in the Library first."));
    EXPECT_FALSE(view->loadButton()->isVisible());
    EXPECT_FALSE(view->answerArea()->isVisible());
    EXPECT_EQ(view->width(), QuickChatView::kWidth);
    QApplication::setActiveWindow(view.get());
    // Activation is asynchronous on many platforms, so the key is sent once the window really is
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1) << "Esc hides the panel";
}

TEST_F(QuickChatViewTest, LoadNamesTheModelUsedLastAndReturnAsksIt) {
    // Two gates split the run: the load stops at "load", and the reply sends "Fo", stops at
    // "more", then sends "ur".
    make(
        R"({"load": {"wait": "load"}, "turns": [{"steps": [{"chunk": "Fo"}, {"wait": "more"}, {"chunk": "ur"}]}]})");
    ASSERT_TRUE(view->loadButton()->isVisible());
    // The owner before the slash is left out of the name shown.
    EXPECT_EQ(view->loadHintLabel()->text(), QStringLiteral("Load Qwen3-0.6B-4bit to use Quick Chat"));

    ViewTestKit::click(view->loadButton());
    // The closed gate keeps the engine in this state, so the checks below cannot be overtaken by a
    // finished load.
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return app->engineState().isLoading(); }));
    EXPECT_FALSE(view->loadHintRow()->isVisible());
    EXPECT_TRUE(view->field()->isEnabled()) << "a question is taken while the model loads";
    EXPECT_EQ(view->field()->placeholderText(), QStringLiteral("Ask Qwen3-0.6B-4bit\u2026"));
    orvik::scripted::openGate("load");
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return app->engineState().isReady(); }));

    ViewTestKit::type(view->field(), QStringLiteral("What is 2+2?"));
    QTest::keyClick(view->field(), Qt::Key_Return);
    // Checked straight after Return, before waiting for the first piece of the answer.
    EXPECT_TRUE(view->spinner()->isVisible());
    ASSERT_TRUE(ViewTestKit::waitFor(
        [&] { return view->answerBubble()->answer()->markdown() == QStringLiteral("Fo"); }));
    EXPECT_TRUE(view->answerArea()->isVisible());
    // The reply is held at "more", so this Return surely comes while generating.
    QTest::keyClick(view->field(), Qt::Key_Return);
    EXPECT_EQ(view->field()->text(), QStringLiteral("What is 2+2?")) << "kept, and the second Return ignored";
    orvik::scripted::openGate("more");
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !view->answer()->isGenerating(); }));
    EXPECT_EQ(view->answerBubble()->answer()->markdown(), QStringLiteral("Four"));
    EXPECT_FALSE(view->spinner()->isVisible());
}

TEST_F(QuickChatViewTest, ALongAnswerScrollsInsideAnAreaOfAtMost340Pixels) {
    // The doubled backslashes leave the two characters \n in the text, which the JSON script
    // decodes as a line break. Sixty separate paragraphs are the result, far more than the area
    // can show.
    QString longAnswer;
    for (int i = 0; i < 60; ++i)
        longAnswer += QStringLiteral("Line %1 of a long answer.\\n\\n").arg(i);
    make(R"({"turns": [{"steps": [{"chunk": ")" + longAnswer.toStdString() + R"("}]}]})");
    view->setFocus();
    // Loads directly through the app, since the load button is not what this test is about.
    spawnDetached(app.get(), [this]() -> QCoro::Task<> { co_await app->loadModel(kRepo); });
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return app->engineState().isReady(); }));
    // The height without an answer, taken as the base for the last check.
    const int shortHeight = view->sizeHint().height();
    view->field()->setText(QStringLiteral("Tell me a lot"));
    view->submit();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return !view->answer()->isGenerating(); }));
    // Layout may settle after the last piece has arrived, so the height is waited for.
    EXPECT_TRUE(ViewTestKit::waitFor(
        [&] { return view->answerScroll()->height() == QuickChatView::kMaxAnswerHeight; }));
    // A range above zero means that the answer is taller than its area and can be scrolled.
    EXPECT_GT(view->answerScroll()->verticalScrollBar()->maximum(), 0);
    EXPECT_LE(view->sizeHint().height(), shortHeight + QuickChatView::kMaxAnswerHeight + 1);
}
