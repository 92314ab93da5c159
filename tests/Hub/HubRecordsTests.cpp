/*
 * Checks how search results and repository listings are decoded from JSON into HubService records,
 * without any network. Search snippets pass through decodeSearch, which yields either the records
 * or the error text; two small helpers on top of it unwrap a single record or ask whether decoding
 * failed. The tests settle which fields may be missing, which wrong types refuse the whole answer,
 * and how records compare and hash. Listing entries are decoded directly.
 */
#include "Hub/HubService.h"
#include "Models/Json.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

// Decodes one search answer the way the client does; the failure's debug text when it fails.
std::variant<QList<HubService::ModelSummary>, std::string> decodeSearch(const QByteArray& json) {
    // Index 0 of the result holds the records and index 1 the error text, and the helpers below
    // rely on that order. Exceptions of other types pass through and fail the test.
    try {
        return Json::fromJson<QList<HubService::ModelSummary>>(*Json::parse(json));
    } catch (const Json::Error& e) {
        return std::string(e.what());
    }
}

// Wraps the object in an array, because the decoder expects a list. A failed decode is recorded
// with its text and an empty record is returned, so the remaining checks still run.
HubService::ModelSummary only(const QByteArray& objectJson) {
    const auto decoded = decodeSearch("[" + objectJson + "]");
    if (const auto* error = std::get_if<std::string>(&decoded)) {
        ADD_FAILURE() << objectJson.toStdString() << ": " << *error;
        return {};
    }
    // value(0) gives a default record if the list is empty, where indexing would be out of range.
    return std::get<0>(decoded).value(0);
}

bool fails(const QByteArray& objectJson) {
    return decodeSearch("[" + objectJson + "]").index() == 1;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), QTimeZone::utc());
}

} // namespace

TEST(HubRecords, ASearchResultNeedsOnlyItsId) {
    const auto s = only(R"({"id":"o/n","unknown":{"ignored":true}})");
    EXPECT_EQ(s.id, "o/n");
    // Tests whether each optional is present, not its value: a likes count of 0 would still count
    // as set.
    EXPECT_FALSE(s.likes || s.downloads || s.gated || s.tags || s.createdAt || s.config);
    EXPECT_TRUE(fails(R"({"likes":1})"));
    // A number is not converted to text, so an id of the wrong type is refused just like a missing
    // one.
    EXPECT_TRUE(fails(R"({"id":7})"));

    const auto full = only(R"({"id":"o/n","likes":3,"downloads":4000,"tags":["mlx","4-bit"],
                                "config":{"model_type":"qwen3","architectures":["X"]}})");
    EXPECT_EQ(full.likes, 3);
    EXPECT_EQ(full.downloads, 4000);
    EXPECT_EQ(full.tags, QStringList({"mlx", "4-bit"}));
    // The extra architectures entry is ignored, so the record equals one holding the model type
    // alone.
    EXPECT_EQ(full.config, HubService::ModelConfigInfo{QStringLiteral("qwen3")});
}

TEST(HubRecords, ReadsTheGatedFlagOrModeAndRefusesAnythingElse) {
    using G = HubService::GatedValue;
    // An explicit false is a value of its own, while null and an absent field both mean that
    // nothing is known.
    const std::pair<const char*, std::optional<G>> cases[] = {
        {R"("gated":false)", G::flag(false)},   {R"("gated":true)", G::flag(true)},
        {R"("gated":"auto")", G::mode("auto")}, {R"("gated":"manual")", G::mode("manual")},
        {R"("gated":null)", std::nullopt},      {R"("likes":1)", std::nullopt},
    };
    for (const auto& [field, expected] : cases)
        EXPECT_EQ(only(QByteArray(R"({"id":"o/n",)") + field + "}").gated, expected) << field;
    // One wrong type refuses the answer instead of leaving the field empty.
    for (const char* bad : {R"("gated":7)", R"("gated":[true])", R"("gated":{})"})
        EXPECT_TRUE(fails(QByteArray(R"({"id":"o/n",)") + bad + "}")) << bad;
}

TEST(HubRecords, ReadsDatesWithAndWithoutFractionsAndNamesABadOne) {
    // The offset row is moved to UTC: 03:04:05.5 at +02:00 is 01:04:05.500, and the fraction .5
    // means 500 ms, not 5.
    const std::pair<const char*, QDateTime> cases[] = {
        {"2024-01-02T03:04:05.123Z", utc(2024, 1, 2, 3, 4, 5, 123)},
        {"2024-01-02T03:04:05Z", utc(2024, 1, 2, 3, 4, 5)},
        {"2024-01-02T03:04:05.5+02:00", utc(2024, 1, 2, 1, 4, 5, 500)},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(only(QByteArray(R"({"id":"o/n","createdAt":")") + text + "\"}").createdAt, expected)
            << text;
    // In turn: no time, no zone, a thirteenth month, and no date at all.
    for (const char* bad : {"2024-01-02", "2024-01-02T03:04:05", "2024-13-02T03:04:05Z", "yesterday"}) {
        const auto decoded = decodeSearch(QByteArray(R"([{"id":"o/n","createdAt":")") + bad + "\"}]");
        // Must stop the test on failure, since std::get<1> throws when the records are held
        // instead.
        ASSERT_EQ(decoded.index(), 1u) << bad;
        EXPECT_EQ(std::get<1>(decoded), std::string("Bad date ") + bad);
    }
    EXPECT_TRUE(fails(R"({"id":"o/n","createdAt":12})"));
}

TEST(HubRecords, TellsAConfigurationWithoutATypeFromNoConfiguration) {
    // An empty object gives a configuration that is present but has no type; null on the next line
    // gives none.
    EXPECT_EQ(only(R"({"id":"o/n","config":{}})").config, HubService::ModelConfigInfo{});
    EXPECT_EQ(only(R"({"id":"o/n","config":null})").config, std::nullopt);
    EXPECT_TRUE(fails(R"({"id":"o/n","config":{"model_type":5}})"));
    EXPECT_TRUE(fails(R"({"id":"o/n","tags":["mlx",3]})"));
}

TEST(HubRecords, ReadsListingEntriesWithOptionalSizesAndLargeFileInfo) {
    const auto entries = Json::fromJson<QList<HubService::RepoFile>>(*Json::parse(R"([
        {"type":"file","path":"config.json"},
        {"type":"file","path":"model.safetensors","size":1000,"lfs":{"oid":"abc123","size":999,"pointerSize":134}},
        {"type":"directory","path":"sub","oid":"x"}])"));
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].size, std::nullopt);
    // The outer size and the one under lfs differ on purpose, 1000 against 999, so a mix-up of the
    // two would show.
    EXPECT_EQ(entries[1].size, 1000);
    EXPECT_EQ(entries[1].lfs, (HubService::RepoFile::LFSInfo{QStringLiteral("abc123"), 999}));
    EXPECT_EQ(entries[2].type, "directory");
    // The path is required, as the id is for a search result.
    EXPECT_THROW(Json::fromJson<QList<HubService::RepoFile>>(*Json::parse(R"([{"type":"file"}])")),
                 Json::Error);
}

TEST(HubRecords, CompareEveryFieldAndHashAlike) {
    const auto a = only(R"({"id":"o/n","downloads":1})");
    const auto b = only(R"({"id":"o/n","downloads":2})");
    EXPECT_NE(a, b) << "same id, different downloads";
    EXPECT_EQ(a, only(R"({"id":"o/n","downloads":1})"));
    // Canonically equivalent texts are equal and hash alike.
    const auto composed = only("{\"id\":\"o/caf\xC3\xA9\"}");
    // The first text stores é as one code point (C3 A9), the second as e followed by a combining
    // accent (CC 81). Comparing code units would call them different. Equal records must also hash
    // alike, or hashed containers would miss them.
    const auto decomposed = only("{\"id\":\"o/cafe\xCC\x81\"}");
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(qHash(composed), qHash(decomposed));
}
