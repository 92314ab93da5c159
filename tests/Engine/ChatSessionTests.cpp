/*
 * Pins down three ChatSession calculations that need no loaded model: the token estimate, the
 * trimming of history to a context window, and the mapping of generation settings to the
 * runtime's. The trimming cases are sized in the estimate's units, so a change to the estimate can
 * also change which messages they expect to survive.
 */
#include "Engine/ChatSession.h"

#include <gtest/gtest.h>

namespace {

Message message(Message::Role role, const QString& content) {
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    return m;
}

QStringList contents(const QList<Message>& messages) {
    QStringList out;
    for (const auto& m : messages)
        out << m.content;
    return out;
}

} // namespace

// The expected values follow characters / 3.5, rounded down, plus 1: 6 characters give 2, 7 give
// 3, 35 give 11, and no text still costs 1.
TEST(ChatSessionEstimate, CountsCharactersAsTheUserSeesThem) {
    EXPECT_EQ(ChatSession::tokenEstimate(QString()), 1);
    EXPECT_EQ(ChatSession::tokenEstimate(QStringLiteral("abcdef")), 2);
    EXPECT_EQ(ChatSession::tokenEstimate(QStringLiteral("abcdefg")), 3);
    EXPECT_EQ(ChatSession::tokenEstimate(QString(35, QLatin1Char('x'))), 11);
    // Seven family emoji (each one character made of five code points) cost as seven characters.
    const QString family =
        QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
    // By code points this would be 35 and cost 11; by UTF-16 units, 56 and 17.
    EXPECT_EQ(ChatSession::tokenEstimate(family.repeated(7)), 3);
}

TEST(ChatSessionTrimming, KeepsLeadingSystemMessagesAndTheNewestThatFit) {
    using R = Message::Role;
    const QString big(3500, QLatin1Char('b'));    // costs 1001
    const QString bigger(5100, QLatin1Char('c')); // costs 1458
    struct Case {
        const char* name;
        QList<Message> messages;
        qint64 window;
        QStringList kept;
    };
    // In the second case the three long messages cost 3003 together and do not all fit a window of
    // 4096, so history gets less than the whole window; two of them, at 2002, do fit.
    const QList<Case> cases = {
        {"nothing to trim", {message(R::user, "a"), message(R::assistant, "b")}, 4096, {"a", "b"}},
        {"oldest of the tail go first",
         {message(R::system, "sys"), message(R::user, big + "1"), message(R::assistant, big + "2"),
          message(R::user, big + "3")},
         4096,
         {"sys", big + "2", big + "3"}},
        {"one huge message is kept",
         {message(R::system, "s"), message(R::user, big.repeated(4))},
         4096,
         {"s", big.repeated(4)}},
        {"a late system message can go",
         {message(R::user, bigger), message(R::system, bigger), message(R::user, bigger),
          message(R::assistant, "end")},
         4096,
         {bigger, "end"}},
        {"window 0 keeps the head and the last message",
         {message(R::system, "h1"), message(R::system, "h2"), message(R::user, "u"),
          message(R::assistant, "a")},
         0,
         {"h1", "h2", "a"}},
    };
    // Only system messages before the first other message are protected; a later one is trimmed
    // like the rest of the tail.
    for (const auto& c : cases)
        EXPECT_EQ(contents(ChatSession::truncatedHistory(c.messages, c.window)), c.kept) << c.name;
}

TEST(ChatSessionParameters, MapEveryFieldAndKeepTheRuntimeDefaults) {
    GenerationParams params;
    params.temperature = 0.2f;
    params.topP = 0.5f;
    params.repetitionPenalty = 1.1f;
    params.maxTokens = 99;
    // The largest unsigned 64-bit value: a signed or floating-point step on the way would alter
    // it.
    params.seed = 18446744073709551615ull;
    auto p = ChatSession::runtimeParameters(params);
    EXPECT_FLOAT_EQ(p.temperature, 0.2f);
    EXPECT_FLOAT_EQ(p.topP, 0.5f);
    EXPECT_EQ(p.repetitionPenalty, 1.1f);
    EXPECT_EQ(p.maxTokens, 99);
    EXPECT_EQ(p.seed, 18446744073709551615ull);
    EXPECT_EQ(p.repetitionContextSize, 20);
    EXPECT_EQ(p.prefillStepSize, 512);
    auto none = ChatSession::runtimeParameters(GenerationParams());
    EXPECT_FALSE(none.repetitionPenalty);
    EXPECT_FALSE(none.maxTokens);
    EXPECT_FALSE(none.seed);
}
