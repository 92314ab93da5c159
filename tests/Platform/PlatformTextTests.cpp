#include "Platform/PlatformText.h"

#include <gtest/gtest.h>

TEST(PlatformText, TheTableOfWords) {
    struct Row {
        const char* mac;
        const char* here;
    };
    const Row rows[] = {
        {"Reveal in Finder", "Show in File Manager"},
        {"needs N GB+ Mac", "needs N GB+ RAM"},
        {"unified memory", "memory"},
        {"this Mac", "this computer"},
        {"Macs", "computers"},
        {"macOS", "the system"},
    };
    ASSERT_EQ(PlatformText::table().size(), qsizetype(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(PlatformText::table()[qsizetype(i)].mac, QString::fromUtf8(rows[i].mac));
        EXPECT_EQ(PlatformText::table()[qsizetype(i)].here, QString::fromUtf8(rows[i].here));
    }
}

TEST(PlatformText, WholeTextsTakeTheWordsOfThisPlatform) {
    struct Row {
        const char* mac;
        const char* here;
    };
    const Row rows[] = {
        {"Reveal in Finder", "Show in File Manager"},
        {"Starter picks for this Mac", "Starter picks for this computer"},
        {"Both models together are a tight fit for this Mac's memory.",
         "Both models together are a tight fit for this computer's memory."},
        {"1.2 GB download · needs 16 GB+ Mac", "1.2 GB download · needs 16 GB+ RAM"},
        {"The 70B reference; 64 GB+ Macs only.", "The 70B reference; 64 GB+ computers only."},
        {"Allocating unified memory for the model weights…", "Allocating memory for the model weights…"},
        {"lower values return memory to macOS sooner", "lower values return memory to the system sooner"},
        // Only whole words: a name that merely contains one stays as it is.
        {"this Macintosh", "this Macintosh"},
        {"needs N GB+ Mac", "needs N GB+ Mac"},
        {"no platform words", "no platform words"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PlatformText::text(QString::fromUtf8(row.mac)), QString::fromUtf8(row.here)) << row.mac;
}

TEST(PlatformText, KeySignsAsThisPlatformWritesThem) {
    struct Row {
        const char* mac;
        const char* here;
    };
    const Row rows[] = {
        {"⌘N", "Ctrl+N"},      {"⌘K", "Ctrl+K"},        {"⌘L", "Ctrl+L"},        {"⌘F", "Ctrl+F"},
        {"⌘↩", "Ctrl+Return"}, {"⇧⌘E", "Ctrl+Shift+E"}, {"⌥Space", "Alt+Space"}, {"⌘,", "Ctrl+,"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PlatformText::keysFromSigns(QString::fromUtf8(row.mac)), QString::fromUtf8(row.here))
            << row.mac;
        EXPECT_EQ(PlatformText::keys(PlatformText::sequence(QString::fromUtf8(row.mac))),
                  QString::fromUtf8(row.here));
    }
    EXPECT_TRUE(PlatformText::sequence(u"⌘").isEmpty());
    EXPECT_TRUE(PlatformText::sequence(u"").isEmpty());
}
