/*
 * Fixes the rules of the JSON layer in both directions: which texts are accepted, how strictly a
 * value converts to a C++ type, and the exact bytes written in each style. Reading has two stages,
 * since parsing checks the whole document while a conversion throws only when a caller asks for a
 * type the value does not fit; decode turns such a throw into an empty result. Writing fails as a
 * whole when any part has no JSON form. Further tests cover arrays read element by element and
 * arrays kept as raw text, both held against the ordinary parser.
 */
#include "Models/Json.h"

#include <QTimeZone>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using Json::Value;

std::optional<Value> root(const char* text) {
    return Json::parse(QByteArray(text));
}

// Reads `text` as a one-element array and applies `get` to the element.
template <typename F> auto element(const char* text, F get) {
    // A reader that throws Json::Error comes out of decode as an empty optional, which lets the
    // tables below list refused input as nullopt. The text is put between the brackets as it
    // stands, so 1e3 becomes [1e3] and a string has to bring its own quotes.
    return Json::decode(QByteArray("[") + text + "]", [&](const Value& v) { return get(v.toArray().at(0)); });
}

TEST(JsonRead, RefusesDocumentsThatAreNotStrictJson) {
    const QByteArray cases[] = {
        "",
        "   ",
        "{",
        "{\"a\":1",
        "{\"a\":1}x",
        "{\"a\":1} {}",
        "{'a':1}",
        "{\"a\":1,}",
        "[1,]",
        "NaN",
        "[Infinity]",
        "{\"a\":01}",
        "\"\xC3\x28\"",     // invalid UTF-8 sequence
        "\"\xED\xA0\x80\"", // an encoded surrogate
        "\"\xFF\"",
        "\"\\ud800\"", // an escaped lone surrogate
        "\"\\udc00\\ud800\"",
    };
    for (const QByteArray& text : cases)
        EXPECT_FALSE(Json::parse(text).has_value()) << text.constData();
}

// The elements of a root array are found by a scan of their own before each is parsed: it must
// accept exactly the arrays the whole-document parser accepts, and give the same elements.
TEST(JsonRead, ArrayElementsVisitedOneByOneMatchTheWholeDocument) {
    // Brackets and quotes inside strings are the traps for a scan. In "b\"]" the quote is escaped,
    // so the bracket after it closes nothing; in "c\\" the backslash is the escaped character, so
    // the next quote does end the string. 18446744073709551616 fits no 64-bit integer but is still
    // a valid element.
    const QByteArray cases[] = {
        "[]",
        " \n[ \t]\r\n",
        "[1]",
        "[1,2 , 3]",
        "[-1.5e3, true, false, null]",
        R"(["a", "b\"]", "c\\", "d\\\"e", "\\\\"])",
        R"([{"k": "v]}"}, [[], {}], {"a": [1, {"b": "\\"}]}])",
        R"(["✓ 👋", "\u00e9"])",
        "[18446744073709551616, 1]",
        "[",
        "]",
        "[1,]",
        "[,1]",
        "[1 2]",
        "[1]]",
        "[[1]",
        "[1] x",
        "[1]\n[2]",
        "[{\"a\": 1]]",
        "[{\"a\": 1}}]",
        "[\"open]",
        "[\"a\\\"]",
        "[tru]",
        "[1, nul]",
        "[01]",
        "[\"\x01\"]",
        "[\"\xff\"]",
        "\xEF\xBB\xBF[1]",
        "{\"a\": [1]}",
        "1",
        "",
    };
    for (const QByteArray& text : cases) {
        SCOPED_TRACE(text.toStdString());
        const std::optional<Value> whole = Json::parse(text);
        const bool isArray = whole && whole->type() == Value::Type::Array;
        std::vector<QByteArray> visited;
        // The count callback has to run before the first element arrives, because the other one
        // writes straight into visited[i]. Storing by index means that the order of the visits
        // does not matter here.
        const bool read = Json::visitArrayElements(
            text, 2, [&](size_t count) { visited.resize(count); },
            [&](size_t i, const Value& element) { visited[i] = Json::encode(element).value_or("?"); });
        // A valid document with another root, such as 1 or an object, must be reported as not
        // read, just like broken text.
        ASSERT_EQ(read, isArray);
        if (!isArray)
            continue;
        // Elements are compared by their encoded text. Both sides use the same fallback, so an
        // element that cannot be encoded would still match itself.
        ASSERT_EQ(visited.size(), whole->toArray().size());
        for (size_t i = 0; i < visited.size(); ++i)
            EXPECT_EQ(visited[i], Json::encode(whole->toArray()[i]).value_or("?")) << i;
    }
}

TEST(JsonRead, IntegersAreWholeAndInRange) {
    struct Case {
        const char* text;
        std::optional<qint64> expected;
    };
    // What counts is the value and not the spelling, so 3.0 and 1e3 are integers.
    // 9223372036854775808 is one above the maximum and 1e19 is further out; both are refused, not
    // clamped.
    const Case cases[] = {
        {"0", 0},
        {"-42", -42},
        {"3.0", 3},
        {"1e3", 1000},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", std::nullopt},
        {"2.5", std::nullopt},
        {"-0.5", std::nullopt},
        {"1e19", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(element(c.text, [](const Value& v) { return v.toInt64(); }), c.expected) << c.text;
}

TEST(JsonRead, UnsignedIntegersAreNeverNegative) {
    struct Case {
        const char* text;
        std::optional<quint64> expected;
    };
    // 1.8446744073709552e19 is exactly 2^64 as a double, one more than the maximum. Comparing it
    // with the maximum converted to double would let it through, because that conversion rounds up
    // to 2^64 too.
    const Case cases[] = {
        {"0", 0u},
        {"18446744073709551615", std::numeric_limits<quint64>::max()},
        {"9223372036854775808", 9223372036854775808ull},
        {"7.0", 7u},
        {"-1", std::nullopt},
        {"-1.0", std::nullopt},
        {"0.5", std::nullopt},
        {"1.8446744073709552e19", std::nullopt},
        {"\"1\"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(element(c.text, [](const Value& v) { return v.toUInt64(); }), c.expected) << c.text;
}

TEST(JsonRead, FloatsMustFitThirtyTwoBits) {
    struct Case {
        const char* text;
        std::optional<float> expected;
    };
    // 3.4028235e38 is slightly above the largest float but rounds back to it, so it passes.
    // 3.40282357e38 lies beyond the halfway point at about 3.402823568e38, where rounding would
    // give infinity, so it is refused.
    const Case cases[] = {
        {"0.7", 0.7f},
        {"1", 1.0f},
        {"-0.0", -0.0f},
        {"3.4028234663852886e38", std::numeric_limits<float>::max()},
        {"3.4028235e38", std::numeric_limits<float>::max()},
        {"3.40282357e38", std::nullopt},
        {"1e39", std::nullopt},
        {"-1e39", std::nullopt},
        {"\"0.7\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(element(c.text, [](const Value& v) { return v.toFloat(); }), c.expected) << c.text;
}

TEST(JsonRead, ScalarsAreNotCoerced) {
    EXPECT_EQ(element("true", [](const Value& v) { return v.toBool(); }), true);
    EXPECT_FALSE(element("1", [](const Value& v) { return v.toBool(); }));
    EXPECT_FALSE(element("\"true\"", [](const Value& v) { return v.toBool(); }));
    EXPECT_EQ(element("\"a\\/b \\u00e9\\ud83d\\ude00\"", [](const Value& v) { return v.toString(); }),
              QString::fromUtf8("a/b \xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(element("12", [](const Value& v) { return v.toString(); }));
    EXPECT_EQ(element("1.5", [](const Value& v) { return v.toDouble(); }), 1.5);
    // JSON has one kind of number, so a whole one reads as a double as well.
    EXPECT_EQ(element("-7", [](const Value& v) { return v.toDouble(); }), -7.0);
    EXPECT_FALSE(element("[]", [](const Value& v) { return v.toObject().size(); }));
    EXPECT_FALSE(element("{}", [](const Value& v) { return v.toArray().size(); }));
}

TEST(JsonRead, UuidsAreCanonicalTextInEitherCase) {
    const QUuid id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    struct Case {
        const char* text;
        bool accepted;
    };
    // QUuid::fromString also takes the form in braces, so the reader needs a stricter check of its
    // own: 36 characters with the hyphens in place. The other refused strings have no hyphens, end
    // in g, which is no hex digit, lack one digit or are empty.
    const Case cases[] = {
        {"\"0F8FAD5B-D9CB-469F-A165-70867728950E\"", true},
        {"\"0f8fad5b-d9cb-469f-a165-70867728950e\"", true},
        {"\"{0f8fad5b-d9cb-469f-a165-70867728950e}\"", false},
        {"\"0f8fad5bd9cb469fa16570867728950e\"", false},
        {"\"0f8fad5b-d9cb-469f-a165-70867728950g\"", false},
        {"\"0f8fad5b-d9cb-469f-a165-70867728950\"", false},
        {"\"\"", false},
        {"1", false},
    };
    for (const Case& c : cases) {
        const auto read = element(c.text, [](const Value& v) { return v.toUuid(); });
        EXPECT_EQ(read.has_value(), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(*read, id) << c.text;
        }
    }
}

// Real models' config.json carry such values in keys nobody reads.
TEST(JsonRead, AnIntegerBeyond64BitsFailsOnlyTheReaderThatAsksForIt) {
    // 18446744073709551616 is 2^64, and -9223372036854775809 is one below the smallest signed
    // 64-bit integer. The digits inside name are part of a string and must not be taken for such a
    // number.
    const QByteArray text =
        R"({"big": 18446744073709551616, "small": -9223372036854775809, "seed": 18446744073709551615,
                              "name": "12345678901234567890123 stays a text", "n": [1, 2.5e3]})";
    const auto value = Json::parse(text);
    ASSERT_TRUE(value.has_value());
    const Json::Object& o = value->toObject();
    EXPECT_EQ(o.at("seed").toUInt64(), std::numeric_limits<quint64>::max()) << "integers that fit stay exact";
    EXPECT_EQ(o.at("name").toString(), QStringLiteral("12345678901234567890123 stays a text"));
    EXPECT_EQ(o.at("n").toArray().at(1).toInt64(), 2500);
    // The document was parsed without complaint; only the conversion to an integer throws.
    EXPECT_THROW(o.at("big").toUInt64(), Json::Error);
    EXPECT_THROW(o.at("big").toInt64(), Json::Error);
    EXPECT_THROW(o.at("small").toInt64(), Json::Error);
    EXPECT_FALSE(Json::parse("[18446744073709551616").has_value()) << "still a whole document or nothing";
}

TEST(JsonRead, DatesAreWholeSecondsInUtc) {
    const QDateTime expected(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    struct Case {
        const char* text;
        bool accepted;
    };
    // The accepted rows all name one instant: 04:34:05 less 1:30 is 03:04:05, and 23:04:05 on
    // January 1 plus four hours passes midnight to the same time on January 2. An offset needs its
    // colon and must stay below 24 hours. February 30 and 24:00:00 are refused instead of rolling
    // over to the next day.
    const Case cases[] = {
        {"\"2024-01-02T03:04:05Z\"", true},
        {"\"2024-01-02T03:04:05.5Z\"", false},
        {"\"2024-01-02T03:04:05+00:00\"", true},
        {"\"2024-01-02T04:34:05+01:30\"", true},
        {"\"2024-01-01T23:04:05-04:00\"", true},
        {"\"2024-01-02T03:04:05+0100\"", false},
        {"\"2024-01-02T03:04:05+24:00\"", false},
        {"\"2024-01-02T03:04:05.5+01:00\"", false},
        {"\"2024-01-02T03:04:05\"", false},
        {"\"2024-01-02 03:04:05Z\"", false},
        {"\"2024-01-02t03:04:05z\"", false},
        {"\"2024-02-30T03:04:05Z\"", false},
        {"\"2024-01-02T24:00:00Z\"", false},
        {"\"2024-1-02T03:04:05Z\"", false},
        {"\"2024-01-02\"", false},
        {"704862245", false},
    };
    for (const Case& c : cases) {
        const auto read = element(c.text, [](const Value& v) { return v.toDate(); });
        EXPECT_EQ(read.has_value(), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(*read, expected);
        }
    }
}

TEST(JsonRead, ReferenceDatesCountSecondsFrom2001) {
    EXPECT_EQ(element("0", [](const Value& v) { return v.toReferenceDate(); }),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()));
    // From 2001-01-01 to 2024-01-02 are 8401 days, or 725846400 seconds; 03:04:05 adds 11045,
    // giving 725857445. The .25 becomes 250 milliseconds.
    EXPECT_EQ(element("725857445.25", [](const Value& v) { return v.toReferenceDate(); }),
              QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 250), QTimeZone::utc()));
    EXPECT_FALSE(element("\"2024-01-02T03:04:05Z\"", [](const Value& v) { return v.toReferenceDate(); }));
    // A finite number, but far beyond the milliseconds that a QDateTime can count.
    EXPECT_FALSE(element("1e300", [](const Value& v) { return v.toReferenceDate(); }));
}

TEST(JsonRead, ObjectsTellMissingAndNullApart) {
    const auto doc = root(R"({"a":1,"n":null,"a2":{"b":[true]},"a":2})");
    ASSERT_TRUE(doc);
    const Json::Object& o = doc->toObject();
    EXPECT_EQ(o.at("a").toInt64(), 2); // a repeated key keeps its last value
    EXPECT_EQ(o.size(), 3);
    // find() gives nullptr for null and for missing, which suits optional members; contains() is
    // what tells the two apart. at() throws for both, which suits required ones.
    EXPECT_EQ(o.find("n"), nullptr);
    EXPECT_EQ(o.find("missing"), nullptr);
    EXPECT_TRUE(o.contains("n"));
    EXPECT_THROW(o.at("n"), Json::Error);
    EXPECT_THROW(o.at("missing"), Json::Error);
    EXPECT_TRUE(o.at("a2").toObject().at("b").toArray().at(0).toBool());
}

// ---- Writing ----

QByteArray shared(const Value& v) {
    // Without a style argument, encode uses the shared form.
    return Json::encode(v).value_or("<failed>");
}

TEST(JsonRead, AKeptArrayStaysTheTextItWasAndTheRestIsRead) {
    struct Case {
        const char* text;
        const char* kept; // nullptr: read as parse() reads it
    };
    const Case cases[] = {
        {R"({"a":1,"m":[1,"x"]})", R"([1,"x"])"},
        {R"({ "m" : [ {"t":"]}\"[\\"} , [] ] , "a":{"m":2}})", R"([ {"t":"]}\"[\\"} , [] ])"},
        {R"({"m":[1],"a":"m","m":[2, 3]})", "[2, 3]"},
        {R"({"m":[123456789012345678901234567890]})", "[123456789012345678901234567890]"},
        {R"({"m":"text"})", nullptr},
        {R"({"a":[1]})", nullptr},
        {R"([{"m":[1]}])", nullptr},
        {R"({"n":{"m":[1]}})", nullptr},
        {R"({"\u006d":[1]})", nullptr},
        {R"({"m":[1],"\u006d":[2]})", nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<Value> read = Json::parse(QByteArray(c.text), "m");
        ASSERT_TRUE(read) << c.text;
        if (c.kept) {
            EXPECT_EQ(read->toObject().at("m").toEncoded(), QByteArray(c.kept)) << c.text;
            // Keeping the text must not change which keys exist: the row with m twice has two keys
            // either way.
            EXPECT_EQ(read->toObject().size(), Json::parse(QByteArray(c.text))->toObject().size()) << c.text;
        } else {
            EXPECT_EQ(Json::encode(*read), Json::encode(*Json::parse(QByteArray(c.text)))) << c.text;
        }
    }
    // Kept text is still checked. A trailing comma fails the parse, and so does \x, which is no
    // JSON escape and stands here as plain characters because the literal is raw.
    EXPECT_FALSE(Json::parse(QByteArray(R"({"m":[1,]})"), "m"));
    EXPECT_FALSE(Json::parse(QByteArray(R"({"m":["\xFF"]})"), "m"));
}

TEST(JsonRead, VisitingAKeysTextsDecodesEachAndPassesOverTheRest) {
    // Four of the eight elements give a text. The number, the bare string, the object without c
    // and the c one level down are passed over, and of the repeated key only the last value is
    // reported.
    const QByteArray text = R"([{"c":"a\nb","d":"x"},{"c":"\u00e9\/\ud83d\ude00"},{"c":5},"c",{"d":"y"},)"
                            R"({"c":"old","c":"new"},{"e":{"c":"deep"}},{"c":""}])";
    QStringList seen;
    // The view is turned into a QString inside the callback, so nothing here needs its bytes to
    // outlive the call.
    EXPECT_TRUE(Json::visitStrings(text, "c", [&](std::string_view s) {
        seen.append(QString::fromUtf8(s.data(), qsizetype(s.size())));
    }));
    // A null QString equals an empty one, so the last entry checks that an empty text is reported
    // and not skipped.
    EXPECT_EQ(seen,
              (QStringList{QStringLiteral("a\nb"), QStringLiteral("é/😀"), QStringLiteral("new"), QString()}));
    // The third text breaks off after a good first element, and the callback must still not run.
    // The whole text therefore has to be checked before the first string is handed over.
    for (const char* other : {R"({"c":"x"})", R"("c")", R"([{"c":"x"},)", ""})
        EXPECT_FALSE(Json::visitStrings(QByteArray(other), "c", [](std::string_view) { FAIL(); })) << other;
}

TEST(JsonWrite, NumbersTakeTheirShortestRoundTripForm) {
    struct Case {
        Value value;
        const char* expected;
    };
    // A number gets the fewest digits that read back to the same value in its own type, so 0.7f is
    // 0.7, while 0.1 + 0.2 needs all 17 digits because it is not the double nearest to 0.3. The
    // smallest qint64 is written as a subtraction because 9223372036854775808 does not fit in a
    // long long literal.
    const Case cases[] = {
        {0.7f, "0.7"},
        {0.95f, "0.95"},
        {0.1f, "0.1"},
        {42.0, "42"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0"},
        {1e21, "1e+21"},
        {qint64(-9223372036854775807LL - 1), "-9223372036854775808"},
        {std::numeric_limits<quint64>::max(), "18446744073709551615"},
        {3, "3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shared(c.value), c.expected) << c.expected;
}

TEST(JsonWrite, FloatsReadBackUnchanged) {
    // The list includes both ends of the positive range: 3.4028235e38f is the largest float and
    // 1e-45f becomes the smallest denormal one.
    for (float f : {0.7f, 0.95f, 1.1f, 3.4028235e38f, 1e-45f, 0.3333333f, 123456.79f}) {
        const auto bytes = Json::encode(Json::Array{f});
        ASSERT_TRUE(bytes);
        EXPECT_EQ(Json::decode(*bytes, [](const Value& v) { return v.toArray().at(0).toFloat(); }), f)
            << bytes->constData();
    }
}

TEST(JsonWrite, NonFiniteNumbersFailTheWholeDocument) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        Json::Object o;
        o.insert("fine", 1);
        // The bad number sits inside an array, after a member that is fine, so a partly written
        // result would be noticed.
        o.insert("bad", Json::Array{Value(bad)});
        for (Json::Style style :
             {Json::Style::Shared, Json::Style::SharedPretty, Json::Style::PlatformDefault})
            EXPECT_FALSE(Json::encode(o, style));
    }
    EXPECT_FALSE(Json::encode(Value(std::numeric_limits<float>::infinity())));
}

TEST(JsonWrite, TextsAreEscapedLikeThePlatformCoder) {
    struct Case {
        QString text;
        const char* expected;
    };
    const Case cases[] = {
        {QStringLiteral("mlx-community/Qwen"), R"("mlx-community\/Qwen")"},
        {QStringLiteral("say \"hi\" \\ now"), R"("say \"hi\" \\ now")"},
        {QStringLiteral("a\nb\tc\rd\be\ff"), R"("a\nb\tc\rd\be\ff")"},
        {QString(QChar(0x01)) + QChar(0x1f), R"("\u0001\u001f")"},
        {QString::fromUtf8("\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"),
         "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
        {QString(), R"("")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shared(c.text), c.expected) << c.expected;
}

TEST(JsonWrite, LoneSurrogatesAreRefused) {
    // A QString can hold half of a surrogate pair but UTF-8 cannot, so encoding fails instead of
    // putting in a replacement character. The cases are a high half alone, a low half before a
    // letter and a high half between letters.
    for (const QString& bad : {QString(QChar(0xD800)), QString(QChar(0xDC00)) + u'a',
                               QStringLiteral("x") + QChar(0xD83D) + QStringLiteral("y")})
        EXPECT_FALSE(Json::encode(Json::Array{bad}));
}

// Built to make the styles differ: keys out of order at both levels, empty containers, a null, and
// a time ending in .999.
Json::Object sample() {
    Json::Object inner;
    inner.insert("z", true);
    inner.insert("a", Value());
    Json::Object o;
    o.insert("updatedAt", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 999), QTimeZone::utc()));
    o.insert("b", Json::Array{1, QStringLiteral("x/y")});
    o.insert("a", inner);
    o.insert("empty", Json::Array{});
    o.insert("none", Json::Object{});
    return o;
}

TEST(JsonWrite, SharedFormIsSortedAndCompact) {
    EXPECT_EQ(
        shared(sample()),
        R"({"a":{"a":null,"z":true},"b":[1,"x\/y"],"empty":[],"none":{},"updatedAt":"2024-01-02T03:04:05Z"})");
}

TEST(JsonWrite, PrettyFormIsSortedAndIndented) {
    // Empty containers stay on one line, and the colon has a space on both sides.
    EXPECT_EQ(Json::encode(sample(), Json::Style::SharedPretty).value_or("<failed>"),
              "{\n"
              "  \"a\" : {\n"
              "    \"a\" : null,\n"
              "    \"z\" : true\n"
              "  },\n"
              "  \"b\" : [\n"
              "    1,\n"
              "    \"x\\/y\"\n"
              "  ],\n"
              "  \"empty\" : [],\n"
              "  \"none\" : {},\n"
              "  \"updatedAt\" : \"2024-01-02T03:04:05Z\"\n"
              "}");
}

TEST(JsonWrite, PlatformDefaultKeepsInsertionOrderAndCountsSecondsFrom2001) {
    // The same instant as in the shared form, but as a number and with its .999 kept.
    EXPECT_EQ(Json::encode(sample(), Json::Style::PlatformDefault).value_or("<failed>"),
              R"({"updatedAt":725857445.999,"b":[1,"x\/y"],"a":{"z":true,"a":null},"empty":[],"none":{}})");
}

TEST(JsonWrite, DatesDropTheFractionAndConvertToUtc) {
    // The zone is 7200 seconds ahead of UTC, so 05:04:05.900 is 03:04:05.900 in UTC, and the
    // fraction is then cut.
    const QDateTime local(QDate(2024, 1, 2), QTime(5, 4, 5, 900), QTimeZone(7200));
    EXPECT_EQ(shared(local), R"("2024-01-02T03:04:05Z")");
    // An invalid date is refused; it does not become null.
    EXPECT_FALSE(Json::encode(QDateTime()));
    const auto back =
        Json::decode(shared(Json::Array{local}), [](const Value& v) { return v.toArray().at(0).toDate(); });
    EXPECT_EQ(back, QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
}

// Dates are written from their instant by calendar arithmetic: the text is the one the calendar
// gives, across leap days, centuries, the epoch and the ends of the range.
TEST(JsonWrite, DatesMatchTheCalendarAcrossTheRange) {
    const QTimeZone utc = QTimeZone::utc();
    struct Case {
        QDateTime date;
        const char* expected; // nullptr: refused
    };
    // 1969-12-31T23:59:59.500 lies 500 milliseconds before the epoch, so dropping the fraction has
    // to round down; rounding toward zero would give 1970. 1900 has no February 29 but 1600 and
    // 2000 do. Years outside 1 to 9999 are refused, and since Qt has no year 0, the last row is
    // the second just before the first accepted one.
    const Case cases[] = {
        {QDateTime(QDate(1970, 1, 1), QTime(0, 0), utc), R"("1970-01-01T00:00:00Z")"},
        {QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59, 500), utc), R"("1969-12-31T23:59:59Z")"},
        {QDateTime(QDate(2000, 2, 29), QTime(12, 0), utc), R"("2000-02-29T12:00:00Z")"},
        {QDateTime(QDate(1900, 3, 1), QTime(0, 0, 1), utc), R"("1900-03-01T00:00:01Z")"},
        {QDateTime(QDate(1600, 2, 29), QTime(6, 7, 8), utc), R"("1600-02-29T06:07:08Z")"},
        {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59), utc), R"("2024-12-31T23:59:59Z")"},
        {QDateTime(QDate(1, 1, 1), QTime(0, 0), utc), R"("0001-01-01T00:00:00Z")"},
        {QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), utc), R"("9999-12-31T23:59:59Z")"},
        {QDateTime(QDate(10000, 1, 1), QTime(0, 0), utc), nullptr},
        {QDateTime(QDate(-1, 12, 31), QTime(23, 59, 59), utc), nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<QByteArray> text = Json::encode(c.date);
        EXPECT_EQ(text.has_value(), c.expected != nullptr) << c.date.toString(Qt::ISODate).toStdString();
        if (c.expected) {
            EXPECT_EQ(text.value_or("<failed>"), c.expected);
            // The text has 20 characters between its quotes, and formatDate gives it without them.
            EXPECT_EQ(Json::formatDate(c.date).toUtf8(), QByteArray(c.expected).mid(1, 20));
            const QTime t = c.date.time();
            // The expected time is rebuilt from whole seconds, because the 1969 row has a fraction
            // that the text no longer holds.
            EXPECT_EQ(element(c.expected, [](const Value& v) { return v.toDate(); }),
                      QDateTime(c.date.date(), QTime(t.hour(), t.minute(), t.second()), utc))
                << c.expected;
        }
    }
}

TEST(JsonWrite, SharedFormReadsBackToTheSameBytes) {
    const QByteArray text =
        R"({"a":[1,-2,18446744073709551615,0.5,"\u00e9\/"],"b":{"c":false,"d":null},"e":"2024-01-02T03:04:05Z"})";
    const auto doc = Json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Json::encode(*doc).value_or("<failed>"),
              "{\"a\":[1,-2,18446744073709551615,0.5,\"\xC3\xA9\\/\"],\"b\":{\"c\":false,\"d\":null},"
              "\"e\":\"2024-01-02T03:04:05Z\"}");
}

} // namespace

TEST(JsonWrite, EncodedTextGoesInAsItIsOnlyInTheSharedForm) {
    // Spaces, unsorted keys and an escaped é are things the encoder would not write itself, so
    // finding them in the output shows that the text was copied in.
    const QByteArray text = R"([ {"b":1,"a":"\/\u00e9"} ])";
    Json::Object o;
    o.insert("z", Value::encoded(text));
    o.insert("k", 1);
    EXPECT_EQ(Json::encode(o), QByteArray(R"({"k":1,"z":)") + text + "}");
    // The other styles parse the text and lay it out like any other value.
    for (Json::Style style : {Json::Style::SharedPretty, Json::Style::PlatformDefault})
        EXPECT_EQ(Json::encode(Value::encoded(text), style, 1), Json::encode(*Json::parse(text), style, 1));
    for (const char* broken : {"[1,", "", "[1] [2]", "[\"\xFF\"]", "[1]x"}) {
        // The insert has to replace the earlier z, or valid text would still be encoded.
        // Value::encoded takes broken text without complaint; the check comes in encode, also in
        // the shared form, where good text is copied unchanged.
        o.insert("z", Value::encoded(QByteArray(broken)));
        EXPECT_FALSE(Json::encode(o)) << broken;
        EXPECT_FALSE(Json::encode(o, Json::Style::SharedPretty)) << broken;
    }
}
