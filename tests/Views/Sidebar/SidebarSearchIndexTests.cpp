#include "Views/Sidebar/SidebarSearchIndex.h"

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
