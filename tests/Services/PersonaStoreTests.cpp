#include "Services/PersonaStore.h"
#include "support/AppFolderFiles.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

class PersonaStoreTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }
    static QString path() { return AppFolderFiles::path(QStringLiteral("personas.json")); }
    static void writeFile(const QByteArray& bytes) {
        AppFolderFiles::write(QStringLiteral("personas.json"), bytes);
    }
    static QByteArray readFile() { return AppFolderFiles::read(QStringLiteral("personas.json")); }
    static QStringList names(const PersonaStore& store) {
        QStringList list;
        for (const Persona& p : store.personas())
            list.append(p.name);
        return list;
    }
};

const QStringList kBuiltInNames = {QStringLiteral("Helpful Assistant"), QStringLiteral("Code Reviewer"),
                                   QStringLiteral("Technical Writer"), QStringLiteral("Socratic Tutor")};

TEST_F(PersonaStoreTest, WithoutAFileTheFourBuiltInsAreUsed) {
    PersonaStore store;
    EXPECT_EQ(names(store), kBuiltInNames);
    const QList<Persona>& p = store.personas();
    EXPECT_FALSE(p[0].params);
    ASSERT_TRUE(p[1].params);
    EXPECT_EQ(p[1].params->temperature, 0.3f);
    EXPECT_EQ(p[1].params->topP, 0.95f);
    EXPECT_FALSE(p[1].params->maxTokens || p[1].params->seed || p[1].params->repetitionPenalty);
    ASSERT_TRUE(p[2].params);
    EXPECT_EQ(p[2].params->temperature, 0.5f);
    EXPECT_FALSE(p[3].params);
    EXPECT_EQ(p[1].systemPrompt,
              QStringLiteral(
                  "You are a rigorous senior engineer. Review code for correctness, clarity, performance "
                  "and idiomatic style. Point at concrete lines, propose fixes, and keep praise brief."));
    EXPECT_EQ(
        p[3].systemPrompt,
        QStringLiteral("You are a patient tutor. Guide with questions before revealing answers, adapt to the "
                       "learner's level, and verify understanding with small checks."));
    for (const Persona& persona : p) {
        EXPECT_FALSE(persona.preferredModelID);
        EXPECT_FALSE(persona.id.isNull());
    }
    EXPECT_EQ(PersonaStore().personas(), p); // the same ids all run long
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(PersonaStoreTest, FileContentsTable) {
    const QByteArray one =
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Pirate","systemPrompt":"Arr."})";
    const QByteArray two = R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"Poet","systemPrompt":"",)"
                           R"("params":{"temperature":1.2,"topP":0.9},"unknown":true})";
    const QByteArray noPrompt = R"({"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","name":"Mute"})";
    struct Case {
        QByteArray file;
        QStringList expected;
    };
    const Case cases[] = {
        {"[]", {}},
        {"[" + one + "," + two + "]", {QStringLiteral("Pirate"), QStringLiteral("Poet")}},
        {"[" + one + "," + two + "," + noPrompt + "]", kBuiltInNames},
        {one, kBuiltInNames},
        {"", kBuiltInNames},
        {"[" + one, kBuiltInNames},
        {"[" + QByteArray(two).replace("0.9", "\"0.9\"") + "]", kBuiltInNames},
    };
    for (const Case& c : cases) {
        writeFile(c.file);
        PersonaStore store;
        EXPECT_EQ(names(store), c.expected) << c.file.constData();
        EXPECT_EQ(readFile(), c.file);
    }
}

} // namespace
