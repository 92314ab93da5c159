/*
 * Checks how ThemeStore reads, writes and announces the three appearance settings: mode, accent
 * and chat font size. Most tests create a store of their own, which loads appearance.json as it is
 * made, and then compare its getters, its signals and the exact bytes of the file. A test that
 * needs file content therefore writes it before creating the store. The fixture empties the
 * application folder around each test, so a store finds just what its test put there.
 */
#include "DesignSystem/ThemeStore.h"
#include "Services/AppDirectory.h"
#include "support/AppFolderFiles.h"

#include <QFile>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

const QString kFile = QStringLiteral("appearance.json");

class ThemeStoreTest : public ::testing::Test {
protected:
    // Cleared before as well as after, so files left by an earlier run or another suite cannot
    // pass for settings.
    void SetUp() override { AppFolderFiles::reset(); }
    void TearDown() override {
        AppFolderFiles::reset();
        ThemeStore::restoreDefaultsForTesting();
    }
};

} // namespace

TEST_F(ThemeStoreTest, NoFileGivesTheDefaultsAndWritesNothing) {
    const auto store = ThemeStore::createForTesting();
    EXPECT_EQ(store->mode(), ThemeStore::Mode::system);
    EXPECT_EQ(store->accentChoice(), AccentChoice::emerald);
    EXPECT_EQ(store->chatFontSize(), 13.5);
    // Loading must not create the file; it appears with the first set.
    EXPECT_FALSE(QFile::exists(AppFolderFiles::path(kFile)));
}

TEST_F(ThemeStoreTest, ReadsTheFileClampingOnlyTheSize) {
    struct Case {
        const char* file;
        ThemeStore::Mode mode;
        AccentChoice accent;
        double size;
    };
    // Sizes are held to 12 to 18: 30 is read as 18, 4 as 12, and 12.5 passes unchanged. The
    // rejected rows cover an unknown accent, a missing key, a number given as a string, a mode
    // with a capital letter, text that is not JSON, and an array in place of an object.
    const Case cases[] = {
        {R"({"accent":"rose","chatFontSize":15,"mode":"dark"})", ThemeStore::Mode::dark, AccentChoice::rose,
         15},
        {R"({"accent":"sky","chatFontSize":30,"mode":"light"})", ThemeStore::Mode::light, AccentChoice::sky,
         18},
        {R"({"accent":"amber","chatFontSize":4,"mode":"system"})", ThemeStore::Mode::system,
         AccentChoice::amber, 12},
        {R"({"accent":"graphite","chatFontSize":12.5,"mode":"dark"})", ThemeStore::Mode::dark,
         AccentChoice::graphite, 12.5},
        // Anything unusable gives all three defaults, the valid values included.
        {R"({"accent":"purple","chatFontSize":15,"mode":"dark"})", ThemeStore::Mode::system,
         AccentChoice::emerald, 13.5},
        {R"({"accent":"rose","chatFontSize":15})", ThemeStore::Mode::system, AccentChoice::emerald, 13.5},
        {R"({"accent":"rose","chatFontSize":"15","mode":"dark"})", ThemeStore::Mode::system,
         AccentChoice::emerald, 13.5},
        {R"({"accent":"rose","mode":"dark"})", ThemeStore::Mode::system, AccentChoice::emerald, 13.5},
        {R"({"accent":"rose","chatFontSize":15,"mode":"Dark"})", ThemeStore::Mode::system,
         AccentChoice::emerald, 13.5},
        {R"(not json)", ThemeStore::Mode::system, AccentChoice::emerald, 13.5},
        {R"([])", ThemeStore::Mode::system, AccentChoice::emerald, 13.5},
    };
    for (const Case& c : cases) {
        // The file's text names the failing row in the output.
        SCOPED_TRACE(c.file);
        // Has to come before the store is made, since that is when the file is read.
        AppFolderFiles::write(kFile, c.file);
        const auto store = ThemeStore::createForTesting();
        EXPECT_EQ(store->mode(), c.mode);
        EXPECT_EQ(store->accentChoice(), c.accent);
        // Exact comparison of doubles works here because these sizes, halves included, have exact
        // binary forms.
        EXPECT_EQ(store->chatFontSize(), c.size);
        // Reading never rewrites, not even a clamped size.
        EXPECT_EQ(AppFolderFiles::read(kFile), QByteArray(c.file));
    }
}

TEST_F(ThemeStoreTest, EverySetWritesTheWholeFileInTheSharedForm) {
    const auto store = ThemeStore::createForTesting();
    // The value equals the default, yet the file is written, with the two untouched settings
    // beside it.
    store->setChatFontSize(13.5);
    // The text is compared byte for byte: keys in alphabetical order, no spaces, and below a whole
    // size as 16 rather than 16.0.
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"accent":"emerald","chatFontSize":13.5,"mode":"system"})");
    store->setMode(ThemeStore::Mode::dark);
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"accent":"emerald","chatFontSize":13.5,"mode":"dark"})");
    // Two sets in a row: the last file must carry both, so the second write may not drop what the
    // first one changed.
    store->setAccentChoice(AccentChoice::sky);
    store->setChatFontSize(16);
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"accent":"sky","chatFontSize":16,"mode":"dark"})");
}

TEST_F(ThemeStoreTest, SameValueRewritesTheFileWithoutTellingObservers) {
    const auto store = ThemeStore::createForTesting();
    QSignalSpy accent(store.get(), &ThemeStore::accentChoiceChanged);
    QSignalSpy mode(store.get(), &ThemeStore::modeChanged);
    QSignalSpy size(store.get(), &ThemeStore::chatFontSizeChanged);

    // Emerald is already the accent, so nothing is announced, but the file still comes into being.
    store->setAccentChoice(AccentChoice::emerald);
    EXPECT_EQ(accent.count(), 0);
    EXPECT_TRUE(QFile::exists(AppFolderFiles::path(kFile)));

    // A file changed behind the store's back is replaced by the next set, same value or not.
    AppFolderFiles::write(kFile, "garbage");
    store->setMode(ThemeStore::Mode::system);
    EXPECT_EQ(mode.count(), 0);
    EXPECT_EQ(AppFolderFiles::read(kFile), R"({"accent":"emerald","chatFontSize":13.5,"mode":"system"})");

    // From 13.5 the first call is a change and the second is not, which leaves a count of 1.
    store->setChatFontSize(14);
    store->setChatFontSize(14);
    EXPECT_EQ(size.count(), 1);
    // A real change is counted, which shows the zero above did not come from a spy that hears
    // nothing.
    store->setAccentChoice(AccentChoice::rose);
    EXPECT_EQ(accent.count(), 1);
    EXPECT_EQ(store->accentChoice(), AccentChoice::rose);
}

TEST_F(ThemeStoreTest, ASizeSetFromCodeIsKeptAndClampedAtTheNextStart) {
    {
        // The inner scope destroys this store before the next one reads the file, as a restart
        // would.
        const auto store = ThemeStore::createForTesting();
        // 20 is above the limit of 18, and the setter neither lowers nor refuses it; the limit
        // applies on loading.
        store->setChatFontSize(20);
        EXPECT_EQ(store->chatFontSize(), 20);
        EXPECT_EQ(AppFolderFiles::read(kFile), R"({"accent":"emerald","chatFontSize":20,"mode":"system"})");
    }
    EXPECT_EQ(ThemeStore::createForTesting()->chatFontSize(), 18);
}

TEST_F(ThemeStoreTest, AFailedWriteKeepsTheValueInMemory) {
    // The application folder's place is taken by a file, so nothing can be written below it.
    AppFolderFiles::reset();
    // Opening the folder's own path for writing creates a plain file there, which is why the
    // folder had to be cleared first.
    QFile blocker(AppDirectory::path());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto store = ThemeStore::createForTesting();
    store->setAccentChoice(AccentChoice::amber);
    EXPECT_EQ(store->accentChoice(), AccentChoice::amber);
    // Removed so that the application folder can be created again by later tests.
    QFile::remove(AppDirectory::path());
}

TEST(ThemeStoreModes, RawValuesInCaseOrder) {
    // Fatal, since the loop below indexes three modes.
    ASSERT_EQ(ThemeStore::allModes().size(), 3);
    const char* raws[] = {"system", "light", "dark"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ThemeStore::rawValue(ThemeStore::allModes()[i]), QLatin1String(raws[i]));
        EXPECT_EQ(ThemeStore::modeFromRawValue(QString::fromLatin1(raws[i])), ThemeStore::allModes()[i]);
    }
    // An unknown name gives nullopt; falling back to `system` is left to the code that loads the
    // file.
    EXPECT_EQ(ThemeStore::modeFromRawValue(u"auto"), std::nullopt);
}
