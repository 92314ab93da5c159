#include "Platform/FileReveal.h"
#include "support/AsyncTestSupport.h"

#include <QDir>
#include <gtest/gtest.h>
#include <optional>

// The test bus has no file manager, so the reveal falls back to opening the folder.
TEST(FileReveal, NoFileManagerAndNoFolderOpenerSaysSoWithTheFolder) {
    const QString path = QDir::tempPath() + QStringLiteral("/owner/model");
    for (const bool opens : {true, false}) {
        QList<QUrl> asked;
        std::optional<QString> sentence;
        revealInFileManager(
            path, [&](const QString& s) { sentence = s; },
            [&](const QUrl& folder) {
                asked << folder;
                return opens;
            });
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !asked.isEmpty(); })) << opens;
        EXPECT_EQ(asked, QList<QUrl>{QUrl::fromLocalFile(QDir::tempPath() + QStringLiteral("/owner"))});
        if (opens) {
            EXPECT_FALSE(sentence) << "an opened folder is no failure";
        } else {
            ASSERT_TRUE(sentence);
            EXPECT_EQ(*sentence, noFileManagerSentence(QDir::tempPath() + QStringLiteral("/owner")));
            EXPECT_TRUE(sentence->contains(QDir::tempPath() + QStringLiteral("/owner")))
                << sentence->toStdString();
        }
    }
}
