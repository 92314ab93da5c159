#include "Views/Chat/TranscriptRules.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace TranscriptRules {

ChatPage chatPage(bool noModels, bool onlyFailedJobs, bool hasSelection) {
    if (noModels && onlyFailedJobs)
        return ChatPage::onboarding;
    return hasSelection ? ChatPage::conversation : ChatPage::emptySelection;
}

bool onlyFailed(const QList<DownloadTask>& jobs) {
    return std::all_of(jobs.begin(), jobs.end(),
                       [](const DownloadTask& job) { return job.state == DownloadTask::State::failed; });
}

Scroll scrollFor(Trigger trigger, bool atBottom) {
    switch (trigger) {
    case Trigger::streamedText:
        return atBottom ? Scroll::instant : Scroll::none;
    case Trigger::messageCount:
        return Scroll::easeOut;
    case Trigger::conversationSwitch:
        return Scroll::instant;
    case Trigger::jumpButton:
        return Scroll::spring;
    }
    return Scroll::none;
}

StreamingContent streamingContent(const QString& streamingText, const QString& streamingThinking,
                                  bool isThinking) {
    StreamingContent content;
    content.disclosure = !streamingThinking.isEmpty();
    content.disclosureLive = content.disclosure && isThinking;
    content.answer = !(streamingText.isEmpty() && isThinking);
    return content;
}

bool isStreamingHere(bool isGenerating, const std::optional<QUuid>& streamingConversationID,
                     const QUuid& conversationID) {
    return isGenerating && streamingConversationID && *streamingConversationID == conversationID;
}

DisclosureText disclosureText(bool isLive, bool expanded) {
    if (expanded)
        return {true, std::nullopt};
    if (isLive)
        return {true, kLiveThinkingHeight};
    return {false, std::nullopt};
}

QString disclosureTitle(bool isLive) {
    return isLive ? QStringLiteral("Thinking…") : QStringLiteral("Thought process");
}

QList<Action> actions(Message::Role role) {
    switch (role) {
    case Message::Role::user:
        return {Action::copy, Action::editAndResend, Action::quoteReply, Action::remove};
    case Message::Role::assistant:
        return {Action::copy, Action::regenerate, Action::quoteReply, Action::remove};
    case Message::Role::system:
        break;
    }
    return {Action::copy, Action::quoteReply, Action::remove};
}

QString actionTitle(Action action) {
    switch (action) {
    case Action::copy:
        return QStringLiteral("Copy");
    case Action::editAndResend:
        return QStringLiteral("Edit & Resend");
    case Action::regenerate:
        return QStringLiteral("Regenerate");
    case Action::quoteReply:
        return QStringLiteral("Quote Reply");
    case Action::remove:
        return QStringLiteral("Delete");
    }
    return {};
}

bool actionEnabled(Action action, bool isGenerating) {
    return action != Action::regenerate || !isGenerating;
}

bool canResend(const QString& editText, bool isGenerating) {
    return !isGenerating && !editText.trimmed().isEmpty();
}

QString statsText(const MessageStats& stats) {
    // asprintf ignores the locale, so the decimal point stays a point.
    return QString::asprintf("\u26A1 %.1f tok/s \u00B7 %lld tokens \u00B7 %.1fs to first token",
                             stats.tokensPerSecond, static_cast<long long>(stats.generationTokenCount),
                             stats.timeToFirstToken);
}

QString timeText(const QDateTime& date) {
    // The locale's short time, without the seconds some locales keep in it (the C locale's is
    // "HH:mm:ss").
    const QLocale locale;
    static const QRegularExpression seconds(QStringLiteral("[:.]?s{1,2}(\\.z+)?"));
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    return locale.toString(date.toLocalTime().time(), format.trimmed());
}

QList<qsizetype> shownMessageIndexes(const QList<Message>& messages) {
    QList<qsizetype> shown;
    shown.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i)
        if (messages[i].role != Message::Role::system)
            shown.append(i);
    return shown;
}

} // namespace TranscriptRules
