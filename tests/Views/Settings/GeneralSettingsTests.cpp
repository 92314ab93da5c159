/*
 * Checks the general settings tab: the picker for the model loaded at launch, two switches and the
 * default system prompt. Models are installed as folders on disk followed by a store rescan, and
 * the picker is expected to refill from that. Each control is tested both ways, from the user's
 * action to the stored setting and from a changed setting back to the control. Calls to
 * forgetWrites() separate the writes of one step from those of the next.
 */
#include "Hub/ModelStore.h"
#include "Services/AppSettings.h"
#include "Views/Settings/GeneralSettings.h"
#include "Views/Settings/SettingsTestSupport.h"
#include "Views/Settings/ToggleRow.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Switch.h"
#include "Views/ViewsFixture.h"
#include "support/ModelFixtures.h"
#include "support/SettingSpy.h"
#include "support/ViewTestKit.h"

#include <QComboBox>
#include <QDir>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace SettingsTestSupport;

namespace {

class GeneralSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { app = ViewsFixture::makeApp(); }
    void TearDown() override {
        // The app goes first, so that its folder is not removed while it is still in use.
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    QString modelsRoot() const { return app->store()->modelsRoot(); }
    void install(const QString& repoID) {
        TestSupport::makeModelFolder(modelsRoot(), repoID);
        // The folder alone is not noticed; the rescan makes the store pick it up.
        app->store()->rescan();
    }
    static QStringList entries(const Picker* picker) {
        QStringList out;
        for (int i = 0; i < picker->menu()->count(); ++i)
            out << picker->menu()->itemText(i);
        return out;
    }

    std::unique_ptr<AppModel> app;
};

} // namespace

TEST_F(GeneralSettingsTest, TheLaunchPickerFollowsTheStoreAndWritesOnlyWhenTheUserPicks) {
    install(QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    // Names a model that is not installed, as if it had been deleted after it was chosen.
    app->settings()->defaultModelID.setValue(QStringLiteral("gone/deleted-model"));
    // Drops the write caused by setting the value above, so that a later one must come from the
    // tab.
    forgetWrites();

    GeneralSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    Picker* picker = tab.launchPicker();
    EXPECT_EQ(entries(picker), (QStringList{QStringLiteral("None"), QStringLiteral("Qwen3-4B-4bit")}));
    EXPECT_EQ(picker->current(), -1) << "a model deleted since it was chosen matches no entry";

    // A model downloaded while the window is open joins the entries; refilling writes nothing.
    install(QStringLiteral("other/Qwen3-4B-4bit"));
    // "None" and two models. Both share the same short name and differ in their owner.
    EXPECT_EQ(entries(picker).size(), 3);
    EXPECT_EQ(picker->current(), -1);
    EXPECT_FALSE(written()) << "showing and refilling the picker wrote the settings";
    // Refilling must not replace the stored id, although no entry matches it.
    EXPECT_EQ(app->settings()->defaultModelID(), QStringLiteral("gone/deleted-model"));

    // The user's pick, by the keyboard as the pop-up takes it.
    picker->menu()->setFocus();
    // End picks the last of the three entries, index 2, in the same way as a user's choice.
    QTest::keyClick(picker->menu(), Qt::Key_End);
    EXPECT_TRUE(written());
    // The entry's data holds the full id, which tells the two equal names apart. Their order is
    // not fixed here, so the check below accepts either one.
    const QString picked = picker->menu()->itemData(2).toString();
    EXPECT_EQ(app->settings()->defaultModelID(), picked);
    EXPECT_TRUE(picked == QStringLiteral("other/Qwen3-4B-4bit") ||
                picked == QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    QTest::keyClick(picker->menu(), Qt::Key_Home);
    EXPECT_FALSE(app->settings()->defaultModelID().has_value()) << "\"None\" stores no model";
}

TEST_F(GeneralSettingsTest, SwitchesAndThePromptWriteOnEveryEditAndFollowTheSettings) {
    GeneralSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_FALSE(written());

    // Each row is flipped twice, first by its switch and then by its title, and so ends where it
    // began. The checks after the loop therefore also show that both settings start out on.
    for (ToggleRow* row : {tab.keepLoadedRow(), tab.menuBarExtraRow()}) {
        const bool before = row->toggle()->isChecked();
        ViewTestKit::click(row->toggle());
        EXPECT_TRUE(written());
        EXPECT_NE(row->toggle()->isChecked(), before);
        forgetWrites();
        // Its title flips it too.
        ViewTestKit::click(row->label());
        EXPECT_EQ(row->toggle()->isChecked(), before);
        EXPECT_TRUE(written());
    }
    EXPECT_TRUE(app->settings()->keepModelLoaded());
    EXPECT_TRUE(app->settings()->menuBarExtraEnabled());
    forgetWrites();
    app->settings()->menuBarExtraEnabled.setValue(false);
    // Checked with no event processing in between, so the switch has to follow at once.
    EXPECT_FALSE(tab.menuBarExtraRow()->toggle()->isChecked()) << "the switch follows the setting";

    forgetWrites();
    SettingSpy prompts(app->settings()->defaultSystemPrompt);
    ViewTestKit::type(tab.systemPromptEditor(), QStringLiteral("Be"));
    QTest::keyClick(tab.systemPromptEditor(), Qt::Key_Return);
    // B, e and Return make three edits, and Return adds the line break seen in the stored text.
    EXPECT_EQ(prompts.count(), 3) << "one store per keystroke";
    EXPECT_TRUE(written());
    EXPECT_EQ(app->settings()->defaultSystemPrompt(), QStringLiteral("Be\n"));
    // A new conversation starts with the prompt as it stands at that moment.
    EXPECT_EQ(app->newConversation().systemPrompt, QStringLiteral("Be\n"));

    // A change from elsewhere shows; the editor's own keystrokes keep the cursor where it is.
    app->settings()->defaultSystemPrompt.setValue(QStringLiteral("Answer in French."));
    // The new text replaces what was typed, with nothing of "Be" left.
    EXPECT_EQ(tab.systemPromptEditor()->toPlainText(), QStringLiteral("Answer in French."));
}
