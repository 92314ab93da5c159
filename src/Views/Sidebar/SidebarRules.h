#pragma once

#include "Models/Conversation.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <optional>

// What the sidebar decides, apart from any widget.
namespace SidebarRules {

// The date sections, in the order the list shows them after "Pinned".
enum class DateGroup { today, yesterday, previous7Days, older };

QString title(DateGroup group);

// The instants that divide the date sections for one moment, worked out once per list so that
// sorting thousands of conversations compares numbers only.
class DateBounds {
public:
    DateBounds(const QDateTime& now, const QTimeZone& zone);

    // By the local calendar of the zone: the day of now, the day before, later than now minus seven
    // calendar days (the same wall-clock time, whatever daylight-saving change lies between), or older.
    DateGroup group(const QDateTime& updatedAt) const;

private:
    qint64 m_startOfToday;
    qint64 m_startOfTomorrow;
    qint64 m_startOfYesterday;
    qint64 m_weekAgo;
};

// The colour of the loaded-model chip's dot.
enum class MemoryDot { success, warning, danger };

// Below half of physical memory success, below 70 % warning, else danger; both bounds strict, and
// memory that could not be read (0) counts as danger.
MemoryDot memoryDot(qint64 liveMemoryBytes, quint64 physicalMemoryBytes);

// The chip's memory text, shown only while live memory is above zero.
std::optional<QString> chipMemoryText(qint64 liveMemoryBytes);

// The Library row's badge shows while a job is queued or downloading; its text is that count.
bool showsDownloadBadge(int activeCount);
QString downloadBadgeText(int activeCount);

// The title a rename commits: the text exactly as typed, or the old title when nothing was typed.
QString renamedTitle(const QString& oldTitle, const QString& typed);

// The question a delete asks first: "Delete "<title>"?".
QString deleteQuestion(const QString& title);

// Text folded for search: composed (NFC) and case-folded, so composed and decomposed letters and
// any letter case meet.
QString foldedForSearch(const QString& text);

// Whether the conversation's title or a message's text contains the query, by the fold above.
// An empty query keeps everything; a query of spaces is used as typed.
bool matches(const Conversation& conversation, const QString& query);

} // namespace SidebarRules
