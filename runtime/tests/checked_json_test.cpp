// The configuration's and the tokenizer's JSON reads share one core and keep their own rules: the
// same values, accepted or refused, each with its own error.
#include "models/json.h"
#include "tokenizer/json.h"

#include <functional>
#include <gtest/gtest.h>
#include <orvik/errors.h>
#include <simdjson.h>
#include <string>

using namespace orvik;

namespace {

// What a read made of `value`, as text: the value, "absent", or the error's message.
template <class T> std::string outcome(const std::function<std::optional<T>()>& read) {
    try {
        const std::optional<T> v = read();
        if (!v)
            return "absent";
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
            return "'" + std::string(*v) + "'";
        else
            return std::to_string(*v);
    } catch (const ModelError& e) {
        return e.what();
    }
}

struct Reads {
    std::string config;
    std::string tokenizer;
};

enum class Kind { integer, number, boolean, text };

// The field "v" holding `value`, read by the configuration's and the tokenizer's helpers.
Reads read(Kind kind, const std::string& value) {
    const std::string text = "{\"v\": " + value + "}";
    json::Document document(text, "config.json");
    const simdjson::dom::object root = document.root();
    simdjson::dom::parser parser;
    simdjson::padded_string padded(text);
    const simdjson::dom::element element = parser.parse(padded).value();
    const auto tokenizerValue = [&]<class T>(std::function<T(tok::Json)> as) {
        return outcome<T>([&]() -> std::optional<T> {
            const std::optional<tok::Json> v = tok::member(element, "v");
            return v ? std::optional<T>(as(*v)) : std::nullopt;
        });
    };
    switch (kind) {
    case Kind::integer:
        return {outcome<int64_t>([&] { return json::intField(root, "v", "config.json"); }),
                tokenizerValue(
                    std::function<int64_t(tok::Json)>([](tok::Json v) { return tok::asInt(v, "v"); }))};
    case Kind::number:
        return {outcome<double>([&] { return json::numberField(root, "v", "config.json"); }),
                tokenizerValue(
                    std::function<double(tok::Json)>([](tok::Json v) { return tok::asDouble(v, "v"); }))};
    case Kind::boolean:
        return {
            outcome<bool>([&] { return json::boolField(root, "v", "config.json"); }),
            tokenizerValue(std::function<bool(tok::Json)>([](tok::Json v) { return tok::asBool(v, "v"); }))};
    case Kind::text:
        return {outcome<std::string>([&] { return json::stringField(root, "v", "config.json"); }),
                tokenizerValue(std::function<std::string_view(tok::Json)>(
                    [](tok::Json v) { return tok::asString(v, "v"); }))};
    }
    return {};
}

} // namespace

TEST(CheckedJson, EachReaderKeepsWhatItAcceptsAndItsOwnError) {
    struct Case {
        Kind kind;
        std::string value;
        std::string config;
        std::string tokenizer;
    };
    const std::string notInteger = "tokenizer.json: v: expected an integer";
    const std::vector<Case> cases = {
        {Kind::integer, "7", "7", "7"},
        {Kind::integer, "-3", "-3", "-3"},
        // Python writes some configuration integers as whole doubles; a token id is never one.
        {Kind::integer, "7.0", "7", notInteger},
        {Kind::integer, "7.5", "config.json: \"v\" is not a whole number", notInteger},
        {Kind::integer, "18446744073709551615", "config.json: \"v\" is too large", notInteger},
        {Kind::integer, "\"7\"", "config.json: \"v\" is not a number", notInteger},
        {Kind::integer, "null", "absent", "absent"},
        {Kind::number, "3", std::to_string(3.0), std::to_string(3.0)},
        {Kind::number, "0.25", std::to_string(0.25), std::to_string(0.25)},
        {Kind::number, "true", "config.json: \"v\" is not a number", "tokenizer.json: v: expected a number"},
        // The configuration's files may hold Python's Infinity, read as the largest double.
        {Kind::number, "1.7976931348623157e308", std::to_string(1.7976931348623157e308),
         std::to_string(1.7976931348623157e308)},
        {Kind::boolean, "true", "1", "1"},
        {Kind::boolean, "1", "config.json: \"v\" is not true or false",
         "tokenizer.json: v: expected true or false"},
        {Kind::text, "\"a\"", "'a'", "'a'"},
        {Kind::text, "5", "config.json: \"v\" is not a text", "tokenizer.json: v: expected a text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const Reads reads = read(c.kind, c.value);
        EXPECT_EQ(reads.config, c.config);
        EXPECT_EQ(reads.tokenizer, c.tokenizer);
    }
}

TEST(CheckedJson, ObjectsListsAndMembersOfWhatIsNoObject) {
    simdjson::dom::parser parser;
    simdjson::padded_string text(std::string(R"({"o": {"k": 1}, "l": [1], "n": null})"));
    const simdjson::dom::element doc = parser.parse(text).value();
    json::Document document(std::string_view(text.data(), text.size()), "config.json");

    EXPECT_TRUE(json::objectField(document.root(), "o", "config.json").has_value());
    EXPECT_FALSE(json::objectField(document.root(), "n", "config.json").has_value()) << "null is absent";
    EXPECT_THROW(json::objectField(document.root(), "l", "config.json"), ModelError);

    EXPECT_NO_THROW(tok::asObject(*tok::member(doc, "o"), "o"));
    EXPECT_NO_THROW(tok::asArray(*tok::member(doc, "l"), "l"));
    EXPECT_THROW(tok::asArray(*tok::member(doc, "o"), "o"), TokenizerError);
    EXPECT_THROW(tok::asObject(*tok::member(doc, "l"), "l"), TokenizerError);
    // A member of a list or a number is absent, not an error.
    EXPECT_EQ(tok::member(*tok::member(doc, "l"), "k"), std::nullopt);
    EXPECT_EQ(tok::member(doc, "n"), std::nullopt);
}
