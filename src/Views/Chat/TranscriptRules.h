#pragma once

// The rules the transcript, its rows and the chat view apply, as pure functions beside the widgets.

#include "Models/DownloadTask.h"
#include "Models/Message.h"

#include <QList>
#include <QString>
#include <optional>

namespace TranscriptRules {

// What the chat view's detail shows: the first run's hero while nothing is installed and the
// download manager holds no job but failed ones (a starter download that failed is shown on its
// card, where it was started), else the selected conversation, else a hint.
enum class ChatPage { onboarding, conversation, emptySelection };
ChatPage chatPage(bool noModels, bool onlyFailedJobs, bool hasSelection);
// Whether every job has failed (true for none).
bool onlyFailed(const QList<DownloadTask>& jobs);

// What makes the transcript consider scrolling to its end.
enum class Trigger { streamedText, messageCount, conversationSwitch, jumpButton };
enum class Scroll { none, instant, easeOut, spring };

// Streamed text follows only while the end is on screen; a change of the message count always
// scrolls, animated; another conversation scrolls at once; the button springs.
Scroll scrollFor(Trigger trigger, bool atBottom);

// Which parts of the live reply's bubble exist.
struct StreamingContent {
    bool disclosure = false;     // the thinking disclosure
    bool disclosureLive = false; // ... titled "Thinking…" with its text shown
    bool answer = false;         // the Markdown answer and the caret
    friend bool operator==(const StreamingContent&, const StreamingContent&) = default;
};
StreamingContent streamingContent(const QString& streamingText, const QString& streamingThinking,
                                  bool isThinking);

// Whether this transcript shows a live row.
bool isStreamingHere(bool isGenerating, const std::optional<QUuid>& streamingConversationID,
                     const QUuid& conversationID);

// The thinking disclosure's text: hidden, or shown with a greatest height (none: unlimited).
struct DisclosureText {
    bool shown = false;
    std::optional<int> maximumHeight;
    friend bool operator==(const DisclosureText&, const DisclosureText&) = default;
};
inline constexpr int kLiveThinkingHeight = 96;
DisclosureText disclosureText(bool isLive, bool expanded);
QString disclosureTitle(bool isLive);

// The entries of a message's context menu, in order (the divider sits before "Delete").
enum class Action { copy, editAndResend, regenerate, quoteReply, remove };
QList<Action> actions(Message::Role role);
QString actionTitle(Action action);
bool actionEnabled(Action action, bool isGenerating);

// The inline editor's "Resend": enabled while the trimmed text is not empty and no reply is
// generating (the controller would drop the edit, and the editor closes on Resend).
bool canResend(const QString& editText, bool isGenerating);

// The caption's statistics, e.g. "⚡ 42.3 tok/s · 128 tokens · 0.5s to first token".
QString statsText(const MessageStats& stats);
// The hover time: hour and minute in the locale's short time format.
QString timeText(const QDateTime& date);

// The messages the transcript shows: users' and the model's, in order.
QList<qsizetype> shownMessageIndexes(const QList<Message>& messages);

} // namespace TranscriptRules
