#include "Models/LocalModel.h"

#include <gtest/gtest.h>

namespace {

TEST(LocalModel, NameIsTheLastNonEmptyPart) {
    const std::pair<const char*, const char*> cases[] = {
        {"mlx-community/gemma-3-1b-it-qat-4bit", "gemma-3-1b-it-qat-4bit"},
        {"a//b/", "b"},
        {"plain", "plain"},
        {"", ""},
        {"///", "///"},
    };
    for (const auto& [id, name] : cases) {
        LocalModel m;
        m.repoID = QString::fromUtf8(id);
        EXPECT_EQ(m.name(), QString::fromUtf8(name)) << id;
        EXPECT_EQ(shortModelName(m.repoID), QString::fromUtf8(name)) << id;
    }
}

TEST(LocalModel, EveryFieldCountsForEqualityAndHash) {
    LocalModel a;
    a.repoID = QStringLiteral("o/n");
    a.directory = QStringLiteral("/m/o/n");
    a.sizeBytes = 10;
    LocalModel b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));

    b.lastUsed = QDateTime::fromSecsSinceEpoch(1000);
    EXPECT_NE(a, b);

    LocalModel c = a;
    c.contextWindow = 0;
    EXPECT_NE(a, c) << "an absent context window is not 0";

    LocalModel d = a;
    d.defaultParams = GenerationParams{};
    EXPECT_NE(a, d);
}

TEST(LocalModel, JsonLeavesAbsentFieldsOutAndReadsBack) {
    LocalModel m;
    m.repoID = QStringLiteral("o/n");
    m.directory = QStringLiteral("/models/o/n");
    m.sizeBytes = 4096;
    m.contextWindow = 32768;
    const QByteArray bytes = *Json::encode(m.toJson());
    EXPECT_EQ(
        bytes,
        QByteArray(
            R"({"contextWindow":32768,"directory":"file:\/\/\/models\/o\/n","repoID":"o\/n","sizeBytes":4096})"));
    EXPECT_EQ(Json::decode<LocalModel>(bytes), m);
    EXPECT_FALSE(Json::decode<LocalModel>(R"({"repoID":"o/n","sizeBytes":1})").has_value());
}

} // namespace
