/*
 * Turns plain values into what the sidebar shows: the section for a date, the colour and text for
 * memory, the badge, titles and search matches. DateBounds reduces a moment and a zone to four
 * instants in milliseconds, against which group then compares each date. The search functions
 * compare folded text with folded text, so both sides have to pass through foldedForSearch.
 */
#include "Views/Sidebar/SidebarRules.h"

#include "Services/ByteCountFormat.h"

namespace SidebarRules {

QString title(DateGroup group) {
    switch (group) {
    case DateGroup::today:
        return QStringLiteral("Today");
    case DateGroup::yesterday:
        return QStringLiteral("Yesterday");
    case DateGroup::previous7Days:
        return QStringLiteral("Previous 7 Days");
    case DateGroup::older:
        break;
    }
    return QStringLiteral("Older");
}

DateBounds::DateBounds(const QDateTime& now, const QTimeZone& zone) {
    const QDateTime localNow = now.toTimeZone(zone);
    const QDate today = localNow.date();
    m_startOfToday = today.startOfDay(zone).toMSecsSinceEpoch();
    m_startOfTomorrow = today.addDays(1).startOfDay(zone).toMSecsSinceEpoch();
    m_startOfYesterday = today.addDays(-1).startOfDay(zone).toMSecsSinceEpoch();
    // addDays keeps the wall-clock time in the zone, so a week across a clock change is a week of
    // days, not 604,800 seconds.
    m_weekAgo = localNow.addDays(-7).toMSecsSinceEpoch();
}

// The first test that fits wins. With now at Wednesday 15:00, the Wednesday before at exactly
// 15:00 is older and one millisecond later is previous7Days. A date from tomorrow on fails the
// first two tests and lands in previous7Days as well.
DateGroup DateBounds::group(const QDateTime& updatedAt) const {
    const qint64 when = updatedAt.toMSecsSinceEpoch();
    if (when >= m_startOfToday && when < m_startOfTomorrow)
        return DateGroup::today;
    if (when >= m_startOfYesterday && when < m_startOfToday)
        return DateGroup::yesterday;
    if (when > m_weekAgo)
        return DateGroup::previous7Days;
    return DateGroup::older;
}

// Of 16 GiB of physical memory, 7 in use is success, exactly 8 is already warning and 12 is
// danger.
MemoryDot memoryDot(qint64 liveMemoryBytes, quint64 physicalMemoryBytes) {
    const double live = static_cast<double>(liveMemoryBytes);
    const double physical = static_cast<double>(physicalMemoryBytes);
    if (live < 0.5 * physical)
        return MemoryDot::success;
    if (live < 0.7 * physical)
        return MemoryDot::warning;
    return MemoryDot::danger;
}

std::optional<QString> chipMemoryText(qint64 liveMemoryBytes) {
    if (liveMemoryBytes <= 0)
        return std::nullopt;
    return formatFileByteCount(liveMemoryBytes);
}

bool showsDownloadBadge(int activeCount) {
    return activeCount >= 1;
}

QString downloadBadgeText(int activeCount) {
    return QString::number(activeCount);
}

QString renamedTitle(const QString& oldTitle, const QString& typed) {
    return typed.isEmpty() ? oldTitle : typed;
}

QString foldedForSearch(const QString& text) {
    // Folding can undo a composition, so compose once more after it.
    return text.normalized(QString::NormalizationForm_C)
        .toCaseFolded()
        .normalized(QString::NormalizationForm_C);
}

bool matches(const Conversation& conversation, const QString& query) {
    if (query.isEmpty())
        return true;
    const QString needle = foldedForSearch(query);
    if (foldedForSearch(conversation.title).contains(needle))
        return true;
    // Messages that cannot be read count as none, which leaves the title alone to decide.
    for (const auto& message : conversation.readMessages().value_or(QList<Message>()))
        if (foldedForSearch(message.content).contains(needle))
            return true;
    return false;
}

} // namespace SidebarRules

// arg fills the marker in one pass, so a title that itself contains "%1" appears unchanged.
QString SidebarRules::deleteQuestion(const QString& title) {
    return QStringLiteral("Delete \"%1\"?").arg(title);
}
