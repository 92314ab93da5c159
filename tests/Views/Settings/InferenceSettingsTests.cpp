#include "Services/AppSettings.h"
#include "Views/Settings/InferenceSettings.h"
#include "Views/Settings/SettingsTestSupport.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/ViewsFixture.h"
#include "support/ViewTestKit.h"

#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <orvik/memory.h>

using namespace SettingsTestSupport;

namespace {

class InferenceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        limitBefore = orvik::memory::cacheLimit();
        app = ViewsFixture::makeApp();
    }
    void TearDown() override {
        app.reset();
        orvik::memory::setCacheLimit(limitBefore);
        QDir(AppDirectory::path()).removeRecursively();
    }

    // Replaces the field's text as typed and commits it with Return.
    static void enter(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    size_t limitBefore = 0;
    std::unique_ptr<AppModel> app;
};

} // namespace

TEST_F(InferenceSettingsTest, TheCacheLimitFieldWritesCommittedEditsOnlyAndTheLimitFollows) {
    app->settings()->setGpuCacheLimitMB(512);
    forgetWrites();
    const size_t applied = orvik::memory::cacheLimit();
    InferenceSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    QLineEdit* field = tab.cacheLimitField();
    EXPECT_EQ(IntegerSettingField::parse(field->text(), QLocale()), 512);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("0"));
    EXPECT_FALSE(written());
    EXPECT_EQ(orvik::memory::cacheLimit(), applied) << "opening the tab applies nothing";

    // Passing through the field without typing is not an edit.
    field->setFocus();
    tab.contextCapField()->setFocus();
    EXPECT_FALSE(written());

    // The field commits through IntegerSettingField, whose rules the logic tests walk through;
    // here a commit that is taken and one that is refused.
    forgetWrites();
    enter(field, QStringLiteral("2048"));
    EXPECT_TRUE(written());
    EXPECT_EQ(app->settings()->gpuCacheLimitMB(), 2048);
    EXPECT_EQ(orvik::memory::cacheLimit(), size_t(2048) << 20);
    forgetWrites();
    enter(field, QStringLiteral("abc"));
    EXPECT_FALSE(written());
    EXPECT_EQ(app->settings()->gpuCacheLimitMB(), 2048);
    EXPECT_EQ(IntegerSettingField::parse(field->text(), QLocale()), 2048)
        << "the field shows the stored value";

    forgetWrites();
    enter(tab.contextCapField(), QStringLiteral("8192"));
    EXPECT_EQ(app->settings()->contextLengthCap(), 8192);
    EXPECT_TRUE(written());
}

TEST_F(InferenceSettingsTest, TheParameterEditorWritesTheDefaultsOnAnEditOnly) {
    InferenceSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    EXPECT_FALSE(written());
    EXPECT_EQ(tab.paramsEditor()->params(), app->settings()->defaultParams());

    DoubleSlider* temperature = tab.paramsEditor()->temperatureSlider();
    temperature->setFocus();
    QTest::keyClick(temperature, Qt::Key_End);
    EXPECT_TRUE(written());
    EXPECT_DOUBLE_EQ(app->settings()->defaultParams().temperature, temperature->maximumValue());
    EXPECT_DOUBLE_EQ(app->newConversation().params.temperature, temperature->maximumValue());

    // A change from elsewhere is shown, not written back.
    forgetWrites();
    GenerationParams p = app->settings()->defaultParams();
    p.topP = 0.5;
    app->settings()->setDefaultParams(p);
    forgetWrites();
    EXPECT_DOUBLE_EQ(tab.paramsEditor()->params().topP, 0.5);
    QCoreApplication::processEvents();
    EXPECT_FALSE(written());
}
