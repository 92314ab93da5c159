/*
 * Calls the transcript's rule functions with literal inputs and compares their results, with no
 * window, controller or application behind them. Where a rule depends on several flags, a table or
 * a run of direct calls lists the combinations with the expected result. The tests share no data,
 * but the one on statistics and time replaces the default locale of the process, so it has to put
 * the saved one back before it ends.
 */
#include "Views/Chat/TranscriptRules.h"

#include <QLocale>
#include <gtest/gtest.h>

using namespace TranscriptRules;

TEST(TranscriptRules, ScrollTriggerTable) {
    struct Case {
        Trigger trigger;
        bool atBottom;
        Scroll expected;
    };
    // Position decides only for streamed text, which is followed at the end and leaves a reader
    // further up alone. A changed message count and a conversation switch scroll from either
    // position.
    const Case cases[] = {
        {Trigger::streamedText, true, Scroll::instant},
        {Trigger::streamedText, false, Scroll::none},
        {Trigger::messageCount, true, Scroll::easeOut},
        {Trigger::messageCount, false, Scroll::easeOut},
        {Trigger::conversationSwitch, false, Scroll::instant},
        {Trigger::conversationSwitch, true, Scroll::instant},
        {Trigger::jumpButton, false, Scroll::spring},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scrollFor(c.trigger, c.atBottom), c.expected)
            << int(c.trigger) << " at bottom " << c.atBottom;
}

TEST(TranscriptRules, LiveRowContentFollowsTheStreamingState) {
    struct Case {
        const char* text;
        const char* thinking;
        bool isThinking;
        StreamingContent expected;
    };
    // The expected flags follow from the inputs: the first is true when there is thinking text,
    // the second when that text is still being thought, the third when there is answer text or
    // thinking is over. So "Early" with "plan" while thinking gives all three.
    const Case cases[] = {
        {"", "", false, {false, false, true}},          // started, nothing yet: the caret alone
        {"", "", true, {false, false, false}},          // inside a think block, no text yet: empty bubble
        {"", "plan", true, {true, true, false}},        // live thinking only
        {"Answer", "plan", false, {true, false, true}}, // think block closed: collapsed, answer back
        {"Early", "plan", true, {true, true, true}},    // answer text while thinking shows under it
        {"Answer", "", false, {false, false, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(streamingContent(QString::fromUtf8(c.text), QString::fromUtf8(c.thinking), c.isThinking),
                  c.expected)
            << c.text << "|" << c.thinking << "|" << c.isThinking;
}

TEST(TranscriptRules, LiveRowOnlyForTheConversationBeingAnswered) {
    const QUuid here = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    EXPECT_TRUE(isStreamingHere(true, here, here));
    EXPECT_FALSE(isStreamingHere(true, other, here));
    EXPECT_FALSE(isStreamingHere(false, here, here));
    // A reply under way with no known conversation belongs to no transcript, so it must not match.
    EXPECT_FALSE(isStreamingHere(true, std::nullopt, here));
}

TEST(TranscriptRules, DisclosureTextByLiveAndExpanded) {
    EXPECT_EQ(disclosureText(false, false), (DisclosureText{false, std::nullopt}));
    EXPECT_EQ(disclosureText(false, true), (DisclosureText{true, std::nullopt}));
    // Live and collapsed is the one combination with a second value; expanding removes the 96,
    // live or not.
    EXPECT_EQ(disclosureText(true, false), (DisclosureText{true, 96}));
    EXPECT_EQ(disclosureText(true, true), (DisclosureText{true, std::nullopt}));
    EXPECT_EQ(disclosureTitle(true), QStringLiteral("Thinking…"));
    EXPECT_EQ(disclosureTitle(false), QStringLiteral("Thought process"));
}

TEST(TranscriptRules, MenuEntriesByRoleAndRegenerateOnlyWhenIdle) {
    // QList equality compares in order, so these checks fix the order of the menu entries as well
    // as their presence.
    EXPECT_EQ(actions(Message::Role::user),
              (QList<Action>{Action::copy, Action::editAndResend, Action::quoteReply, Action::remove}));
    EXPECT_EQ(actions(Message::Role::assistant),
              (QList<Action>{Action::copy, Action::regenerate, Action::quoteReply, Action::remove}));
    EXPECT_EQ(actions(Message::Role::system),
              (QList<Action>{Action::copy, Action::quoteReply, Action::remove}));
    for (Action a : {Action::copy, Action::editAndResend, Action::quoteReply, Action::remove})
        EXPECT_TRUE(actionEnabled(a, true)) << actionTitle(a).toStdString();
    EXPECT_FALSE(actionEnabled(Action::regenerate, true));
    EXPECT_TRUE(actionEnabled(Action::regenerate, false));
    EXPECT_EQ(actionTitle(Action::editAndResend), QStringLiteral("Edit & Resend"));
}

TEST(TranscriptRules, ResendNeedsTextAndAnIdleController) {
    EXPECT_TRUE(canResend(QStringLiteral("x"), false));
    // White space alone counts as no text, the same as a null string.
    EXPECT_FALSE(canResend(QStringLiteral(" \n\t "), false));
    EXPECT_FALSE(canResend(QString(), false));
    EXPECT_FALSE(canResend(QStringLiteral("x"), true));
}

TEST(TranscriptRules, StatisticsAndHoverTime) {
    MessageStats stats;
    stats.tokensPerSecond = 42.347;
    stats.generationTokenCount = 128;
    stats.timeToFirstToken = 0.456;
    // The values are rounded, not cut: 42.347 gives 42.3 and 0.456 gives 0.5.
    EXPECT_EQ(statsText(stats), QStringLiteral("⚡ 42.3 tok/s · 128 tokens · 0.5s to first token"));

    // A default-constructed QLocale takes on the current default, which makes it the value to
    // restore at the end.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(statsText(stats), QStringLiteral("⚡ 42.3 tok/s · 128 tokens · 0.5s to first token"))
        << "a decimal point whatever the locale";
    // The 42 seconds are there to show up if a format lets seconds through.
    const QDateTime date(QDate(2026, 3, 1), QTime(15, 7, 42), Qt::LocalTime);
    EXPECT_EQ(timeText(date), QStringLiteral("15:07"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_TRUE(timeText(date).startsWith(QStringLiteral("3:07"))) << timeText(date).toStdString();
    EXPECT_TRUE(timeText(date).endsWith(QStringLiteral("PM"))) << "hour and minute only, no seconds";
    // The C locale (a process started without a language) writes seconds in its short time.
    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(timeText(date), QStringLiteral("15:07"));
    // Finnish separates hours and minutes with a dot, so dropping the seconds must keep the
    // locale's own separator.
    QLocale::setDefault(QLocale(QLocale::Finnish, QLocale::Finland));
    EXPECT_EQ(timeText(date), QStringLiteral("15.07"));
    QLocale::setDefault(saved);
}

TEST(TranscriptRules, ChatPageByModelsJobsAndSelection) {
    EXPECT_EQ(chatPage(true, true, true), ChatPage::onboarding) << "the hero wins over a selection";
    EXPECT_EQ(chatPage(true, true, false), ChatPage::onboarding);
    EXPECT_EQ(chatPage(true, false, true), ChatPage::conversation) << "a job under way ends the first run";
    EXPECT_EQ(chatPage(true, false, false), ChatPage::emptySelection);
    EXPECT_EQ(chatPage(false, true, true), ChatPage::conversation);
    EXPECT_EQ(chatPage(false, true, false), ChatPage::emptySelection);

    // Only failed jobs keep the first run, so a starter download that failed stays on its card.
    auto job = [](DownloadTask::State state) {
        DownloadTask task;
        task.repoID = "a/b";
        task.state = state;
        return task;
    };
    using State = DownloadTask::State;
    // No jobs at all counts as only failed ones.
    EXPECT_TRUE(onlyFailed({}));
    EXPECT_TRUE(onlyFailed({job(State::failed), job(State::failed)}));
    // One job in another state is enough to end the first run, even a completed one next to a
    // failed one.
    for (State state : {State::queued, State::downloading, State::paused, State::verifying, State::completed})
        EXPECT_FALSE(onlyFailed({job(State::failed), job(state)}))
            << DownloadTask::stateName(state).toStdString();
}

TEST(TranscriptRules, SystemMessagesAreNotShown) {
    QList<Message> messages(4);
    messages[0].role = Message::Role::system;
    messages[1].role = Message::Role::user;
    messages[2].role = Message::Role::system;
    messages[3].role = Message::Role::assistant;
    // The indexes point into the full list: with 0 and 2 being system messages, 1 and 3 remain,
    // not 0 and 1.
    EXPECT_EQ(shownMessageIndexes(messages), (QList<qsizetype>{1, 3}));
    EXPECT_TRUE(shownMessageIndexes({messages[0]}).isEmpty());
}
