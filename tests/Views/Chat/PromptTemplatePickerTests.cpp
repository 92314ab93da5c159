// The template picker: sections and filter, the variable fields and what "Use Template" hands over.
#include "Services/AppDirectory.h"
#include "Services/PromptLibrary.h"
#include "Views/Chat/PromptTemplatePicker.h"
#include "Views/Chat/TemplatePickerRules.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/PlainLabel.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

// Every template gets a random id, so two with the same name and category still count as different
// ones.
PromptTemplate make(const QString& category, const QString& name, const QString& text, bool builtIn = false) {
    return PromptTemplate{QUuid::createUuid(), name, category, text, builtIn};
}

// Builds the library first and the picker on top of it. The application folder is emptied before
// the library is made, so that templates left by another test do not turn up, and the user
// templates are set before the picker is created.
class PromptTemplatePickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
        library = std::make_unique<PromptLibrary>();
        library->setUserTemplates({
            make(QStringLiteral("Mine"), QStringLiteral("Letter"),
                 QStringLiteral("Dear {{name}}, about {{ topic }}: {{topic}}. {{sign}}")),
            make(QStringLiteral("Mine"), QStringLiteral("Greeting"), QStringLiteral("Hello {{name}}!")),
            make(QStringLiteral("Mine"), QStringLiteral("Plain"), QStringLiteral("No placeholders {here}.")),
        });
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        picker = new PromptTemplatePicker(library.get(), window.get());
        layout->addWidget(picker);
        ASSERT_TRUE(ViewTestKit::showAndWait(window.get()));
    }
    void TearDown() override {
        // The picker was given a raw pointer to the library, so the window that owns it has to go
        // first.
        window.reset();
        library.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    QTreeWidget* list() const {
        return ViewTestKit::find<QTreeWidget>(picker, QStringLiteral("templateList"));
    }
    QLineEdit* filter() const {
        return ViewTestKit::find<QLineEdit>(picker, QStringLiteral("templateFilter"));
    }
    QAbstractButton* use() const {
        return ViewTestKit::find<QAbstractButton>(picker, QStringLiteral("useTemplate"));
    }
    // The search also finds category headings, which have no parent item, so only a child item
    // counts as a template. A row hidden by the filter gives a null pointer.
    QTreeWidgetItem* row(const QString& name) const {
        for (QTreeWidgetItem* item :
             list()->findItems(name, Qt::MatchRecursive | Qt::MatchExactly | Qt::MatchCaseSensitive))
            if (item->parent())
                return item;
        return nullptr;
    }
    // A real click on the template's row.
    void choose(const QString& name) {
        // A failed ASSERT here leaves only this helper, not the test that called it.
        QTreeWidgetItem* item = row(name);
        ASSERT_NE(item, nullptr) << name.toStdString();
        // The click goes to the row's place in the viewport, so a row scrolled out of sight would
        // be missed.
        list()->scrollToItem(item);
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, list()->visualItemRect(item).center());
        ASSERT_TRUE(picker->selected().has_value());
        ASSERT_EQ(picker->selected()->name, name);
    }
    // Each field carries the name of its variable as its placeholder text, so this gives the
    // variables in the order of the fields.
    QStringList fieldNames() const {
        QStringList out;
        for (AutoGrowTextEdit* f : picker->fields())
            out.append(f->placeholderText());
        return out;
    }

    std::unique_ptr<PromptLibrary> library;
    std::unique_ptr<QWidget> window;
    // Owned by the window through Qt's parent and child tree, so it is not deleted here.
    PromptTemplatePicker* picker = nullptr;
};

TEST_F(PromptTemplatePickerTest, ListsEveryCategoryAndFiltersByName) {
    ASSERT_EQ(list()->topLevelItemCount(), library->categories().size());
    EXPECT_EQ(list()->topLevelItem(list()->topLevelItemCount() - 1)->text(0), QStringLiteral("Mine"));
    // Headings cannot be selected, so picking one never stands for picking a template.
    EXPECT_FALSE(list()->topLevelItem(0)->flags() & Qt::ItemIsSelectable);
    // Capitals still find "Greeting", and categories left without a match disappear, heading
    // included.
    ViewTestKit::type(filter(), QStringLiteral("GREET"));
    ASSERT_EQ(list()->topLevelItemCount(), 1);
    EXPECT_EQ(list()->topLevelItem(0)->childCount(), 1);
    EXPECT_NE(row(QStringLiteral("Greeting")), nullptr);
    // setText() replaces the earlier filter, where typing would add to it. "Mine" is only the name
    // of a category, so nothing is left.
    filter()->setText(QStringLiteral("Mine"));
    EXPECT_EQ(list()->topLevelItemCount(), 0);
    // The detail pane says what to do while nothing is chosen.
    auto* detail = ViewTestKit::find<QStackedWidget>(picker, QStringLiteral("detail"));
    EXPECT_TRUE(detail->currentWidget()->findChild<PlainLabel*>(QStringLiteral("selectHint")));
}

TEST_F(PromptTemplatePickerTest, FieldsFollowThePlaceholdersAndUseHandsOverTheFilledText) {
    choose(QStringLiteral("Letter"));
    EXPECT_EQ(ViewTestKit::find<PlainLabel>(picker, QStringLiteral("templateName"))->text(),
              QStringLiteral("Letter"));
    EXPECT_EQ(ViewTestKit::find<PlainLabel>(picker, QStringLiteral("templateText"))->text(),
              QStringLiteral("Dear {{name}}, about {{ topic }}: {{topic}}. {{sign}}"));
    // One field for each variable, in order of first appearance: "{{ topic }}" and "{{topic}}"
    // differ only in spaces and share the second field.
    ASSERT_EQ(fieldNames(), (QStringList{"name", "topic", "sign"}));
    ViewTestKit::type(picker->fields()[0], QStringLiteral("Ann"));
    // The typed value looks like a placeholder itself and must be handed over exactly as typed, in
    // both places where topic stands.
    ViewTestKit::type(picker->fields()[1], QStringLiteral("tea {{sign}}"));
    // A field typed in and emptied again fills its placeholder with nothing; "sign" stays as written.
    QSignalSpy used(picker, &PromptTemplatePicker::used);
    ViewTestKit::click(use());
    ASSERT_EQ(used.size(), 1);
    EXPECT_EQ(used[0][0].toString(), QStringLiteral("Dear Ann, about tea {{sign}}: tea {{sign}}. {{sign}}"));
    // Using a template also closes the window around the picker, possibly a little after the
    // signal, hence the wait.
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return !window->isVisible(); }));
}

TEST_F(PromptTemplatePickerTest, ValuesCarryOverToAnotherTemplateAndEmptiedFieldsFillWithNothing) {
    choose(QStringLiteral("Letter"));
    ViewTestKit::type(picker->fields()[0], QStringLiteral("Bo"));
    ViewTestKit::type(picker->fields()[2], QStringLiteral("x"));
    // Typing and then deleting leaves the field empty but touched, which is not the same as a
    // field never used.
    picker->fields()[2]->selectAll();
    QTest::keyClick(picker->fields()[2], Qt::Key_Backspace);
    choose(QStringLiteral("Greeting"));
    ASSERT_EQ(fieldNames(), QStringList{QStringLiteral("name")});
    // The fields belong to the chosen template, but values are kept by variable name, so "name"
    // arrives filled in.
    EXPECT_EQ(picker->fields()[0]->toPlainText(), QStringLiteral("Bo"));
    choose(QStringLiteral("Letter"));
    EXPECT_EQ(picker->fields()[2]->toPlainText(), QString());
    QSignalSpy used(picker, &PromptTemplatePicker::used);
    ViewTestKit::click(use());
    ASSERT_EQ(used.size(), 1);
    // Three cases in one text: name was filled in and becomes "Bo", topic was never touched and
    // keeps both of its spellings, and sign was emptied and leaves nothing after the last full
    // stop and space.
    EXPECT_EQ(used[0][0].toString(), QStringLiteral("Dear Bo, about {{ topic }}: {{topic}}. "));
}

TEST_F(PromptTemplatePickerTest, ATemplateWithoutPlaceholdersIsHandedOverUnchanged) {
    // This template has a name in single braces, which is ordinary text and gets no field.
    choose(QStringLiteral("Plain"));
    EXPECT_TRUE(picker->fields().isEmpty());
    // A filter that hides the chosen row keeps it chosen.
    filter()->setText(QStringLiteral("Letter"));
    ASSERT_TRUE(picker->selected().has_value());
    QSignalSpy used(picker, &PromptTemplatePicker::used);
    ViewTestKit::click(use());
    ASSERT_EQ(used.size(), 1);
    EXPECT_EQ(used[0][0].toString(), QStringLiteral("No placeholders {here}."));
}

} // namespace
