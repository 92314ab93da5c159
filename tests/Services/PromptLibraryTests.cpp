#include "Services/PromptLibrary.h"
#include "support/AppFolderFiles.h"

#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

const QStringList kCategories = {QStringLiteral("Writing"),      QStringLiteral("Coding"),
                                 QStringLiteral("Analysis"),     QStringLiteral("Learning"),
                                 QStringLiteral("Productivity"), QStringLiteral("Communication"),
                                 QStringLiteral("Language"),     QStringLiteral("Creative")};

TEST(BuiltInTemplates, CountsPerCategoryInOrder) {
    const QList<PromptTemplate>& all = PromptLibrary::builtIns();
    ASSERT_EQ(all.size(), 56);
    const int counts[] = {8, 10, 8, 7, 7, 6, 4, 6};
    int row = 0;
    for (int c = 0; c < 8; ++c)
        for (int i = 0; i < counts[c]; ++i, ++row)
            EXPECT_EQ(all[row].category, kCategories[c]) << all[row].name.toStdString();
    QSet<QUuid> ids;
    for (const PromptTemplate& t : all) {
        EXPECT_TRUE(t.isBuiltIn);
        ids.insert(t.id);
    }
    EXPECT_EQ(ids.size(), 56);
    EXPECT_EQ(PromptLibrary::builtIns(), all);
    EXPECT_EQ(all[0].name, QStringLiteral("Improve writing"));
    EXPECT_EQ(all[26].name, QStringLiteral("Explain like I'm five"));
    EXPECT_EQ(all[48].name, QStringLiteral("Proofread (non-native)"));
    EXPECT_EQ(all[55].name, QStringLiteral("Dialogue scene"));
}

TEST(BuiltInTemplates, TextsGivenWordForWord) {
    const QList<PromptTemplate>& all = PromptLibrary::builtIns();
    const std::pair<int, QString> rows[] = {
        {5, QStringLiteral("Rewrite this text in a {{tone}} tone:\n\n{{input}}")},
        {15, QStringLiteral(
                 "Here is code and the error it produces. Diagnose the root cause and give a fix.\n\nCode:\n"
                 "```\n{{input}}\n```\n\nError:\n{{error}}")},
        {19, QStringLiteral("Summarize this text in 5 bullet points, then one sentence:\n\n{{input}}")},
        {30, QStringLiteral(
                 "Create a 10-question quiz on {{input}} with increasing difficulty. Show answers with "
                 "explanations at the end.")},
        {34,
         QStringLiteral(
             "Create a focused agenda for a {{duration}} meeting about {{input}}: timed sections, owners, "
             "and desired outcomes.")},
        {44, QStringLiteral(
                 "Write a clear announcement about {{input}} for {{audience}}: what changes, why, when, and "
                 "what they need to do.")},
        {47, QStringLiteral(
                 "Translate this text to {{language}}, preserving tone and idioms naturally:\n\n{{input}}")},
        {54, QStringLiteral("Write a poem about {{input}} in the style of {{style}}.")},
    };
    for (const auto& [row, text] : rows)
        EXPECT_EQ(all[row - 1].templateText, text) << row;
}

TEST(BuiltInTemplates, PlaceholdersAndShapes) {
    const QList<PromptTemplate>& all = PromptLibrary::builtIns();
    const QHash<int, QStringList> extra = {
        {5, {QStringLiteral("tone"), QStringLiteral("input")}},
        {14, {QStringLiteral("language"), QStringLiteral("input")}},
        {15, {QStringLiteral("input"), QStringLiteral("error")}},
        {34, {QStringLiteral("duration"), QStringLiteral("input")}},
        {44, {QStringLiteral("input"), QStringLiteral("audience")}},
        {47, {QStringLiteral("language"), QStringLiteral("input")}},
        {48, {QStringLiteral("language"), QStringLiteral("input")}},
        {54, {QStringLiteral("input"), QStringLiteral("style")}},
    };
    const QSet<int> singleLine = {7,  8,  16, 17, 18, 21, 25, 27, 28, 29, 30, 31,
                                  33, 34, 39, 44, 46, 50, 51, 52, 53, 54, 55, 56};
    const QSet<int> fenced = {9, 10, 11, 12, 13, 14};
    for (int row = 1; row <= 56; ++row) {
        const QString& text = all[row - 1].templateText;
        SCOPED_TRACE(row);
        EXPECT_EQ(text.count(QStringLiteral("{{input}}")), 1);
        EXPECT_EQ(all[row - 1].variables(), extra.value(row, {QStringLiteral("input")}));
        EXPECT_FALSE(text.contains(QStringLiteral("{{ ")) || text.contains(QStringLiteral(" }}")));
        EXPECT_EQ(text, text.trimmed());
        if (singleLine.contains(row)) {
            EXPECT_FALSE(text.contains(u'\n'));
        } else if (fenced.contains(row)) {
            EXPECT_TRUE(text.endsWith(QStringLiteral(":\n\n```\n{{input}}\n```")));
        } else if (row != 15) {
            EXPECT_TRUE(text.endsWith((row == 26 ? QStringLiteral("?") : QStringLiteral(":")) +
                                      QStringLiteral("\n\n{{input}}")));
            EXPECT_EQ(text.count(u'\n'), 2);
        }
    }
    const QString debug = all[14].render({{QStringLiteral("input"), QStringLiteral("int x = ;")},
                                          {QStringLiteral("error"), QStringLiteral("expected expression")}});
    EXPECT_TRUE(debug.contains(QStringLiteral("```\nint x = ;\n```")));
    EXPECT_TRUE(debug.endsWith(QStringLiteral("\nexpected expression")));
}

class PromptLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }
    static QString path() { return AppFolderFiles::path(QStringLiteral("prompt-templates.json")); }
    static void writeFile(const QByteArray& bytes) {
        AppFolderFiles::write(QStringLiteral("prompt-templates.json"), bytes);
    }
    static QByteArray readFile() { return AppFolderFiles::read(QStringLiteral("prompt-templates.json")); }
};

const QByteArray kRecord =
    R"({"category":"Mine","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","isBuiltIn":true,"name":"Ping","template":"Ping {{input}}"})";

TEST_F(PromptLibraryTest, NoFileGivesNoUserTemplatesAndTheEightCategories) {
    PromptLibrary library;
    EXPECT_TRUE(library.userTemplates().isEmpty());
    EXPECT_EQ(library.categories(), kCategories);
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(PromptLibraryTest, FileContentsTable) {
    struct Case {
        QByteArray file;
        qsizetype expected;
    };
    const Case cases[] = {
        {"[" + kRecord + "]", 1},
        {"[" + kRecord + "," + QByteArray(kRecord).replace("0F8FAD5B", "1F8FAD5B") + "]", 2},
        {"[" + QByteArray(kRecord).replace(R"("isBuiltIn":true,)", "") + "]", 0},
        {"[" + QByteArray(kRecord).replace(R"("isBuiltIn":true)", R"("isBuiltIn":"yes")") + "]", 0},
        {"[" + kRecord + "," + QByteArray(kRecord).replace(R"("template")", R"("text")") + "]", 0},
        {kRecord, 0},
        {"", 0},
        {"[" + kRecord, 0},
    };
    for (const Case& c : cases) {
        writeFile(c.file);
        PromptLibrary library;
        EXPECT_EQ(library.userTemplates().size(), c.expected) << c.file.constData();
        EXPECT_EQ(readFile(), c.file);
    }
    writeFile("[" + kRecord + "]");
    PromptLibrary library;
    EXPECT_TRUE(library.userTemplates().at(0).isBuiltIn); // taken as stored
    EXPECT_EQ(library.categories(), kCategories + QStringList{QStringLiteral("Mine")});
}

TEST_F(PromptLibraryTest, EveryAssignmentWritesOnlyAChangeNotifies) {
    PromptLibrary library;
    QSignalSpy spy(&library, &PromptLibrary::userTemplatesChanged);
    const QList<PromptTemplate> list = {PromptTemplate{QUuid::createUuid(), QStringLiteral("A"),
                                                       QStringLiteral("Writing"), QStringLiteral("{{input}}"),
                                                       false}};
    library.setUserTemplates(list);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(readFile(), Json::encode(Json::toJson(list)).value());
    EXPECT_EQ(library.categories(), kCategories);

    QFile::remove(path());
    library.setUserTemplates(QList<PromptTemplate>(list));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(QFile::exists(path()));

    PromptLibrary reread;
    EXPECT_EQ(reread.userTemplates(), list);
}

} // namespace
