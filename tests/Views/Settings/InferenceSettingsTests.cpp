#include "Services/AppSettings.h"
#include "Views/Settings/InferenceSettings.h"
#include "Views/Settings/SettingsTestSupport.h"
#include "Views/Shared/ControlBinding.h"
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
        // Each character as a key of its own, digits of other scripts too.
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::keyClick(field, Qt::Key_Return);
    }

    size_t limitBefore = 0;
    std::unique_ptr<AppModel> app;
};

// The fields read and show numbers in the locale of the moment they are made.
class InLocale {
public:
    explicit InLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~InLocale() { QLocale::setDefault(m_before); }

private:
    QLocale m_before;
};

} // namespace

TEST_F(InferenceSettingsTest, TheCacheLimitFieldWritesCommittedEditsOnlyAndTheLimitFollows) {
    app->settings()->gpuCacheLimitMB.setValue(512);
    forgetWrites();
    const size_t applied = orvik::memory::cacheLimit();
    InferenceSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    QLineEdit* field = tab.cacheLimitField();
    EXPECT_EQ(ControlBinding::parseInteger(field->text(), QLocale()), 512);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("0"));
    EXPECT_FALSE(written());
    EXPECT_EQ(orvik::memory::cacheLimit(), applied) << "opening the tab applies nothing";

    // Passing through the field without typing is not an edit.
    field->setFocus();
    tab.contextCapField()->setFocus();
    EXPECT_FALSE(written());

    // A commit that is taken and one that is refused; the table below walks through the rest.
    forgetWrites();
    enter(field, QStringLiteral("2048"));
    EXPECT_TRUE(written());
    EXPECT_EQ(app->settings()->gpuCacheLimitMB(), 2048);
    EXPECT_EQ(orvik::memory::cacheLimit(), size_t(2048) << 20);
    forgetWrites();
    enter(field, QStringLiteral("abc"));
    EXPECT_FALSE(written());
    EXPECT_EQ(app->settings()->gpuCacheLimitMB(), 2048);
    EXPECT_EQ(ControlBinding::parseInteger(field->text(), QLocale()), 2048)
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
    app->settings()->defaultParams.setValue(p);
    forgetWrites();
    EXPECT_DOUBLE_EQ(tab.paramsEditor()->params().topP, 0.5);
    QCoreApplication::processEvents();
    EXPECT_FALSE(written());
}

TEST_F(InferenceSettingsTest, TheCacheLimitFieldWritesOnEveryCommitAndAppliesOnlyRealChangesAboveZero) {
    constexpr size_t kUntouched = 777;
    orvik::memory::setCacheLimit(kUntouched);
    const InLocale plain(QLocale::c());
    InferenceSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    QLineEdit* field = tab.cacheLimitField();
    ASSERT_EQ(orvik::memory::cacheLimit(), kUntouched) << "0 stored: nothing applied at start";

    const struct {
        const char* typed;
        bool written;
        qint64 stored;
        size_t limit; // the runtime's limit afterwards
    } steps[] = {
        {"2048", true, 2048, 2147483648u},
        {"0", true, 0, 2147483648u},   // 0 applies nothing: the last limit stays
        {"-5", true, -5, 2147483648u}, // as does a negative one
        {"abc", false, -5, 2147483648u},
        {"", false, -5, 2147483648u},
        {"2.5", false, -5, 2147483648u},
        {"512", true, 512, 536870912u},
        {"8796093022208", false, 512, 536870912u}, // 2^43 MB: the byte count would not fit
        {"99999999999999999999", false, 512, 536870912u},
        {"8796093022207", true, 8796093022207, 9223372036853727232u},
    };
    for (const auto& s : steps) {
        forgetWrites();
        enter(field, QString::fromUtf8(s.typed));
        EXPECT_EQ(written(), s.written) << s.typed;
        EXPECT_EQ(app->settings()->gpuCacheLimitMB(), s.stored) << s.typed;
        EXPECT_EQ(orvik::memory::cacheLimit(), s.limit) << s.typed;
        EXPECT_EQ(field->text(), QString::number(s.stored)) << "the field shows the stored value again";
    }

    // The same value committed again is written but not applied again.
    orvik::memory::setCacheLimit(kUntouched);
    forgetWrites();
    enter(field, QStringLiteral("8796093022207"));
    EXPECT_TRUE(written());
    EXPECT_EQ(orvik::memory::cacheLimit(), kUntouched);
}

TEST_F(InferenceSettingsTest, NumberFieldsReadAndShowTheLocalesDigitsButStorePlainIntegers) {
    {
        const InLocale german(QLocale(QLocale::German));
        InferenceSettings tab(app.get());
        ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
        QLineEdit* cap = tab.contextCapField();
        enter(cap, QStringLiteral("2.048"));
        EXPECT_EQ(app->settings()->contextLengthCap(), 2048);
        EXPECT_EQ(cap->text(), QStringLiteral("2.048"));
        enter(cap, QStringLiteral(" 8192 "));
        EXPECT_EQ(app->settings()->contextLengthCap(), 8192);
        forgetWrites();
        enter(cap, QStringLiteral("8,5"));
        EXPECT_FALSE(written()) << "a fraction is no integer";
        EXPECT_EQ(app->settings()->contextLengthCap(), 8192);

        // Far beyond the cache limit's range the context cap still takes any 64-bit value.
        enter(cap, QStringLiteral("8.796.093.022.208"));
        EXPECT_EQ(app->settings()->contextLengthCap(), 8796093022208);
    }

    const QLocale arabic(QLocale::Arabic, QLocale::Egypt);
    const InLocale inArabic(arabic);
    InferenceSettings tab(app.get());
    ASSERT_TRUE(ViewTestKit::showAndWait(&tab));
    const QString digits = arabic.toString(qint64(4096));
    enter(tab.contextCapField(), digits);
    EXPECT_EQ(app->settings()->contextLengthCap(), 4096) << digits.toStdString();
    EXPECT_EQ(tab.contextCapField()->text(), digits);
    EXPECT_TRUE(settingsBytes().contains("\"contextLengthCap\":4096"));
}
