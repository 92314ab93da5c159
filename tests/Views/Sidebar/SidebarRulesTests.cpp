#include "Services/ByteCountFormat.h"
#include "Views/Sidebar/SidebarRules.h"
#include "Views/Sidebar/SidebarSearchIndex.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using SidebarRules::DateGroup;
using SidebarRules::MemoryDot;

namespace {

QDateTime berlin(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone("Europe/Berlin"));
}

Conversation conversation(const QString& title, const QStringList& messages = {}) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = title;
    for (const auto& text : messages) {
        Message m;
        m.id = QUuid::createUuid();
        m.content = text;
        c.messages.append(m);
    }
    return c;
}

} // namespace

TEST(SidebarRules, DateGroupsByTheLocalCalendar) {
    const QTimeZone zone("Europe/Berlin");
    ASSERT_TRUE(zone.isValid());
    struct Case {
        const char* name;
        QDateTime now;
        QDateTime updatedAt;
        DateGroup expected;
    };
    const QDateTime now = berlin(2026, 6, 10, 9, 30);
    const Case cases[] = {
        {"earlier today", now, berlin(2026, 6, 10, 0, 0), DateGroup::today},
        {"just now", now, now, DateGroup::today},
        {"later today (a clock ahead)", now, berlin(2026, 6, 10, 23, 59), DateGroup::today},
        {"last minute of yesterday", now, berlin(2026, 6, 9, 23, 59), DateGroup::yesterday},
        {"start of yesterday", now, berlin(2026, 6, 9, 0, 0), DateGroup::yesterday},
        {"two days ago", now, berlin(2026, 6, 8, 23, 0), DateGroup::previous7Days},
        {"six days ago", now, berlin(2026, 6, 4, 9, 30), DateGroup::previous7Days},
        {"a minute under seven days", now, berlin(2026, 6, 3, 9, 31), DateGroup::previous7Days},
        {"exactly seven days", now, berlin(2026, 6, 3, 9, 30), DateGroup::older},
        {"eight days ago", now, berlin(2026, 6, 2, 9, 30), DateGroup::older},
        {"tomorrow (a clock ahead)", now, berlin(2026, 6, 11, 8, 0), DateGroup::previous7Days},
        // The clocks went forward on 29 March: seven calendar days back from 30 March 12:00 is
        // 23 March 12:00, one hour more than 604,800 seconds.
        {"across spring DST, inside the calendar week", berlin(2026, 3, 30, 12, 0),
         berlin(2026, 3, 23, 12, 30), DateGroup::previous7Days},
        {"across spring DST, within 7x24 hours but before the calendar week", berlin(2026, 3, 30, 12, 0),
         berlin(2026, 3, 23, 11, 30), DateGroup::older},
        // The clocks went back on 25 October: that Sunday has 25 hours, and all of it is "yesterday".
        {"the long day is yesterday at its first hour", berlin(2026, 10, 26, 0, 30),
         berlin(2026, 10, 25, 0, 10), DateGroup::yesterday},
        {"the long day is yesterday in its repeated hour", berlin(2026, 10, 26, 0, 30),
         QDateTime(QDate(2026, 10, 25), QTime(0, 30), Qt::UTC), DateGroup::yesterday},
        {"updatedAt given in UTC is judged in the local day", berlin(2026, 6, 10, 1, 0),
         QDateTime(QDate(2026, 6, 9), QTime(22, 30), Qt::UTC), DateGroup::today},
    };
    for (const auto& c : cases) {
        const SidebarRules::DateBounds bounds(c.now, zone);
        EXPECT_EQ(bounds.group(c.updatedAt), c.expected) << c.name;
    }
}

TEST(SidebarRules, SectionTitles) {
    EXPECT_EQ(SidebarRules::title(DateGroup::today), QStringLiteral("Today"));
    EXPECT_EQ(SidebarRules::title(DateGroup::yesterday), QStringLiteral("Yesterday"));
    EXPECT_EQ(SidebarRules::title(DateGroup::previous7Days), QStringLiteral("Previous 7 Days"));
    EXPECT_EQ(SidebarRules::title(DateGroup::older), QStringLiteral("Older"));
}

TEST(SidebarRules, MemoryDotAtItsThresholds) {
    constexpr quint64 physical = 10'000'000'000ull;
    struct Case {
        qint64 live;
        quint64 physical;
        MemoryDot expected;
    };
    const Case cases[] = {
        {0, physical, MemoryDot::success},
        {4'999'999'999, physical, MemoryDot::success},
        {5'000'000'000, physical, MemoryDot::warning}, // exactly half
        {6'999'999'999, physical, MemoryDot::warning},
        {7'000'000'000, physical, MemoryDot::danger}, // exactly 70 %
        {9'000'000'000, physical, MemoryDot::danger},
        {0, 0, MemoryDot::danger}, // physical memory unreadable
        {1, 0, MemoryDot::danger},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SidebarRules::memoryDot(c.live, c.physical), c.expected) << c.live << " of " << c.physical;
}

TEST(SidebarRules, ChipMemoryTextOnlyAboveZero) {
    EXPECT_FALSE(SidebarRules::chipMemoryText(0));
    EXPECT_FALSE(SidebarRules::chipMemoryText(-5));
    EXPECT_EQ(SidebarRules::chipMemoryText(1), formatFileByteCount(1));
    EXPECT_EQ(SidebarRules::chipMemoryText(1'500'000'000), formatFileByteCount(1'500'000'000));
}

TEST(SidebarRules, DownloadBadgeFromTheActiveCount) {
    EXPECT_FALSE(SidebarRules::showsDownloadBadge(0));
    EXPECT_TRUE(SidebarRules::showsDownloadBadge(1));
    EXPECT_EQ(SidebarRules::downloadBadgeText(1), QStringLiteral("1"));
    EXPECT_EQ(SidebarRules::downloadBadgeText(1234), QStringLiteral("1234")); // no grouping
}

TEST(SidebarRules, RenamedTitle) {
    struct Case {
        const char* old;
        const char* typed;
        const char* expected;
    };
    const Case cases[] = {
        {"Old", "", "Old"},        // nothing typed keeps the title
        {"Old", "   ", "   "},     // spaces are stored as typed
        {"Old", "Old", "Old"},     // unchanged
        {"Old", " New ", " New "}, // no trimming
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SidebarRules::renamedTitle(QString::fromUtf8(c.old), QString::fromUtf8(c.typed)),
                  QString::fromUtf8(c.expected))
            << c.old << " / '" << c.typed << "'";
}

TEST(SidebarRules, SearchOverTitlesAndMessages) {
    struct Case {
        const char* name;
        Conversation conversation;
        QString query;
        bool expected;
    };
    const Case cases[] = {
        {"empty query keeps all", conversation(QStringLiteral("Trip")), QString(), true},
        {"title, other case", conversation(QStringLiteral("Trip to Oslo")), QStringLiteral("oSLO"), true},
        {"message text",
         conversation(QStringLiteral("New Chat"), {QStringLiteral("hello"), QStringLiteral("Fjord")}),
         QStringLiteral("fjo"), true},
        {"no match", conversation(QStringLiteral("Trip"), {QStringLiteral("hello")}), QStringLiteral("xyz"),
         false},
        {"spaces as typed match a space", conversation(QStringLiteral("a b")), QStringLiteral(" "), true},
        {"spaces as typed need a space", conversation(QStringLiteral("ab"), {QStringLiteral("cd")}),
         QStringLiteral("  "), false},
        {"decomposed query finds composed title", conversation(QStringLiteral("Caf\u00e9 notes")),
         QStringLiteral("CAFE\u0301"), true},
        {"composed query finds decomposed message",
         conversation(QStringLiteral("x"), {QStringLiteral("cafe\u0301")}), QStringLiteral("Caf\u00c9"),
         true},
        {"accents are not ignored", conversation(QStringLiteral("Cafe")), QStringLiteral("caf\u00e9"), false},
        {"greek letter case", conversation(QStringLiteral("\u03a3\u03bf\u03c6\u03af\u03b1")),
         QStringLiteral("\u03c3\u03bf\u03c6"), true},
        {"no match across two texts", conversation(QStringLiteral("ab"), {QStringLiteral("cd")}),
         QStringLiteral("bc"), false},
    };
    SidebarSearchIndex index;
    for (const auto& c : cases) {
        EXPECT_EQ(SidebarRules::matches(c.conversation, c.query), c.expected) << c.name;
        // The index kept between keystrokes agrees with the plain rule.
        EXPECT_EQ(index.matches(c.conversation, SidebarSearchIndex::needle(c.query)), c.expected) << c.name;
    }
}
