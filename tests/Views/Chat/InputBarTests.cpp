// The input bar over the real chat controller and a scripted model: keys with the field focused,
// the send and stop button, the placeholder and enabled wiring, attachments through the open
// dialog and drops, quotes, templates and a switch of conversation in the chat view.
#include "DesignSystem/OrvikTheme.h"
#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ChatView.h"
#include "Views/Chat/InputBar.h"
#include "Views/Chat/PromptTemplatePicker.h"
#include "Views/Shared/AnchoredPopup.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PressableButton.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>
#include <orvik/scripted_model.h>

using TestSupport::runTask;
using TestSupport::spinUntil;

namespace {

const QString kRepo = QStringLiteral("owner/scripted-4bit");

class InputBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::openGate("reply");
        orvik::scripted::openGate("load");
        window.reset();
        if (app) {
            if (app->chat()->isGenerating())
                app->chat()->stop();
            spinUntil([&] { return !app->chat()->isGenerating() && !app->engineState().isLoading(); });
        }
        load.reset();
        app.reset();
        orvik::scripted::closeAllGates();
        QDir(AppDirectory::path()).removeRecursively();
    }

    // The application with the scripted model installed (and loaded, unless told otherwise).
    void start(const std::string& script = "{}", bool install = true, bool loadIt = true) {
        if (install)
            TestSupport::makeScriptedModelFolder(AppDirectory::path() + QStringLiteral("/Models"), kRepo,
                                                 script);
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        env.memoryTickInterval = std::chrono::hours(1);
        app = std::make_unique<AppModel>(env);
        if (install && loadIt) {
            runTask(app->loadModel(kRepo));
            ASSERT_TRUE(app->engineState().isReady());
        }
        conversation = app->newConversation().id;
    }

    // The bar alone in an active window.
    InputBar* show() {
        window = std::make_unique<QWidget>();
        window->resize(700, 200);
        auto* layout = new QVBoxLayout(window.get());
        layout->addStretch();
        bar = new InputBar(app.get(), conversation, window.get());
        layout->addWidget(bar);
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return bar;
    }
    AutoGrowTextEdit* field() const { return bar->field(); }
    PressableButton* button(const char* name) const {
        return ViewTestKit::find<PressableButton>(bar, QString::fromLatin1(name));
    }
    void focusAndType(const QString& text) {
        field()->setFocus(Qt::OtherFocusReason);
        field()->setPlainText(text);
        field()->moveCursor(QTextCursor::End);
    }
    QStringList userMessages(const QUuid& id) const {
        QStringList out;
        for (const Message& m : app->find(id)->messages)
            if (m.role == Message::Role::user)
                out.append(m.content);
        return out;
    }
    // Runs `act` on the open dialog as soon as it is shown (the dialog runs its own event loop).
    static void whenDialogIsUp(std::function<void(QFileDialog*)> act) {
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, act] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            poll->stop();
            poll->deleteLater();
            act(dialog);
        });
        poll->start(20);
    }
    void awaitIdle() {
        ASSERT_TRUE(spinUntil([&] { return !app->chat()->isGenerating(); }));
    }

    std::unique_ptr<AppModel> app;
    std::optional<QCoro::Task<>> load;
    QUuid conversation;
    std::unique_ptr<QWidget> window;
    InputBar* bar = nullptr;
};

TEST_F(InputBarTest, ReturnSendsTheTrimmedTextAndEmptiesTheField) {
    start();
    show();
    focusAndType(QStringLiteral("  hello \n"));
    ASSERT_TRUE(field()->hasFocus());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), QString());
    EXPECT_EQ(userMessages(conversation), QStringList{QStringLiteral("hello")});
    awaitIdle();
    // Ctrl+Return (the send button's shortcut) sends from the focused field too, once.
    focusAndType(QStringLiteral("second"));
    QTest::keyClick(field(), Qt::Key_Return, Qt::ControlModifier);
    awaitIdle();
    EXPECT_EQ(userMessages(conversation), (QStringList{QStringLiteral("hello"), QStringLiteral("second")}));
    EXPECT_EQ(field()->toPlainText(), QString());
}

TEST_F(InputBarTest, ShiftReturnBreaksTheLineAndBlankTextOrCompositionSendsNothing) {
    start();
    show();
    focusAndType(QStringLiteral("one"));
    QTest::keyClick(field(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field(), QStringLiteral("two"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("one\ntwo"));
    EXPECT_TRUE(userMessages(conversation).isEmpty());

    focusAndType(QStringLiteral(" \n  \n"));
    PressableButton* send = button("sendOrStopButton");
    EXPECT_FALSE(send->isEnabled());
    // Inside the circle, clear of the arrow: grey with nothing to send, the accent with something.
    const QPoint circle(5, send->height() / 2);
    EXPECT_EQ(ViewTestKit::pixel(send, circle), OrvikTheme::textTertiary.resolve(send));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral(" \n  \n"));
    EXPECT_TRUE(userMessages(conversation).isEmpty());
    focusAndType(QStringLiteral("x"));
    EXPECT_TRUE(send->isEnabled());
    EXPECT_EQ(ViewTestKit::pixel(send, circle), OrvikTheme::accent().resolve(send));

    // While an input method composes, Return is the input method's: nothing is sent.
    focusAndType(QStringLiteral("ni"));
    QInputMethodEvent compose(QStringLiteral("hao"), {});
    QApplication::sendEvent(field(), &compose);
    ASSERT_TRUE(field()->isComposing());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_TRUE(userMessages(conversation).isEmpty());
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("\u597d"));
    QApplication::sendEvent(field(), &commit);
    EXPECT_FALSE(field()->isComposing());
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("ni\u597d"));
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(userMessages(conversation), QStringList{QStringLiteral("ni\u597d")});
}

TEST_F(InputBarTest, WhileAReplyStreamsTheStopButtonShowsAndReturnKeepsTheText) {
    start(R"({"turns": [{"steps": [{"chunk": "Part"}, {"wait": "reply"}]}]})");
    show();
    PressableButton* sendOrStop = button("sendOrStopButton");
    EXPECT_EQ(sendOrStop->symbol(), QStringLiteral("arrow.up"));
    EXPECT_EQ(sendOrStop->toolTip(), QStringLiteral("Send (Ctrl+Return)"));
    focusAndType(QStringLiteral("first"));
    ViewTestKit::click(sendOrStop);
    ASSERT_TRUE(spinUntil([&] { return app->chat()->isGenerating(); }));
    EXPECT_EQ(sendOrStop->symbol(), QStringLiteral("stop.fill"));
    EXPECT_EQ(sendOrStop->toolTip(), QStringLiteral("Stop generating"));
    EXPECT_TRUE(sendOrStop->isEnabled());

    focusAndType(QStringLiteral("later"));
    QTest::keyClick(field(), Qt::Key_Return);
    QTest::keyClick(field(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("later"));
    EXPECT_EQ(userMessages(conversation), QStringList{QStringLiteral("first")});

    ViewTestKit::click(sendOrStop);
    awaitIdle();
    EXPECT_EQ(sendOrStop->symbol(), QStringLiteral("arrow.up"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("later"));
    EXPECT_TRUE(sendOrStop->isEnabled());
}

TEST_F(InputBarTest, PlaceholderAndFieldFollowTheStoreAndTheEngine) {
    start(R"({"load": {"wait": "load"}})", true, false);
    show();
    EXPECT_EQ(field()->placeholderText(), QStringLiteral("Load a model to start chatting"));
    EXPECT_FALSE(field()->isEnabled());
    load.emplace(app->loadModel(kRepo));
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isLoading(); }));
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_EQ(field()->placeholderText(), QStringLiteral("Load a model to start chatting"));
    orvik::scripted::openGate("load");
    ASSERT_TRUE(spinUntil([&] { return app->engineState().isReady(); }));
    EXPECT_TRUE(field()->isEnabled());
    EXPECT_EQ(field()->placeholderText(), QStringLiteral("Message scripted-4bit\u2026"));
}

TEST_F(InputBarTest, WithNoModelInstalledTheFieldStaysEditableAndNothingSends) {
    start("{}", false);
    show();
    EXPECT_EQ(field()->placeholderText(), QStringLiteral("Download a model to start chatting"));
    EXPECT_TRUE(field()->isEnabled());
    ViewTestKit::type(field(), QStringLiteral("hello"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("hello"));
    EXPECT_FALSE(button("sendOrStopButton")->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("hello"));
}

TEST_F(InputBarTest, FieldGrowsToTenLinesAndThenScrolls) {
    start();
    show();
    const int oneLine = field()->height();
    focusAndType(QStringLiteral("1\n2\n3"));
    EXPECT_EQ(field()->visibleLines(), 3);
    EXPECT_GT(field()->height(), oneLine);
    QStringList lines;
    for (int i = 0; i < 14; ++i)
        lines.append(QString::number(i));
    focusAndType(lines.join(u'\n'));
    EXPECT_EQ(field()->visibleLines(), 10);
    const int tenLines = field()->height();
    focusAndType(lines.join(u'\n') + QStringLiteral("\nmore"));
    EXPECT_EQ(field()->height(), tenLines);
    EXPECT_GT(field()->verticalScrollBar()->maximum(), 0);
}

TEST_F(InputBarTest, AttachButtonOpensTheDialogAndAppendsOrReports) {
    start();
    show();
    QTemporaryDir files;
    QFile good(files.filePath(QStringLiteral("notes.md")));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write("- a\n");
    good.close();
    QFile bad(files.filePath(QStringLiteral("photo.png")));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.close();
    focusAndType(QStringLiteral("Read this"));

    // Picks files in the dialog once it is up, as the user would.
    auto answer = [&](const QString& names) {
        whenDialogIsUp([names, &files](QFileDialog* dialog) {
            dialog->setDirectory(files.path());
            auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(edit, nullptr);
            edit->setText(names);
            QMetaObject::invokeMethod(dialog, "accept");
        });
    };
    answer(QStringLiteral("\"photo.png\" \"notes.md\""));
    ViewTestKit::click(button("attachButton"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Read this\n[notes.md]\n```\n- a\n\n```\n"));
    EXPECT_EQ(app->lastError(), QStringLiteral("photo.png is not a supported text file."));
    EXPECT_TRUE(userMessages(conversation).isEmpty());

    // Cancelling changes nothing.
    app->setLastError(std::nullopt);
    whenDialogIsUp([](QFileDialog* dialog) { QMetaObject::invokeMethod(dialog, "reject"); });
    ViewTestKit::click(button("attachButton"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Read this\n[notes.md]\n```\n- a\n\n```\n"));
    EXPECT_FALSE(app->lastError().has_value());
}

TEST_F(InputBarTest, AWindowClosedWhileTheAttachDialogIsOpenIsLeftAlone) {
    start();
    show();
    QPointer<InputBar> watched(bar);
    // The window goes while the dialog's own event loop runs (a quit, the last window closed).
    whenDialogIsUp([this](QFileDialog*) { window.reset(); });
    bar->attachFiles();
    EXPECT_TRUE(watched.isNull());
    EXPECT_FALSE(app->lastError().has_value());
}

TEST_F(InputBarTest, DroppedFilesAreAppendedAndDroppedTextIsRefused) {
    start();
    show();
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("data.csv"));
    QFile csv(path);
    ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
    csv.write("a,b\n1,2");
    csv.close();
    focusAndType(QStringLiteral("Sum it"));

    QMimeData text;
    text.setText(QStringLiteral("loose words"));
    QDragEnterEvent enter(bar->rect().center(), Qt::CopyAction, &text, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &enter);
    EXPECT_TRUE(bar->isDropTargeted());
    QDropEvent dropText(QPointF(bar->rect().center()), Qt::CopyAction, &text, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &dropText);
    EXPECT_FALSE(dropText.isAccepted());
    EXPECT_FALSE(bar->isDropTargeted());
    QApplication::processEvents();
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Sum it"));

    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(path), QUrl(QStringLiteral("https://example.com/x.txt"))});
    QDragEnterEvent enterFile(bar->rect().center(), Qt::CopyAction, &file, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &enterFile);
    EXPECT_TRUE(bar->isDropTargeted());
    QDragLeaveEvent leave;
    QApplication::sendEvent(bar, &leave);
    EXPECT_FALSE(bar->isDropTargeted());
    QDragEnterEvent back(bar->rect().center(), Qt::CopyAction, &file, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &back);
    QDropEvent dropFile(QPointF(bar->rect().center()), Qt::CopyAction, &file, Qt::LeftButton, {});
    QApplication::sendEvent(bar, &dropFile);
    EXPECT_TRUE(dropFile.isAccepted());
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return field()->toPlainText().contains(QLatin1String("1,2")); }));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Sum it\n[data.csv]\n```csv\na,b\n1,2\n```\n"));
}

TEST_F(InputBarTest, AQuoteGoesBeforeTheTextAndFocusesTheField) {
    start();
    show();
    field()->setPlainText(QStringLiteral("My answer"));
    window->setFocus();
    ASSERT_FALSE(field()->hasFocus());
    QWidget other;
    Q_EMIT AppNotifications::shared().orvikQuoteReply(&other, QStringLiteral("> elsewhere\n\n"));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("My answer")) << "meant for another window";
    Q_EMIT AppNotifications::shared().orvikQuoteReply(field()->window(),
                                                      AppNotifications::quoteText(QStringLiteral("a\nb")));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("> a\n> b\n\nMy answer"));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); }));
}

TEST_F(InputBarTest, TheTemplateButtonOpensAFreshPickerWhoseUseReplacesTheText) {
    start();
    app->promptLibrary()->setUserTemplates(
        {PromptTemplate{QUuid::createUuid(), QStringLiteral("Ask"), QStringLiteral("Mine"),
                        QStringLiteral("Tell me about {{topic}}."), false}});
    show();
    field()->setPlainText(QStringLiteral("discarded"));
    ViewTestKit::click(button("templatesButton"));
    PromptTemplatePicker* picker = bar->templatePicker();
    ASSERT_NE(picker, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(picker->window()));
    for (QTreeWidgetItem* item :
         picker->findChild<QTreeWidget*>(QStringLiteral("templateList"))
             ->findItems(QStringLiteral("Ask"), Qt::MatchRecursive | Qt::MatchExactly))
        item->setSelected(true);
    ASSERT_TRUE(picker->selected().has_value());
    ViewTestKit::type(picker->fields().value(0), QStringLiteral("owls"));
    ViewTestKit::click(picker->findChild<QWidget*>(QStringLiteral("useTemplate")));
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("Tell me about owls."));
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return bar->templatePicker() == nullptr; }));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); }));

    // The next opening starts over: no selection, no filter.
    ViewTestKit::click(button("templatesButton"));
    ASSERT_NE(bar->templatePicker(), nullptr);
    EXPECT_FALSE(bar->templatePicker()->selected().has_value());
    EXPECT_TRUE(bar->templatePicker()->values().isEmpty());
    bar->toggleTemplates();
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return bar->templatePicker() == nullptr; }));
}

TEST_F(InputBarTest, TheParametersPopoverEditsTheSelectedConversationAsStoredNow) {
    start();
    const QUuid selected = app->newConversation().id;
    app->setSelectedConversationID(selected);
    app->modify(
        selected, [](Conversation& c) { c.params.maxTokens = 64; }, false);
    show();
    PressableButton* params = button("paramsButton");
    EXPECT_EQ(params->toolTip(), QStringLiteral("Generation parameters"));
    ViewTestKit::click(params);
    ParamsEditor* editor = bar->paramsEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->params().maxTokens, 64);
    // A message stored meanwhile survives the edit; the dates stay as they were.
    const QDateTime updatedAt = app->find(selected)->updatedAt;
    app->modify(
        selected, [](Conversation& c) { c.messages.append(Message{}); }, false);
    editor->maxTokensField()->selectAll();
    ViewTestKit::type(editor->maxTokensField(), QStringLiteral("128"));
    EXPECT_EQ(app->find(selected)->params.maxTokens, 128);
    EXPECT_EQ(app->find(selected)->messages.size(), 1);
    EXPECT_EQ(app->find(selected)->updatedAt, updatedAt);
    EXPECT_FALSE(app->find(conversation)->params.maxTokens.has_value());
    bar->toggleParams();
    EXPECT_EQ(bar->paramsEditor(), nullptr);
}

TEST_F(InputBarTest, TheChatViewKeepsTheTextAcrossConversationsAndSendsToTheShownOne) {
    start();
    const QUuid first = conversation;
    const QUuid second = app->newConversation().id;
    app->setSelectedConversationID(first);
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
    auto* layout = new QVBoxLayout(window.get());
    auto* chat = new ChatView(app.get(), window.get());
    layout->addWidget(chat);
    ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    bar = chat->inputBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parentWidget()->objectName(), QStringLiteral("inputBarSlot"));
    EXPECT_EQ(bar->conversationID(), first);
    field()->setPlainText(QStringLiteral("for the second"));
    window->setFocus();
    app->setSelectedConversationID(second);
    EXPECT_EQ(chat->inputBar(), bar);
    EXPECT_EQ(bar->conversationID(), second);
    EXPECT_EQ(field()->toPlainText(), QStringLiteral("for the second"));
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return field()->hasFocus(); }));
    QTest::keyClick(field(), Qt::Key_Return);
    awaitIdle();
    EXPECT_EQ(userMessages(second), QStringList{QStringLiteral("for the second")});
    EXPECT_TRUE(userMessages(first).isEmpty());
}

} // namespace
