/*
 * Checks how generation settings are read from and written to JSON: temperature and topP are
 * required, the other settings may be missing or null, and unknown keys are dropped. read() gives
 * settings or nothing, write() gives compact text or a marker, and the tests hold both against
 * literal texts. Equality and hashing are tested on values built in memory, including signed zero
 * and NaN.
 */
#include "Models/GenerationParams.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

std::optional<GenerationParams> read(const char* text) {
    return Json::decode<GenerationParams>(QByteArray(text));
}

QByteArray write(const GenerationParams& p) {
    return Json::encode(p.toJson()).value_or("<failed>");
}

TEST(GenerationParams, DefaultIsTheTwoRequiredKeys) {
    // The floats are written with the fewest digits that restore them; 0.7f widened to double
    // would print as 0.699999988079071.
    EXPECT_EQ(write(GenerationParams()), R"({"temperature":0.7,"topP":0.95})");
    EXPECT_EQ(read(R"({"temperature":0.7,"topP":0.95})"), GenerationParams());
}

TEST(GenerationParams, DecodingTable) {
    GenerationParams full;
    full.temperature = 1.25f;
    full.topP = 2.0f; // no range rule
    full.repetitionPenalty = 1.1f;
    full.maxTokens = 0;
    full.seed = std::numeric_limits<quint64>::max();
    GenerationParams cold;
    cold.temperature = -0.5f;

    struct Case {
        const char* text;
        std::optional<GenerationParams> expected;
    };
    // The largest seed has to be read exactly, since a double would round it up to 2^64, which no
    // longer fits. 1e39 is beyond a float, and 9223372036854775808 is one more than a signed
    // 64-bit integer holds.
    const Case cases[] = {
        {R"({"temperature":0.7,"topP":0.95,"maxTokens":null,"extra":[1]})", GenerationParams()},
        {R"({"temperature":1.25,"topP":2,"repetitionPenalty":1.1,"maxTokens":0,"seed":18446744073709551615})",
         full},
        {R"({"temperature":-0.5,"topP":0.95,"seed":null,"repetitionPenalty":null})", cold},
        {R"({"temperature":0.7})", std::nullopt},
        {R"({"temperature":null,"topP":0.95})", std::nullopt},
        {R"({"temperature":"0.7","topP":0.95})", std::nullopt},
        {R"({"temperature":1e39,"topP":0.95})", std::nullopt},
        {R"({"temperature":0.7,"topP":0.95,"seed":-1})", std::nullopt},
        {R"({"temperature":0.7,"topP":0.95,"seed":1.5})", std::nullopt},
        {R"({"temperature":0.7,"topP":0.95,"maxTokens":2.5})", std::nullopt},
        {R"({"temperature":0.7,"topP":0.95,"maxTokens":9223372036854775808})", std::nullopt},
        {R"({"temperature":0.7,"topP":0.95,"maxTokens":"5"})", std::nullopt},
        {R"([0.7,0.95])", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(GenerationParams, FullRecordRoundTripsExactly) {
    // The keys are already sorted and the numbers in shortest form, so output can equal input. A
    // negative maxTokens passes, unlike a negative seed.
    const QByteArray text =
        R"({"maxTokens":-3,"repetitionPenalty":1.1,"seed":18446744073709551615,"temperature":0.3,"topP":1})";
    const auto p = read(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(write(*p), text);
}

TEST(GenerationParams, UnknownKeysAreDroppedOnTheNextWrite) {
    const auto p = read(R"({"topP":0.5,"future":{"x":1},"temperature":0.25})");
    ASSERT_TRUE(p);
    EXPECT_EQ(write(*p), R"({"temperature":0.25,"topP":0.5})");
}

TEST(GenerationParams, EqualityAndHash) {
    GenerationParams zero, negativeZero;
    zero.temperature = 0.0f;
    negativeZero.temperature = -0.0f;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(qHash(zero), qHash(negativeZero));
    EXPECT_EQ(qHash(zero, 7), qHash(negativeZero, 7));

    GenerationParams bounded;
    // A limit of 0 is a value and gets written, while an unset limit leaves no key.
    bounded.maxTokens = 0;
    EXPECT_NE(bounded, GenerationParams());
    EXPECT_NE(write(bounded), write(GenerationParams()));

    GenerationParams nan;
    nan.topP = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(nan, nan);
    EXPECT_FALSE(Json::encode(nan.toJson()));

    GenerationParams seeded, otherSeed;
    seeded.seed = 1;
    otherSeed.seed = 2;
    EXPECT_NE(seeded, otherSeed);
    // Unequal values may share a hash in general; that these do not shows that the seed takes
    // part.
    EXPECT_NE(qHash(seeded), qHash(otherSeed));
}

} // namespace
