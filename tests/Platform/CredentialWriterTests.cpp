#include "Platform/CredentialWriter.h"
#include "support/ReorderingCredentialStore.h"

#include <gtest/gtest.h>

namespace {

// The token field after each keystroke of "hf_ab".
const QStringList kTyped{"h", "hf", "hf_", "hf_a", "hf_ab"};

} // namespace

TEST(CredentialWriterTest, TheLastValueWinsWhateverOrderTheStoreFinishesIn) {
    auto store = std::make_shared<ReorderingCredentialStore>();
    CredentialWriter writer(store);
    writer.write(kTyped.first());
    ASSERT_EQ(store->underWay(), 1u) << "sent before the call returns";
    for (const QString& value : kTyped.mid(1))
        writer.write(value);
    EXPECT_EQ(store->underWay(), 1u) << "one job at a time";
    store->finishAllNewestFirst();
    EXPECT_EQ(store->item, QStringLiteral("hf_ab"));
    EXPECT_EQ(store->sent, (QStringList{"h", "hf_ab"})) << "values overtaken while waiting are never sent";
    EXPECT_EQ(store->mostAtOnce, 1u);
    EXPECT_FALSE(writer.isBusy());

    // Clearing removes the item, also when a write is still under way.
    writer.write(QStringLiteral("hf_abc"));
    writer.write(QString());
    store->finishAllNewestFirst();
    EXPECT_EQ(store->item, std::nullopt);
}

TEST(CredentialWriterTest, AValueAskedForDuringAWriteIsSentOnlyWhenThatWriteHasEnded) {
    // Sent beside the job under way, the store could finish the newer value first and then the
    // older one over it.
    auto store = std::make_shared<ReorderingCredentialStore>();
    CredentialWriter writer(store);
    writer.write(QStringLiteral("old"));
    EXPECT_TRUE(writer.isBusy());
    ASSERT_EQ(store->underWay(), 1u);
    writer.write(QStringLiteral("new"));
    QCoreApplication::processEvents();
    EXPECT_EQ(store->sent, QStringList{"old"});

    ASSERT_TRUE(store->finishNewest());
    EXPECT_EQ(store->item, QStringLiteral("old"));
    EXPECT_EQ(store->sent, (QStringList{"old", "new"})) << "sent as the first one ends";
    EXPECT_TRUE(writer.isBusy());
    ASSERT_TRUE(store->finishNewest());
    EXPECT_EQ(store->item, QStringLiteral("new"));
    EXPECT_FALSE(writer.isBusy());
}

TEST(CredentialWriterTest, EachCallerLearnsWhetherItsValueWasStored) {
    auto store = std::make_shared<ReorderingCredentialStore>();
    QList<std::pair<QString, bool>> told;
    {
        CredentialWriter writer(store);
        for (const QString& value : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
            writer.write(value, [&told, value](bool stored) { told.append({value, stored}); });
    }
    // The writer is gone; what it was asked goes on.
    store->finishAllNewestFirst();
    EXPECT_EQ(told, (QList<std::pair<QString, bool>>{{"b", false}, {"a", true}, {"c", true}}));
    EXPECT_EQ(store->item, QStringLiteral("c"));
}
