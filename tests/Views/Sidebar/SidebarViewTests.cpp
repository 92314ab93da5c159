#include "App/Shell/AppCommands.h"
#include "Services/PersistenceService.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/ConfirmDialog.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Sidebar/SidebarModel.h"
#include "Views/Sidebar/SidebarRowDelegate.h"
#include "Views/Sidebar/SidebarView.h"
#include "Views/ViewsFixture.h"
#include "support/AppFolderFiles.h"
#include "support/ViewTestKit.h"

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

using ViewsFixture::conversation;
using ViewsFixture::fixedNow;

namespace {

class SidebarTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = ViewsFixture::makeApp();
        commands = std::make_unique<AppCommands>(app.get());
    }

    // Puts conversations in the model as a loaded list, each saved as the model would have it.
    void seed(const QList<Conversation>& list) {
        for (const auto& c : list)
            PersistenceService::save(c);
        app->setConversations(list);
        app->setSelectedConversationID(list.isEmpty() ? std::nullopt : std::optional<QUuid>(list.first().id));
    }

    SidebarView& sidebar() {
        if (!view) {
            view = std::make_unique<SidebarView>(
                app.get(),
                SidebarView::Commands{commands->newChat(), commands->library(), commands->settings()});
            view->model()->setClock(fixedNow);
            view->resize(280, 700);
            view->show();
        }
        return *view;
    }

    QStringList rows() {
        QStringList out;
        SidebarModel* m = sidebar().model();
        for (int r = 0; r < m->rowCount(); ++r) {
            const QString text = m->index(r).data().toString();
            out << (m->kind(r) == SidebarModel::Kind::header ? QStringLiteral("# ") + text : text);
        }
        return out;
    }

    std::optional<QUuid> highlighted() {
        const QModelIndexList picked = sidebar().list()->selectionModel()->selectedIndexes();
        return picked.isEmpty() ? std::nullopt : sidebar().model()->conversationID(picked.first().row());
    }

    void clickRow(const QUuid& id) {
        const int row = sidebar().model()->rowOf(id);
        ASSERT_GE(row, 0);
        QListView* list = sidebar().list();
        const QRect rect = list->visualRect(sidebar().model()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    void menuItem(const QUuid& id, const QString& text) {
        std::unique_ptr<QMenu> menu(sidebar().makeContextMenu(id, nullptr));
        for (QAction* a : menu->actions()) {
            if (a->text() == text) {
                a->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no menu item " << text.toStdString();
    }

    // "Delete" from the row's menu, answered in its question: confirmed, or cancelled by Return
    // (the default button).
    void deleteRow(const QUuid& id, bool confirm = true) {
        menuItem(id, QStringLiteral("Delete"));
        QMessageBox* box = sidebar().deleteDialog();
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        if (confirm) {
            ViewTestKit::click(ConfirmDialog::confirmButton(box));
        } else {
            QTest::keyClick(box, Qt::Key_Return);
        }
        ASSERT_TRUE(ViewTestKit::waitFor([&] { return sidebar().deleteDialog() == nullptr; }));
    }

    QString fileOf(const QUuid& id) {
        return QStringLiteral("Conversations/") + id.toString(QUuid::WithoutBraces).toUpper() +
               QStringLiteral(".json");
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<AppCommands> commands;
    std::unique_ptr<SidebarView> view;
};

} // namespace

TEST_F(SidebarTest, SectionsInOrderWithListOrderInside) {
    const QDateTime now = fixedNow();
    seed({conversation(QStringLiteral("today 1"), now.addSecs(-60)),
          conversation(QStringLiteral("older"), now.addDays(-8)),
          conversation(QStringLiteral("pinned old"), now.addDays(-30), true),
          conversation(QStringLiteral("yesterday"), now.addDays(-1)),
          conversation(QStringLiteral("today 2"), now.addSecs(-7200)),
          conversation(QStringLiteral("six days"), now.addDays(-6))});
    EXPECT_EQ(rows(),
              (QStringList{"New Chat", "Library", "# Pinned", "pinned old", "# Today", "today 1", "today 2",
                           "# Yesterday", "yesterday", "# Previous 7 Days", "six days", "# Older", "older"}));
}

TEST_F(SidebarTest, SearchFollowsEveryKeystrokeAndUsesTheTextAsTyped) {
    const QDateTime now = fixedNow();
    seed({conversation(QStringLiteral("Oslo trip"), now),
          conversation(QStringLiteral("Recipes"), now, false, {QStringLiteral("A fjord-side cafe")}),
          conversation(QStringLiteral("Nospace"), now)});
    QTest::keyClicks(sidebar().searchField(), QStringLiteral("FJO"));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Today", "Recipes"}));

    sidebar().searchField()->setText(QStringLiteral("zzz"));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library"})) << "nothing matches: only the two fixed rows";

    sidebar().searchField()->setText(QStringLiteral(" "));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Today", "Oslo trip", "Recipes"}));

    sidebar().searchField()->clear();
    EXPECT_EQ(rows().size(), 6);
}

TEST_F(SidebarTest, RowsArePaintedNotWidgets) {
    QList<Conversation> many;
    for (int i = 0; i < 300; ++i)
        many.append(conversation(QStringLiteral("c%1").arg(i), fixedNow().addSecs(-i * 600)));
    seed(many);
    sidebar();
    QTest::qWait(0);
    EXPECT_EQ(sidebar().model()->rowCount(), 300 + 2 + sidebar().model()->sectionTitles().size());
    EXPECT_LT(sidebar().list()->viewport()->findChildren<QWidget*>().size(), 5);
}

TEST_F(SidebarTest, SelectionTable) {
    const QDateTime now = fixedNow();
    const Conversation a = conversation(QStringLiteral("A"), now);
    const Conversation b = conversation(QStringLiteral("B"), now.addSecs(-60));
    seed({a, b});

    // Chat shown: a click selects, the detail stays on the chat.
    EXPECT_EQ(highlighted(), a.id);
    clickRow(b.id);
    EXPECT_EQ(app->selectedConversationID(), b.id);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);

    // Library shown: nothing is highlighted; clicking the selected conversation brings the chat back.
    app->setRoute(AppModel::DetailRoute::library);
    EXPECT_EQ(highlighted(), std::nullopt);
    clickRow(b.id);
    EXPECT_EQ(app->selectedConversationID(), b.id);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    EXPECT_EQ(highlighted(), b.id);

    // An empty selection from the list changes nothing and the highlight comes back.
    sidebar().list()->selectionModel()->clearSelection();
    EXPECT_EQ(app->selectedConversationID(), b.id);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    EXPECT_EQ(highlighted(), b.id);

    // A click on a section header changes nothing either.
    const int header = sidebar().model()->rowOf(a.id) - 1;
    const QRect rect = sidebar().list()->visualRect(sidebar().model()->index(header));
    QTest::mouseClick(sidebar().list()->viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_EQ(app->selectedConversationID(), b.id);
    EXPECT_EQ(highlighted(), b.id);
}

TEST_F(SidebarTest, NewChatAndLibraryRowsTriggerTheCommands) {
    seed({conversation(QStringLiteral("A"), fixedNow())});
    QSignalSpy newChats(commands->newChat(), &QAction::triggered);
    const QRect newChatRow = sidebar().list()->visualRect(sidebar().model()->index(0));
    QTest::mouseClick(sidebar().list()->viewport(), Qt::LeftButton, {}, newChatRow.center());
    EXPECT_EQ(newChats.size(), 1);
    EXPECT_EQ(app->conversations().size(), 2);
    EXPECT_EQ(app->conversations().first().title, QStringLiteral("New Chat"));
    EXPECT_EQ(highlighted(), app->conversations().first().id);

    const QRect libraryRow = sidebar().list()->visualRect(sidebar().model()->index(1));
    QTest::mouseClick(sidebar().list()->viewport(), Qt::LeftButton, {}, libraryRow.center());
    EXPECT_EQ(app->route(), AppModel::DetailRoute::library);
    EXPECT_EQ(highlighted(), std::nullopt);
}

TEST_F(SidebarTest, NewChatHiddenBySearchIsCreatedAndSelected) {
    seed({conversation(QStringLiteral("Oslo"), fixedNow())});
    sidebar().searchField()->setText(QStringLiteral("Oslo"));
    commands->newChat()->trigger();
    EXPECT_EQ(app->conversations().size(), 2);
    EXPECT_EQ(app->selectedConversationID(), app->conversations().first().id);
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Today", "Oslo"}));
    sidebar().searchField()->clear();
    EXPECT_EQ(highlighted(), app->conversations().first().id);
}

TEST_F(SidebarTest, RenameTable) {
    struct Case {
        const char* name;
        const char* typed; // nullptr: commit the field as it opened
        const char* expected;
    };
    const Case cases[] = {
        {"cleared field keeps the title", "", "Old title"},
        {"spaces stored as typed", "   ", "   "},
        {"unchanged title", nullptr, "Old title"},
        {"new title untrimmed", " Trip ", " Trip "},
    };
    for (const auto& c : cases) {
        const QDateTime stamp = fixedNow().addDays(-1);
        const Conversation old = conversation(QStringLiteral("Old title"), stamp);
        seed({old});
        sidebar().beginRename(old.id);
        QLineEdit* field = sidebar().renameField();
        ASSERT_NE(field, nullptr) << c.name;
        EXPECT_EQ(field->text(), QStringLiteral("Old title"));
        EXPECT_EQ(field->placeholderText(), QStringLiteral("Title"));
        if (c.typed) {
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
            QTest::keyClicks(field, QString::fromUtf8(c.typed));
        }
        QFile::remove(AppFolderFiles::path(fileOf(old.id)));
        QTest::keyClick(field, Qt::Key_Return);

        const auto stored = app->conversation(old.id);
        ASSERT_TRUE(stored) << c.name;
        EXPECT_EQ(stored->title, QString::fromUtf8(c.expected)) << c.name;
        EXPECT_EQ(stored->updatedAt, stamp) << c.name;
        EXPECT_TRUE(QFile::exists(AppFolderFiles::path(fileOf(old.id)))) << c.name << ": the file is written";
        EXPECT_EQ(sidebar().renamingID(), std::nullopt) << c.name;
        EXPECT_EQ(sidebar().renameField(), nullptr) << c.name;
        EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Yesterday", QString::fromUtf8(c.expected)}))
            << c.name;
        view.reset();
    }
}

TEST_F(SidebarTest, RenameOnASecondRowDropsTheFirstAndSurvivesASearch) {
    const Conversation a = conversation(QStringLiteral("Alpha"), fixedNow());
    const Conversation b = conversation(QStringLiteral("Beta"), fixedNow());
    seed({a, b});
    sidebar().beginRename(a.id);
    sidebar().renameField()->end(false);
    QTest::keyClicks(sidebar().renameField(), QStringLiteral(" typed"));
    sidebar().beginRename(b.id);
    EXPECT_EQ(sidebar().renamingID(), b.id);
    ASSERT_NE(sidebar().renameField(), nullptr);
    EXPECT_EQ(sidebar().renameField()->text(), QStringLiteral("Beta"));
    EXPECT_EQ(app->conversation(a.id)->title, QStringLiteral("Alpha")) << "the first field is not saved";
    int shownFields = 0;
    for (QLineEdit* f : sidebar().list()->viewport()->findChildren<QLineEdit*>())
        shownFields += f->isVisible() ? 1 : 0;
    EXPECT_EQ(shownFields, 1);

    sidebar().renameField()->end(false); // where a click at its end puts the cursor
    QTest::keyClicks(sidebar().renameField(), QStringLiteral("!"));
    sidebar().searchField()->setText(QStringLiteral("Alpha"));
    EXPECT_EQ(sidebar().renameField(), nullptr);
    sidebar().searchField()->clear();
    ASSERT_NE(sidebar().renameField(), nullptr) << "the row comes back in rename mode";
    EXPECT_EQ(sidebar().renameField()->text(), QStringLiteral("Beta!"));
}

TEST_F(SidebarTest, RenameWritesTheCurrentConversationNotTheListedCopy) {
    const Conversation c =
        conversation(QStringLiteral("Draft"), fixedNow(), false, {QStringLiteral("question")});
    seed({c});
    sidebar().beginRename(c.id);
    // A reply is stored after the list was built.
    app->modify(
        c.id,
        [](Conversation& x) {
            Message reply;
            reply.id = QUuid::createUuid();
            reply.role = Message::Role::assistant;
            reply.content = QStringLiteral("answer");
            reply.date = fixedNow();
            x.messages.append(reply);
        },
        true);
    QLineEdit* field = sidebar().renameField();
    ASSERT_NE(field, nullptr);
    field->clear();
    QTest::keyClicks(field, QStringLiteral("Named"));
    QTest::keyClick(field, Qt::Key_Return);
    const auto stored = app->conversation(c.id);
    EXPECT_EQ(stored->title, QStringLiteral("Named"));
    ASSERT_EQ(stored->messages.size(), 2);
    EXPECT_EQ(stored->messages[1].content, QStringLiteral("answer"));
    EXPECT_TRUE(AppFolderFiles::read(fileOf(c.id)).contains("answer"));
}

TEST_F(SidebarTest, PinMovesBetweenSectionsWithTheDateKept) {
    const Conversation a = conversation(QStringLiteral("A"), fixedNow().addDays(-1));
    seed({a, conversation(QStringLiteral("B"), fixedNow())});
    std::unique_ptr<QMenu> menu(sidebar().makeContextMenu(a.id, nullptr));
    QStringList texts;
    for (QAction* item : menu->actions())
        texts << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(texts, (QStringList{"Pin", "Rename", "-", "Export as Markdown\u2026", "Export as PDF\u2026",
                                  "-", "Delete"}));

    menuItem(a.id, QStringLiteral("Pin"));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Pinned", "A", "# Today", "B"}));
    EXPECT_EQ(app->conversation(a.id)->updatedAt, a.updatedAt);
    menuItem(a.id, QStringLiteral("Unpin"));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library", "# Today", "B", "# Yesterday", "A"}));
    EXPECT_EQ(app->conversation(a.id)->updatedAt, a.updatedAt);
}

TEST_F(SidebarTest, DeleteTheSelectedRowSelectsTheFirstOfTheModelsList) {
    const Conversation first = conversation(QStringLiteral("first in list"), fixedNow());
    const Conversation second = conversation(QStringLiteral("second"), fixedNow().addDays(-2));
    const Conversation pinned = conversation(QStringLiteral("pinned"), fixedNow().addDays(-3), true);
    seed({first, second, pinned});
    ASSERT_EQ(rows().mid(2, 2), (QStringList{"# Pinned", "pinned"}));
    deleteRow(first.id);
    // The top row is the pinned one, but the model's list has "second" first.
    EXPECT_EQ(app->selectedConversationID(), second.id);
    EXPECT_EQ(highlighted(), second.id);
    EXPECT_FALSE(QFile::exists(AppFolderFiles::path(fileOf(first.id))));

    deleteRow(pinned.id);
    EXPECT_EQ(app->selectedConversationID(), second.id) << "deleting another row keeps the selection";
    deleteRow(second.id);
    EXPECT_EQ(app->selectedConversationID(), std::nullopt);
    EXPECT_EQ(highlighted(), std::nullopt);
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library"}));
}

TEST_F(SidebarTest, DeleteAsksFirstAndCancelKeepsTheConversation) {
    const Conversation a = conversation(QStringLiteral("Trip <b>plans</b>"), fixedNow());
    seed({a, conversation(QStringLiteral("other"), fixedNow())});
    menuItem(a.id, QStringLiteral("Delete"));
    QMessageBox* box = sidebar().deleteDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Delete \"Trip <b>plans</b>\"?"));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    auto* confirm = qobject_cast<StyledButton*>(ConfirmDialog::confirmButton(box));
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Delete"));
    EXPECT_EQ(confirm->style(), StyledButton::Style::destructive);
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Cancel));
    EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
    EXPECT_TRUE(app->conversation(a.id).has_value()) << "nothing goes before the answer";
    box->close();
    ASSERT_TRUE(ViewTestKit::waitFor([&] { return sidebar().deleteDialog() == nullptr; }));

    // Return answers with the default, Cancel: the conversation and its file stay.
    deleteRow(a.id, false);
    EXPECT_TRUE(app->conversation(a.id).has_value());
    EXPECT_TRUE(QFile::exists(AppFolderFiles::path(fileOf(a.id))));
    deleteRow(a.id);
    EXPECT_FALSE(app->conversation(a.id).has_value());
    EXPECT_FALSE(QFile::exists(AppFolderFiles::path(fileOf(a.id))));
}

TEST_F(SidebarTest, ExportTakesTheRowsConversationNotTheSelectedOne) {
    const Conversation a =
        conversation(QStringLiteral("Selected one"), fixedNow(), false, {QStringLiteral("aaa")});
    const Conversation b =
        conversation(QStringLiteral("Row: B/C"), fixedNow(), false, {QStringLiteral("bbb")});
    seed({a, b});
    QTemporaryDir out;
    QStringList suggested;
    sidebar().setSaveLocation([&](const QString& name, const QString&) {
        suggested << name;
        return out.filePath(name);
    });
    menuItem(b.id, QStringLiteral("Export as Markdown\u2026"));
    ASSERT_EQ(suggested.size(), 1);
    EXPECT_TRUE(suggested[0].endsWith(QStringLiteral(".md")));
    QFile file(out.filePath(suggested[0]));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains("bbb"));
    EXPECT_FALSE(text.contains("aaa"));

    menuItem(b.id, QStringLiteral("Export as PDF\u2026"));
    ASSERT_EQ(suggested.size(), 2);
    EXPECT_TRUE(suggested[1].endsWith(QStringLiteral(".pdf")));
    EXPECT_GT(QFileInfo(out.filePath(suggested[1])).size(), 0);

    // A cancelled panel writes nothing.
    sidebar().setSaveLocation([](const QString&, const QString&) { return QString(); });
    menuItem(b.id, QStringLiteral("Export as Markdown\u2026"));
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files).size(), 2);
}

TEST_F(SidebarTest, FocusSearchNotificationFocusesTheField) {
    seed({conversation(QStringLiteral("Oslo"), fixedNow())});
    sidebar().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sidebar()));
    sidebar().list()->setFocus();
    QWidget other;
    Q_EMIT AppNotifications::shared().orvikFocusSearch(&other);
    EXPECT_FALSE(sidebar().searchField()->hasFocus()) << "meant for another window";
    Q_EMIT AppNotifications::shared().orvikFocusSearch(sidebar().window());
    EXPECT_TRUE(sidebar().searchField()->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("zz"));
    EXPECT_EQ(rows(), (QStringList{"New Chat", "Library"}));
}

// The sidebar works its sections out itself, with the folded text kept between keystrokes; they
// are the application model's groups all the same.
TEST_F(SidebarTest, SectionsAreTheApplicationModelsGroups) {
    const QDateTime now = fixedNow();
    seed({conversation(QStringLiteral("Caf\u00e9 plans"), now.addSecs(-60)),
          conversation(QStringLiteral("older"), now.addDays(-8), false,
                       {QStringLiteral("CAFE\u0301 au lait")}),
          conversation(QStringLiteral("pinned"), now.addDays(-30), true, {QStringLiteral("a plan")}),
          conversation(QStringLiteral("yesterday"), now.addDays(-1), false, {QStringLiteral("nothing")}),
          conversation(QStringLiteral("six days"), now.addDays(-6), false, {QStringLiteral("Plan B")})});
    for (const QString& query : {QString(), QStringLiteral("plan"), QStringLiteral("caf\u00e9"),
                                 QStringLiteral(" "), QStringLiteral("zzz")}) {
        sidebar().searchField()->setText(query);
        QStringList expected;
        for (const auto& group : app->sidebarGroups(query, now)) {
            expected << QStringLiteral("# ") + group.title;
            for (const auto& id : group.conversationIDs)
                expected << app->find(id)->title;
        }
        EXPECT_EQ(rows().mid(2), expected) << query.toStdString();
    }
}
