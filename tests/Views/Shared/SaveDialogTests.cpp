#include "Views/Shared/SaveDialog.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(SaveDialog, OpensInTheDocumentsFolderElseHomeNeverTheWorkingFolder) {
    QTemporaryDir root;
    const QString documents = root.filePath("Documents");
    const QString home = root.filePath("home");
    ASSERT_TRUE(QDir().mkpath(documents));
    ASSERT_TRUE(QDir().mkpath(home));
    EXPECT_EQ(SaveDialog::startFolder(documents, home), documents);
    EXPECT_EQ(SaveDialog::startFolder(root.filePath("Missing"), home), home) << "a documents folder not made";
    EXPECT_EQ(SaveDialog::startFolder(QString(), home), home);

    const QString path = SaveDialog::suggestedPath("Chat.md");
    EXPECT_EQ(QFileInfo(path).fileName(), "Chat.md");
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
    EXPECT_EQ(QFileInfo(path).absolutePath(),
              SaveDialog::startFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                                      QDir::homePath()));
}
