// The chat header and its conversation settings, inside the real chat view, over the real chat
// controller and the scripted model.
#include "App/Shell/AppCommands.h"
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppDirectory.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatHeaderRules.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/ContextGauge.h"
#include "Views/Chat/ConversationInfoPopover.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/MessageBuilders.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using namespace ChatHeaderRules;
using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

const QString kRepo = QStringLiteral("owner/scripted");

class ChatHeaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::closeAllGates();
        window.reset();
        if (app && app->chat()->isGenerating()) {
            app->chat()->stop();
            spinUntil([&] { return !app->chat()->isGenerating(); });
        }
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // The application over an installed scripted model (so the chat view shows conversations),
    // loaded unless told otherwise, and the chat view in a window.
    void start(const std::string& script = "{}", bool load = true) {
        TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo, script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        if (load) {
            runTask(app->loadModel(kRepo));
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
        for (const Conversation& c : PersistenceService::loadConversations())
            if (c.id == id)
                return c;
        return std::nullopt;
    }
    ConversationInfoPopover* openInfo() {
        ViewTestKit::click(header->infoButton());
        EXPECT_TRUE(spinUntil([&] { return header->infoPopover() && header->infoPopover()->isVisible(); }));
        return header->infoPopover();
    }
    void closeInfo() {
        header->infoPopover()->close();
        EXPECT_TRUE(spinUntil([&] { return !header->infoPopover() && !header->showInfo(); }));
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
    ChatView* view = nullptr;
    ChatHeaderView* header = nullptr;
    QTemporaryDir exports;
    QStringList suggested;
};

} // namespace

TEST_F(ChatHeaderTest, TitleIsCommittedOnReturnOnlyAndRefilledOnSwitchAndOnChange) {
    start("{}", false);
    const Conversation a = make(QStringLiteral("Alpha"));
    const Conversation b = make(QStringLiteral("Beta"));
    app->setSelectedConversationID(a.id);
    QLineEdit* field = header->titleField();
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Title"));
    EXPECT_LE(field->width(), ChatHeaderView::kTitleMaxWidth);

    // Typing alone saves nothing; switching away discards it.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("Typed"));
    EXPECT_EQ(current(a.id).title, QStringLiteral("Alpha"));
    app->setSelectedConversationID(b.id);
    EXPECT_EQ(field->text(), QStringLiteral("Beta"));
    EXPECT_EQ(header->chip()->conversationID(), b.id) << "the chip picks for the conversation shown";
    EXPECT_TRUE(header->chip()->isVisible());
    app->setSelectedConversationID(a.id);
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(header->chip()->conversationID(), a.id);

    // Return renames, in the list and in the file, without moving the date.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("Renamed"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("Renamed"));
    EXPECT_EQ(current(a.id).updatedAt, a.updatedAt);
    ASSERT_TRUE(stored(a.id));
    EXPECT_EQ(stored(a.id)->title, QStringLiteral("Renamed"));

    // White space is a title; an empty commit keeps the old one and the field stays empty.
    field->selectAll();
    ViewTestKit::type(field, QStringLiteral("  "));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("  "));
    field->clear();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(current(a.id).title, QStringLiteral("  "));
    EXPECT_EQ(field->text(), QString());

    // A title set elsewhere (an automatic one) replaces what is being typed.
    ViewTestKit::type(field, QStringLiteral("half typ"));
    app->modify(
        a.id, [](Conversation& c) { c.title = QStringLiteral("Automatic"); }, false);
    EXPECT_EQ(field->text(), QStringLiteral("Automatic"));
}

TEST_F(ChatHeaderTest, ALongTitleEndsInAnEllipsisWithTheWholeTitleAsTooltip) {
    start("{}", false);
    const QString longTitle = QStringLiteral("A very long conversation title about ") +
                              QString(12, QChar('x')) +
                              QStringLiteral(" that cannot fit the header's title field in any window");
    const Conversation a = make(longTitle);
    const Conversation b = make(QStringLiteral("Short"));
    app->setSelectedConversationID(a.id);
    QLineEdit* field = header->titleField();
    field->clearFocus();
    ASSERT_EQ(field->text(), longTitle);
    EXPECT_EQ(field->toolTip(), longTitle);
    app->setSelectedConversationID(b.id);
    EXPECT_EQ(field->toolTip(), QString()) << "no tooltip for a title that fits";
}

TEST_F(ChatHeaderTest, LiveSpeedFollowsTheControllerAndTheToggle) {
    start(R"({"turns": [{"steps": [{"chunk": "a"}, {"delay": 0.35}, {"chunk": "b"}, {"delay": 0.35},
        {"chunk": "c"}, {"wait": "end"}]}]})");
    const Conversation a = make(QStringLiteral("Streaming"));
    const Conversation b = make(QStringLiteral("Other"));
    app->setSelectedConversationID(a.id);
    ChatController* chat = app->chat();
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_EQ(header->speedToggle()->foregroundColor(), OrvikTheme::accent().resolve(header));

    chat->send(QStringLiteral("Go"), a);
    ASSERT_TRUE(spinUntil([&] { return chat->isGenerating(); }));
    EXPECT_FALSE(header->speedFigureShown()); // no rate yet
    ASSERT_TRUE(spinUntil([&] { return chat->liveTokensPerSecond() > 0; }));
    EXPECT_TRUE(header->speedFigureShown());
    EXPECT_EQ(header->speedFigure()->text(), speedText(chat->liveTokensPerSecond()));

    // Whatever conversation the header shows.
    app->setSelectedConversationID(b.id);
    EXPECT_TRUE(header->speedFigureShown());

    ViewTestKit::click(header->speedToggle());
    EXPECT_FALSE(header->showPerf());
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_EQ(header->speedToggle()->foregroundColor(), OrvikTheme::textSecondary.resolve(header));
    ViewTestKit::click(header->speedToggle());
    EXPECT_TRUE(header->speedFigureShown());

    orvik::scripted::openGate("end");
    ASSERT_TRUE(spinUntil([&] { return !chat->isGenerating(); }));
    EXPECT_FALSE(header->speedFigureShown());
    EXPECT_TRUE(header->showPerf()); // the toggle stayed through the switch
}

TEST_F(ChatHeaderTest, AReplyStoredWhileTheSettingsAreOpenIsKeptByTheNextEdits) {
    start(R"({"turns": [{"steps": [{"wait": "reply"}, {"chunk": "The answer"}]}]})");
    Conversation c = make(QStringLiteral("Settings"));
    app->modify(
        c.id,
        [](Conversation& x) {
            x.systemPrompt = QStringLiteral("Old prompt");
            x.params.temperature = 3; // beyond the slider: opening must not write 2
        },
        false);
    app->setSelectedConversationID(c.id);

    ConversationInfoPopover* popover = openInfo();
    ASSERT_TRUE(popover);
    EXPECT_EQ(popover->width(), ConversationInfoPopover::kWidth);
    EXPECT_EQ(popover->systemPromptEditor()->toPlainText(), QStringLiteral("Old prompt"));
    EXPECT_EQ(current(c.id).params.temperature, 3.0f);

    app->chat()->send(QStringLiteral("Question"), current(c.id));
    orvik::scripted::openGate("reply");
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    ASSERT_EQ(current(c.id).messages.size(), 2);
    const QDateTime replied = current(c.id).updatedAt;
    ASSERT_TRUE(popover->isVisible());

    // Each keystroke writes the current conversation, reply included.
    QPlainTextEdit* prompt = popover->systemPromptEditor();
    prompt->selectAll();
    ViewTestKit::type(prompt, QStringLiteral("Be brief"));
    EXPECT_EQ(current(c.id).systemPrompt, QStringLiteral("Be brief"));
    EXPECT_EQ(current(c.id).messages.size(), 2);
    ASSERT_TRUE(stored(c.id));
    EXPECT_EQ(stored(c.id)->systemPrompt, QStringLiteral("Be brief"));
    EXPECT_EQ(stored(c.id)->messages.size(), 2);
    EXPECT_EQ(stored(c.id)->messages.last().content, QStringLiteral("The answer"));

    // The parameters the same way.
    popover->paramsEditor()->seedField()->setFocus();
    ViewTestKit::type(popover->paramsEditor()->seedField(), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(current(c.id).params.seed, std::numeric_limits<quint64>::max());
    EXPECT_EQ(current(c.id).params.temperature, 3.0f);
    EXPECT_EQ(current(c.id).messages.size(), 2);
    popover->paramsEditor()->penaltySlider()->setValue(DoubleSlider::kSteps);
    EXPECT_EQ(stored(c.id)->params.repetitionPenalty, std::optional<float>(1.5f));
    EXPECT_EQ(stored(c.id)->messages.size(), 2);

    // Cleared, the prompt is absent rather than empty.
    prompt->selectAll();
    QTest::keyClick(prompt, Qt::Key_Delete);
    EXPECT_EQ(current(c.id).systemPrompt, std::nullopt);
    EXPECT_EQ(stored(c.id)->systemPrompt, std::nullopt);
    EXPECT_EQ(current(c.id).updatedAt, replied); // settings are no activity
}

TEST_F(ChatHeaderTest, GaugeShowsTheFiguresOfTheLastFetchOnceTheEngineHasASession) {
    start(R"({"turns": [{"steps": [{"chunk": "Fine"}]}]})");
    const Conversation c = make(QStringLiteral("Gauge"));
    app->setSelectedConversationID(c.id);

    // No chat session yet: no figures, no gauge.
    ConversationInfoPopover* popover = openInfo();
    QCoreApplication::processEvents();
    EXPECT_EQ(header->contextUsage(), std::nullopt);
    EXPECT_EQ(popover->gauge(), nullptr);
    closeInfo();

    app->chat()->send(QStringLiteral("Hello there"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    const auto usage = app->engine()->contextUsage();
    ASSERT_TRUE(usage);

    // The popover opens with the previous figures (none) and takes the new ones a turn later.
    popover = openInfo();
    ASSERT_TRUE(spinUntil([&] { return popover->gauge() != nullptr; }));
    const ContextUsage expected{usage->first, usage->second};
    EXPECT_EQ(header->contextUsage(), expected);
    EXPECT_EQ(popover->gauge()->figuresText(), gaugeText(expected));
    EXPECT_EQ(popover->gauge()->tint(), OrvikTheme::accent().resolve(popover));
    closeInfo();

    // After another reply the next opening still starts with the figures fetched before, then
    // takes the new ones; they are not fetched again while it stays open.
    app->chat()->send(QStringLiteral("Tell me more about it"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    const auto later = app->engine()->contextUsage();
    ASSERT_TRUE(later);
    ASSERT_NE(later->first, usage->first);
    header->infoButton()->click();
    popover = header->infoPopover();
    ASSERT_TRUE(popover);
    ASSERT_NE(popover->gauge(), nullptr);
    EXPECT_EQ(popover->gauge()->usage(), expected);
    const ContextUsage newer{later->first, later->second};
    ASSERT_TRUE(spinUntil([&] { return popover->gauge()->usage() == newer; }));
}

TEST_F(ChatHeaderTest, ExportMenuAndTheExportCommandWriteTheShownConversation) {
    start("{}", false);
    const Conversation other = make(QStringLiteral("Other"), {TestSupport::user(QStringLiteral("not this"))});
    const Conversation c =
        make(QStringLiteral("Trip/plan"), {TestSupport::user(QStringLiteral("pack light"))});
    app->setSelectedConversationID(c.id);
    EXPECT_TRUE(header->exportButton()->toolTip().startsWith(QStringLiteral("Export conversation (")));
    EXPECT_FALSE(header->exportButton()->toolTip().contains(u'\u2318'));

    const QList<QAction*> entries = header->exportMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Export as Markdown\u2026"));
    EXPECT_EQ(entries[1]->text(), QStringLiteral("Export as PDF\u2026"));
    entries[0]->trigger();
    entries[1]->trigger();
    ASSERT_EQ(suggested.size(), 2);
    EXPECT_TRUE(suggested[0].endsWith(QStringLiteral(".md")));
    EXPECT_TRUE(suggested[1].endsWith(QStringLiteral(".pdf")));
    QFile markdown(exports.filePath(suggested[0]));
    ASSERT_TRUE(markdown.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(markdown.readAll()), ExportService::markdown(current(c.id)));
    QFile pdf(exports.filePath(suggested[1]));
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(pdf.read(5).startsWith("%PDF"));

    // The menu command always exports Markdown, and only from a header on screen.
    AppCommands commands(app.get());
    commands.exportConversation()->trigger();
    ASSERT_EQ(suggested.size(), 3);
    EXPECT_TRUE(suggested[2].endsWith(QStringLiteral(".md")));
    app->setSelectedConversationID(std::nullopt);
    ASSERT_FALSE(header->isVisible());
    commands.exportConversation()->trigger();
    EXPECT_EQ(suggested.size(), 3);
    Q_UNUSED(other);
}

TEST_F(ChatHeaderTest, APressOnTheInfoButtonWhileOpenClosesThePopoverAndFetches) {
    start(R"({"turns": [{"steps": [{"chunk": "Fine"}]}]})");
    const Conversation c = make(QStringLiteral("Toggle"));
    app->setSelectedConversationID(c.id);
    openInfo();
    app->chat()->send(QStringLiteral("Hello"), current(c.id));
    ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    ASSERT_EQ(header->contextUsage(), std::nullopt);

    // Through the window system, as a real press arrives: the popup takes it and closes, and the
    // button under it must not open the popover again.
    QWindow* handle = window->windowHandle();
    const QPoint at = header->infoButton()->mapTo(window.get(), header->infoButton()->rect().center());
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(spinUntil([&] { return header->contextUsage().has_value(); }));
    QTest::qWait(50);
    EXPECT_FALSE(header->showInfo());
    EXPECT_EQ(header->infoPopover(), nullptr);

    // The next press opens it with those figures.
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(spinUntil([&] { return header->showInfo() && header->infoPopover(); }));
    ASSERT_NE(header->infoPopover()->gauge(), nullptr);
}
