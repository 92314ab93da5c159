/*
 * Pins the stored form of a conversation by decoding a fixed JSON text, encoding the result and
 * comparing bytes, then doing the same after small edits to the text. Text comes in through
 * read(), which gives nothing when it is refused, and goes out through write(), which gives a
 * marker text when encoding fails. A second way in parses the file but holds the messages as raw
 * text until they are unpacked, and equality has to hold across both forms. The tests share
 * constants and helpers but no changing state, so their order does not matter.
 */
#include "Models/Conversation.h"

#include <QTimeZone>
#include <gtest/gtest.h>
#include <limits>

namespace {

// A complete conversation file in the shared form, keys sorted.
const char* const kGolden =
    R"({"createdAt":"2024-01-02T03:04:05Z","id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
    R"("messages":[{"content":"Hi \/ there","date":"2024-01-02T03:04:06Z","id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","role":"user"},)"
    R"({"content":"Bonjour \u00e9t\u00e9","date":"2024-01-02T03:04:09Z","id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","role":"assistant",)"
    R"("stats":{"generationTokenCount":12,"peakMemoryBytes":1073741824,"promptTokenCount":30,"timeToFirstToken":0.25,"tokensPerSecond":42},)"
    R"("thinking":"hmm"}],)"
    R"("modelID":"mlx-community\/Qwen3-4B-4bit","params":{"seed":7,"temperature":0.7,"topP":0.95},"pinned":true,)"
    R"("systemPrompt":"","title":"Trip","updatedAt":"2024-01-02T03:04:09Z"})";

std::optional<Conversation> read(const QByteArray& text) {
    return Json::decode<Conversation>(text);
}

// The marker is not JSON, so a failed encode shows up as a readable mismatch in a comparison of
// bytes.
QByteArray write(const Conversation& c) {
    return Json::encode(c.toJson()).value_or("<failed>");
}

// Times are UTC with no milliseconds, so they survive a write that keeps whole seconds only.
QDateTime at(int h, int m, int s) {
    return QDateTime(QDate(2024, 1, 2), QTime(h, m, s), QTimeZone::utc());
}

// Ids are random on each call, so two samples are not equal; tests that need equal values copy one
// sample. The role stays at its default, which must not be system, because the equality test sets
// system and expects a difference.
Conversation sample() {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("New Chat");
    c.createdAt = c.updatedAt = at(10, 0, 0);
    Message m;
    m.id = QUuid::createUuid();
    m.content = QStringLiteral("hello");
    m.date = at(10, 0, 1);
    c.messages.append(m);
    return c;
}

TEST(Conversation, GoldenFileDecodesAndWritesBackByteForByte) {
    const auto c = read(kGolden);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->modelID, QStringLiteral("mlx-community/Qwen3-4B-4bit"));
    // An empty prompt is a value of its own and not the same as a missing one; the equality test
    // relies on this too.
    EXPECT_EQ(c->systemPrompt, QString(""));
    ASSERT_EQ(c->messages.size(), 2);
    EXPECT_EQ(c->messages[1].role, Message::Role::assistant);
    EXPECT_EQ(c->messages[1].content, QString::fromUtf8("Bonjour \xC3\xA9t\xC3\xA9"));
    ASSERT_TRUE(c->messages[1].stats);
    EXPECT_EQ(c->messages[1].stats->peakMemoryBytes, 1073741824);
    EXPECT_EQ(c->params.seed, 7u);
    EXPECT_EQ(write(*c),
              QByteArray(kGolden).replace("\\u00e9", "\xC3\xA9")); // non-ASCII is written as plain UTF-8
}

// Letter case carries no meaning in a UUID, but the written form has just one, so a file with
// lower-case ids changes on its first rewrite.
TEST(Conversation, LowerCaseIdReadsAsTheSameUuidAndWritesUpperCase) {
    QByteArray text(kGolden);
    text.replace("0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto c = read(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, QUuid::fromString(QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E")));
    EXPECT_TRUE(write(*c).contains("\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\""));
}

// The golden file with one piece replaced: does it still decode?
TEST(Conversation, DecodingVariants) {
    struct Case {
        const char* from;
        const char* to;
        bool accepted;
    };
    // The trailing comma belongs to the piece, so its replacement has to bring a comma of its own.
    const char* const stats = R"("stats":{"generationTokenCount":12,"peakMemoryBytes":1073741824,)"
                              R"("promptTokenCount":30,"timeToFirstToken":0.25,"tokensPerSecond":42},)";
    // Ends inside the first message on purpose. The last row puts null here and reopens the list
    // under the key old, so the document stays valid JSON and only the value of messages is wrong.
    const char* const messages = R"("messages":[{)";
    // Optional members may be missing or null, unknown ones are passed over, and required ones
    // must be there with the right type. Role names are case-sensitive, and a seed may not be
    // negative. The createdAt row with an offset passes because 04:04:05 at +01:00 is 03:04:05 in
    // UTC.
    const Case cases[] = {
        {R"("modelID":"mlx-community\/Qwen3-4B-4bit",)", "", true},
        {R"("modelID":"mlx-community\/Qwen3-4B-4bit",)", R"("modelID":null,)", true},
        {R"("systemPrompt":"",)", "", true},
        {R"("thinking":"hmm")", R"("thinking":null)", true},
        {stats, R"("stats":null,)", true},
        {R"("pinned":true,)", R"("pinned":true,"future":{"nested":[1,2]},)", true},
        {R"("role":"user")", R"("role":"System")", false},
        {R"("role":"user")", R"("role":"tool")", false},
        {R"("role":"user")", R"("role":null)", false},
        {R"("peakMemoryBytes":1073741824,)", "", false},
        {R"("promptTokenCount":30)", R"("promptTokenCount":30.5)", false},
        {R"("pinned":true,)", "", false},
        {R"("pinned":true)", R"("pinned":"true")", false},
        {R"("title":"Trip")", R"("title":null)", false},
        {R"("updatedAt":"2024-01-02T03:04:09Z")", R"("updatedAt":"2024-01-02T03:04:09.5Z")", false},
        {R"("createdAt":"2024-01-02T03:04:05Z")", R"("createdAt":"2024-01-02T04:04:05+01:00")", true},
        {R"("date":"2024-01-02T03:04:06Z",)", "", false},
        {R"("id":"0F8FAD5B-D9CB-469F-A165-70867728950E")", R"("id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}")",
         false},
        {R"("params":{"seed":7,"temperature":0.7,"topP":0.95})", R"("params":{"temperature":0.7})", false},
        {R"("params":{"seed":7,"temperature":0.7,"topP":0.95})",
         R"("params":{"seed":-7,"temperature":0.7,"topP":0.95})", false},
        {R"("modelID":"mlx-community\/Qwen3-4B-4bit")", R"("modelID":5)", false},
        {R"("content":"Hi \/ there")", R"("content":["Hi"])", false},
        {messages, R"("messages":null,"old":[{)", false},
    };
    for (const Case& c : cases) {
        QByteArray text(kGolden);
        // A row whose piece does not occur in the golden text would test the unchanged file, so
        // this stops the test instead.
        ASSERT_TRUE(text.contains(c.from)) << c.from;
        text.replace(c.from, c.to);
        EXPECT_EQ(read(text).has_value(), c.accepted) << text.constData();
    }
    // An empty message list is a list; no list at all is not.
    QByteArray text(kGolden);
    // The piece is 13 characters long, so adding 12 lands just after the opening bracket. The
    // first "}]," closes the list, and adding 1 puts end on the closing bracket. Removing what
    // lies between leaves "messages":[].
    const qsizetype begin = text.indexOf(messages) + 12, end = text.indexOf("}],") + 1;
    const auto empty = read(QByteArray(text).remove(begin, end - begin));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.isEmpty());
    // Starts 12 characters earlier, at the key's opening quote, and takes 14 more: those 12 plus
    // the closing bracket and its comma. The whole member is gone.
    text.remove(begin - 12, end - begin + 14);
    // Shows that the cut left valid JSON, so the refusal below comes from the missing key and not
    // from broken syntax.
    ASSERT_TRUE(Json::parse(text)) << text.constData();
    EXPECT_FALSE(read(text));
}

// Keys are added at two levels, in the conversation and in its first message. Decoding keeps
// nothing of either, so data under unknown keys is lost once the file is written again.
TEST(Conversation, UnknownKeysAreGoneAfterTheNextWrite) {
    QByteArray text(kGolden);
    text.replace(R"("pinned":true,)", R"("pinned":true,"legacy":1,)");
    text.replace(R"("role":"user")", R"("role":"user","reactions":[])");
    const auto c = read(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(write(*c), QByteArray(kGolden).replace("\\u00e9", "\xC3\xA9"));
}

TEST(Conversation, PackedMessagesAreDecodedOnlyWhenUnpackedAndWrittenBackAsRead) {
    const QByteArray text(kGolden);
    // The second argument names the root key whose array stays raw text instead of being parsed
    // into values.
    Conversation packed = Conversation::fromJson(*Json::parse(text, "messages"));
    EXPECT_TRUE(packed.isPacked());
    // The list looks empty although the file holds two messages, so code that reads messages has
    // to ask isPacked() first.
    EXPECT_TRUE(packed.messages.isEmpty());
    EXPECT_EQ(packed.title, QStringLiteral("Trip"));
    EXPECT_EQ(write(packed), text) << "the messages' text goes back as it was, escapes and all";

    const std::optional<Conversation> decoded = read(text);
    ASSERT_TRUE(decoded);
    // One side has an empty list and the other has two messages, so equality and hash must look at
    // what the raw text says and not at the list.
    EXPECT_EQ(packed, *decoded);
    EXPECT_EQ(qHash(packed), qHash(*decoded));
    Conversation changed = *decoded;
    changed.messages[0].content = QStringLiteral("Hi");
    EXPECT_FALSE(packed == changed);

    Conversation opened = packed;
    ASSERT_TRUE(opened.unpack());
    EXPECT_FALSE(opened.isPacked());
    ASSERT_EQ(opened.messages.size(), 2);
    EXPECT_EQ(opened.messages[0].content, QStringLiteral("Hi / there"));
    EXPECT_EQ(opened.messages[1].thinking, QStringLiteral("hmm"));
    EXPECT_EQ(opened, packed);

    // Messages that do not decode leave the conversation packed; it still writes back whole.
    const QByteArray bad = QByteArray(text).replace(R"("role":"user")", R"("role":"robot")");
    // The role robot is well-formed JSON, so parsing succeeds; the bad value first matters when
    // the messages themselves are read.
    Conversation damaged = Conversation::fromJson(*Json::parse(bad, "messages"));
    EXPECT_FALSE(damaged.readMessages());
    // A failed unpack must change nothing, or the next save of a damaged file would lose its
    // messages.
    EXPECT_FALSE(damaged.unpack());
    EXPECT_TRUE(damaged.isPacked());
    EXPECT_EQ(write(damaged), bad);
    // Messages that cannot be decoded still equal themselves, so a failed decode may not simply
    // count as unequal.
    EXPECT_EQ(damaged, damaged);
    EXPECT_FALSE(damaged == packed);
}

TEST(Conversation, DatesLoseTheirFractionInTheFile) {
    Conversation c = sample();
    // 10:00:05.900 comes back as 10:00:05. The fraction is cut and not rounded, so a conversation
    // in memory can differ from its reloaded copy.
    c.updatedAt = QDateTime(QDate(2024, 1, 2), QTime(10, 0, 5, 900), QTimeZone::utc());
    const auto back = read(write(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->updatedAt, at(10, 0, 5));
}

TEST(Conversation, NonFiniteStatisticsCannotBeEncoded) {
    Conversation c = sample();
    // JSON has no way to write infinity. One such number makes the whole encode fail, rather than
    // being left out or turned into null.
    c.messages[0].stats = MessageStats{0.1, std::numeric_limits<double>::infinity(), 1, 1, 1};
    EXPECT_FALSE(Json::encode(c.toJson()));
}

TEST(Conversation, EqualityIsMemberwiseWithCanonicalTexts) {
    const Conversation base = sample();
    // QString's own == compares code units and would tell these spellings apart. Equality here
    // treats them as the same text, and the hash has to follow, or equal conversations would be
    // lost in a hash table.
    Conversation composed = base, decomposed = base;
    composed.title = QString::fromUtf8("Caf\xC3\xA9");    // precomposed é
    decomposed.title = QString::fromUtf8("Cafe\xCC\x81"); // e + combining acute
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(qHash(composed), qHash(decomposed));
    composed.messages[0].content = decomposed.messages[0].content = QString();
    composed.messages[0].thinking = QString::fromUtf8("\xC3\x85");    // Å
    decomposed.messages[0].thinking = QString::fromUtf8("A\xCC\x8A"); // A + ring
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(qHash(composed, 3), qHash(decomposed, 3));

    // Each call changes a fresh copy, so a row tests its one change alone and base stays as it
    // was.
    const auto differs = [&](auto change) {
        Conversation other = base;
        change(other);
        return other != base;
    };
    EXPECT_TRUE(differs([](Conversation& c) { c.updatedAt = c.updatedAt.addSecs(1); }));
    // The sample has no prompt, and an empty prompt differs from none.
    EXPECT_TRUE(differs([](Conversation& c) { c.systemPrompt = QString(""); }));
    EXPECT_TRUE(differs([](Conversation& c) { c.title = QStringLiteral("new chat"); }));
    EXPECT_TRUE(differs([](Conversation& c) { c.id = QUuid::createUuid(); }));
    EXPECT_TRUE(differs([](Conversation& c) { c.messages.append(c.messages[0]); }));
    EXPECT_TRUE(differs([](Conversation& c) { c.messages[0].role = Message::Role::system; }));
    // Default statistics are likewise not the same as no statistics.
    EXPECT_TRUE(differs([](Conversation& c) { c.messages[0].stats = MessageStats{}; }));
    EXPECT_TRUE(differs([](Conversation& c) { c.params.temperature = 0.71f; }));
    // The last two rows are the counter-check: a message rebuilt from itself and a temperature set
    // to its default value must not count as changes.
    EXPECT_FALSE(differs([](Conversation& c) { c.messages[0] = Message(c.messages[0]); }));
    EXPECT_FALSE(differs([](Conversation& c) { c.params.temperature = 0.7f; }));

    Message nanStats = base.messages[0];
    nanStats.stats = MessageStats{std::numeric_limits<double>::quiet_NaN(), 1, 1, 1, 1};
    // NaN is unequal to itself and the message inherits that, so comparing may not stop early when
    // both sides are the same object.
    EXPECT_NE(nanStats, nanStats);
    // 0.0 and -0.0 are equal but have different bits, so a hash over the raw bits would give equal
    // values different hashes.
    Conversation zero = base, negativeZero = base;
    zero.messages[0].stats = MessageStats{0.0, 1, 1, 1, 1};
    negativeZero.messages[0].stats = MessageStats{-0.0, 1, 1, 1, 1};
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(qHash(zero), qHash(negativeZero));
}

// A name is not trimmed, case-folded or mapped to a fallback role; anything else gives no role.
TEST(Message, RolesAreExactNames) {
    EXPECT_EQ(Message::roleFromName(QStringLiteral("assistant")), Message::Role::assistant);
    EXPECT_EQ(Message::roleFromName(QStringLiteral("system")), Message::Role::system);
    EXPECT_EQ(Message::roleFromName(QStringLiteral("user")), Message::Role::user);
    for (const char* other : {"User", "tool", "", " user"})
        EXPECT_FALSE(Message::roleFromName(QString::fromLatin1(other))) << other;
}

} // namespace
