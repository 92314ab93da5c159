#include "Engine/PromptCacheStore.h"

#include "Services/MemoryAdvisor.h"

#include <algorithm>
#include <orvik/prompt_cache.h>

std::shared_ptr<orvik::PromptCache>
PromptCacheStore::acquire(const QUuid& conversationID, const Budget& budget,
                          const std::function<std::shared_ptr<orvik::PromptCache>()>& make) {
    const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                    [&](const Entry& e) { return e.conversationID == conversationID; });
    Entry entry;
    if (found != m_entries.end()) {
        entry = *found;
        m_entries.erase(found);
    } else {
        entry = Entry{conversationID, make()};
    }
    m_entries.prepend(entry);
    enforce(budget);
    return entry.cache;
}

quint64 PromptCacheStore::idleAllowance(const Budget& budget, quint64 currentBytes) {
    const double memory = double(budget.physicalMemory);
    const double beside =
        memory * MemoryAdvisor::kTightShare - double(budget.modelBytes) - double(currentBytes);
    return quint64(std::max(0.0, std::min(memory / 4, beside)));
}

void PromptCacheStore::enforce(const Budget& budget) {
    if (m_entries.isEmpty())
        return;
    // Each size read once: a turn may still be filling a cache meanwhile.
    QList<quint64> sizes;
    for (const auto& e : std::as_const(m_entries))
        sizes.append(e.cache->bytes());
    const quint64 allowance = idleAllowance(budget, sizes.first());
    quint64 idle = 0;
    for (qsizetype i = 1; i < sizes.size(); ++i)
        idle += sizes[i];
    while (idle > allowance && m_entries.size() > 1) {
        idle -= sizes.takeLast();
        m_entries.removeLast();
    }
}

void PromptCacheStore::remove(const QUuid& conversationID) {
    m_entries.removeIf([&](const Entry& e) { return e.conversationID == conversationID; });
}

void PromptCacheStore::clear() {
    m_entries.clear();
}

QList<QUuid> PromptCacheStore::conversations() const {
    QList<QUuid> ids;
    for (const auto& e : m_entries)
        ids.append(e.conversationID);
    return ids;
}

std::shared_ptr<orvik::PromptCache> PromptCacheStore::cache(const QUuid& conversationID) const {
    for (const auto& e : m_entries)
        if (e.conversationID == conversationID)
            return e.cache;
    return nullptr;
}
