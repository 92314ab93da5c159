#include "Services/Setting.h"
#include "support/AppFolderFiles.h"
#include "support/SettingSpy.h"

#include <QFile>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

const QString kFile = QStringLiteral("sample.json");

double withinTwelveToEighteen(double size) {
    return std::clamp(size, 12.0, 18.0);
}

// A document whose table is declared out of the file's sorted order, with one entry of each
// kind of option.
class Sample : public SettingsDocument {
public:
    Sample() : SettingsDocument(QStringLiteral("sample")) { taken = read(); }

    Setting<qint64> zebra{this, "zebra", 1};
    Setting<std::optional<QString>> apple{this, "apple", std::nullopt};
    Setting<double> size{this, "size", 13.5, {.fromFile = &withinTwelveToEighteen}};
    Setting<QString> secret{this, "secret", QString(), {.keptElsewhere = [this](const QString& s) {
                                kept << s + QStringLiteral(" with the file ") + AppFolderFiles::read(kFile);
                            }}};
    bool taken = false;
    QStringList kept;
};

class SettingsDocumentTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }
    void TearDown() override { AppFolderFiles::reset(); }
};

} // namespace

TEST_F(SettingsDocumentTest, TheTableKeepsItsOrderAndTheFileItsSortedKeys) {
    Sample s;
    QStringList keys;
    for (const SettingEntry* e : s.entries())
        keys << QString::fromLatin1(e->key());
    EXPECT_EQ(keys, (QStringList{"zebra", "apple", "size", "secret"}));
    EXPECT_EQ(s.entry("size"), &s.size);
    EXPECT_EQ(s.entry("theme"), nullptr);

    s.zebra.setValue(2);
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"secret":"","size":13.5,"zebra":2})") << "absent is left out";
    s.apple.setValue(QStringLiteral("a/b"));
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"apple":"a\/b","secret":"","size":13.5,"zebra":2})");
}

TEST_F(SettingsDocumentTest, AFileIsTakenWholeOrNotAtAll) {
    const struct {
        const char* file;
        bool taken;
        qint64 zebra;
        std::optional<QString> apple;
        double size;
        QString secret;
    } cases[] = {
        {R"({"apple":"x","secret":"s","size":15,"zebra":7})", true, 7, "x", 15, "s"},
        {R"({"apple":null,"secret":"","size":15,"zebra":7})", true, 7, std::nullopt, 15, ""},
        {R"({"secret":"","size":30,"zebra":7,"extra":[1]})", true, 7, std::nullopt, 18, ""},
        {R"({"secret":"","size":4,"zebra":7})", true, 7, std::nullopt, 12, ""},
        // An entry after the first one fails: the ones read before it are not kept either.
        {R"({"apple":"x","secret":"s","size":"15","zebra":7})", false, 1, std::nullopt, 13.5, ""},
        {R"({"apple":"x","secret":"s","size":15})", false, 1, std::nullopt, 13.5, ""},
        {R"({"apple":"x","secret":"s","size":15,"zebra":7.5})", false, 1, std::nullopt, 13.5, ""},
        {R"([7])", false, 1, std::nullopt, 13.5, ""},
        {R"({"zebra":)", false, 1, std::nullopt, 13.5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        AppFolderFiles::write(kFile, c.file);
        Sample s;
        EXPECT_EQ(s.taken, c.taken);
        EXPECT_EQ(s.zebra(), c.zebra);
        EXPECT_EQ(s.apple(), c.apple);
        EXPECT_EQ(s.size(), c.size);
        EXPECT_EQ(s.secret(), c.secret);
        EXPECT_EQ(AppFolderFiles::read(kFile), QByteArray(c.file)) << "reading writes nothing";
    }
}

TEST_F(SettingsDocumentTest, ASecretGoesElsewhereBeforeTheFileIsWrittenWhichHoldsItsDefault) {
    AppFolderFiles::write(kFile, R"({"secret":"","size":20,"zebra":1})");
    Sample s;
    EXPECT_EQ(s.size(), 18);
    s.size.setValue(20);
    EXPECT_EQ(s.size(), 20) << "an assigned value is kept as it is";
    s.secret.setValue(QStringLiteral("hf_1"));
    EXPECT_EQ(s.kept, QStringList{QStringLiteral(R"(hf_1 with the file {"secret":"","size":20,"zebra":1})")});
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"secret":"","size":20,"zebra":1})");
    EXPECT_EQ(s.secret(), QStringLiteral("hf_1"));
}

TEST_F(SettingsDocumentTest, AHeldValueIsAnnouncedWhenItDiffersAndNeverWritten) {
    Sample s;
    SettingSpy spy(s.secret);
    s.secret.hold(QStringLiteral("from the store"));
    s.secret.hold(QStringLiteral("from the store"));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(s.secret(), QStringLiteral("from the store"));
    EXPECT_TRUE(s.kept.isEmpty());
    EXPECT_FALSE(QFile::exists(AppFolderFiles::path(kFile)));
}
