#include "Views/Sidebar/SidebarSearchIndex.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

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

TEST(SidebarSearchIndex, FollowsEditsAndForgetsDeletedConversations) {
    SidebarSearchIndex index;
    Conversation c = conversation(QStringLiteral("Plans"), {QStringLiteral("first")});
    const QByteArray needle = SidebarSearchIndex::needle(QStringLiteral("reply"));
    EXPECT_FALSE(index.matches(c, needle));

    Message reply;
    reply.id = QUuid::createUuid();
    reply.content = QStringLiteral("A late Reply");
    c.messages.append(reply);
    EXPECT_TRUE(index.matches(c, needle)) << "an appended message is searched";

    c.messages[1].content = QStringLiteral("edited");
    EXPECT_FALSE(index.matches(c, needle)) << "an edited message is searched as it is now";

    c.title = QStringLiteral("Reply plans");
    EXPECT_TRUE(index.matches(c, needle)) << "a renamed title is searched";

    Conversation other = conversation(QStringLiteral("Other"));
    index.matches(other, needle);
    EXPECT_EQ(index.size(), 2);
    index.retainOnly({other});
    EXPECT_EQ(index.size(), 1);
}

// Packed messages are searched by their contents alone, as decoded ones are.
TEST(SidebarSearchIndex, SearchesThePackedContentsOfMessagesAsTheDecodedOnes) {
    Conversation decoded = conversation(QStringLiteral("Plans"),
                                        {QStringLiteral("Zu\u0308rich \"Trip\" / Route"),
                                         QStringLiteral("line one\nline two"), QStringLiteral("second")});
    decoded.messages[0].thinking = QStringLiteral("hidden reasoning");
    decoded.messages[1].role = Message::Role::assistant;
    decoded.createdAt = decoded.updatedAt = QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc());
    for (Message& m : decoded.messages)
        m.date = decoded.updatedAt;
    const Conversation packed =
        Conversation::fromJson(*Json::parse(Json::encode(decoded.toJson()).value(), "messages"));
    ASSERT_TRUE(packed.isPacked());

    struct Case {
        QString query;
        bool found;
    };
    const Case cases[] = {
        {QStringLiteral("zürich"), true},      {QStringLiteral("ZÜRICH \"TRIP\" / route"), true},
        {QStringLiteral("one\nline"), true},   {QStringLiteral("Second"), true},
        {QStringLiteral("plans"), true},       {QStringLiteral("route"), true},
        {QStringLiteral("content"), false},    {QStringLiteral("assistant"), false},
        {QStringLiteral("hidden"), false},     {QStringLiteral("2024-05"), false},
        {QStringLiteral("two second"), false}, {QStringLiteral("\\/"), false},
    };
    SidebarSearchIndex packedIndex, decodedIndex;
    for (const Case& c : cases) {
        const QByteArray needle = SidebarSearchIndex::needle(c.query);
        EXPECT_EQ(packedIndex.matches(packed, needle), c.found) << c.query.toStdString();
        EXPECT_EQ(decodedIndex.matches(decoded, needle), c.found) << c.query.toStdString();
    }

    // Once unpacked and edited, the entry follows the messages it now has.
    Conversation opened = packed;
    ASSERT_TRUE(opened.unpack());
    opened.messages[2].content = QStringLiteral("edited");
    EXPECT_FALSE(packedIndex.matches(opened, SidebarSearchIndex::needle(QStringLiteral("second"))));
    EXPECT_TRUE(packedIndex.matches(opened, SidebarSearchIndex::needle(QStringLiteral("edited"))));
}
