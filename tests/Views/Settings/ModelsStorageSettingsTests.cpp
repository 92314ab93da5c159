#include "Hub/DownloadManager.h"
#include "Hub/ModelStore.h"
#include "Services/AppSettings.h"
#include "Views/Settings/ModelsStorageSettings.h"
#include "Views/Settings/SettingsRules.h"
#include "Views/Settings/SettingsTestSupport.h"
#include "Views/Settings/ToggleRow.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/Switch.h"
#include "Views/ViewsFixture.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAccessible>
#include <QDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace SettingsTestSupport;

namespace {

class ModelsStorageSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { app = ViewsFixture::makeApp(); }
    void TearDown() override {
        app.reset();
        QDir(AppDirectory::path()).removeRecursively();
    }
    std::unique_ptr<AppModel> app;
};

// Every text the tab shows or announces: labels, tooltips, accessible names and the field as drawn.
QStringList shownTexts(QWidget* root) {
    QStringList texts{root->windowTitle()};
    for (QWidget* w : root->findChildren<QWidget*>()) {
        texts << w->toolTip() << w->accessibleName() << w->accessibleDescription() << w->statusTip();
        if (auto* label = qobject_cast<QLabel*>(w))
            texts << label->text();
        if (auto* field = qobject_cast<QLineEdit*>(w))
            texts << field->displayText();
    }
    return texts;
}

} // namespace

TEST_F(ModelsStorageSettingsTest, TheTokenIsMaskedUnlessAskedAndTheEyeWritesNothing) {
    const QString token = QStringLiteral("hf_SecretValue123");
    ModelsStorageSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_FALSE(tab.tokenVisible());
    EXPECT_EQ(tab.tokenField()->placeholderText(), QStringLiteral("hf_\u2026"));

    QSignalSpy clients(app->downloads(), &DownloadManager::hubChanged);
    ViewTestKit::type(tab.tokenField(), token);
    EXPECT_EQ(app->settings()->hfToken(), token) << "every keystroke stores the token";
    EXPECT_EQ(clients.size(), token.size()) << "one Hub client per keystroke";
    EXPECT_FALSE(settingsBytes().contains(token.toUtf8())) << "the settings file never holds the token";
    for (const QString& text : shownTexts(&tab))
        EXPECT_FALSE(text.contains(QStringLiteral("Secret"))) << "shown while masked: " << text.toStdString();

    // The eye shows it, and masks it again; neither press writes or replaces the client.
    forgetWrites();
    const qsizetype before = clients.size();
    ViewTestKit::click(tab.visibilityButton());
    EXPECT_TRUE(tab.tokenVisible());
    EXPECT_EQ(tab.tokenField()->displayText(), token);
    EXPECT_EQ(tab.visibilityButton()->symbol(), QStringLiteral("eye.slash"));
    ViewTestKit::click(tab.visibilityButton());
    EXPECT_EQ(tab.visibilityButton()->symbol(), QStringLiteral("eye"));
    EXPECT_NE(tab.tokenField()->displayText(), token);
    EXPECT_FALSE(written());
    EXPECT_EQ(clients.size(), before);

    // A new tab starts masked.
    ModelsStorageSettings again(app.get());
    EXPECT_FALSE(again.tokenVisible());
    EXPECT_NE(again.tokenField()->displayText(), token);
}

TEST_F(ModelsStorageSettingsTest, FolderUsageRevealAndTheVerifySwitch) {
    ModelsStorageSettings tab(app.get());
    QStringList revealed;
    tab.setRevealer([&](const QString& path) { revealed << path; });
    tab.resize(700, 400);
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_EQ(tab.usageLabel()->text(), SettingsRules::usageText(0, 0));
    EXPECT_EQ(tab.folderLabel()->toolTip(), app->store()->modelsRoot().toHtmlEscaped());
    EXPECT_FALSE(tab.folderLabel()->text().isEmpty());
    EXPECT_FALSE(written()) << "showing the tab wrote the settings";

    // The usage follows the store.
    TestSupport::makeModelFolder(app->store()->modelsRoot(), QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    app->store()->rescan();
    EXPECT_EQ(tab.usageLabel()->text(), SettingsRules::usageText(app->store()->totalSizeBytes(), 1));

    ViewTestKit::click(tab.revealButton());
    EXPECT_EQ(revealed, QStringList{app->store()->modelsRoot()});

    ViewTestKit::click(tab.verifyRow()->toggle());
    EXPECT_FALSE(app->settings()->autoVerifyDownloads());
    EXPECT_TRUE(written());
}
