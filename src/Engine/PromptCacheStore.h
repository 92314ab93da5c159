#pragma once

#include <QList>
#include <QUuid>
#include <QtGlobal>
#include <functional>
#include <memory>

namespace orvik {
class PromptCache;
}

// The prompt caches of the conversations used last on the loaded model, so that a title request,
// a visit to another conversation or a regenerate does not recompute what the model has read.
// The current conversation's cache is the one used last and is never evicted; the others are
// idle and together stay within a quarter of physical memory, and within what leaves the model,
// the current cache and them inside the memory-fit rule's tight bound. Least recently used go
// first. Used only on the engine's thread.
class PromptCacheStore {
public:
    struct Budget {
        quint64 physicalMemory = 0;
        quint64 modelBytes = 0;
    };

    // The cache of `conversationID`, made current: the one kept for it, else a new one from `make`.
    // Evicts what the budget no longer holds.
    std::shared_ptr<orvik::PromptCache>
    acquire(const QUuid& conversationID, const Budget& budget,
            const std::function<std::shared_ptr<orvik::PromptCache>()>& make);
    // Evicts idle caches, least recently used first, until they fit the budget (caches grow
    // during a turn).
    void enforce(const Budget& budget);
    // Lets go of the cache kept for `conversationID`, current or idle.
    void remove(const QUuid& conversationID);
    void clear();

    // The conversations whose caches are kept, the current one first, then by recency.
    QList<QUuid> conversations() const;
    std::shared_ptr<orvik::PromptCache> cache(const QUuid& conversationID) const;

    // What idle caches may hold together under `budget` beside a current cache of `currentBytes`.
    static quint64 idleAllowance(const Budget& budget, quint64 currentBytes);

private:
    struct Entry {
        QUuid conversationID;
        std::shared_ptr<orvik::PromptCache> cache;
    };
    QList<Entry> m_entries; // the current one first, then most recently used first
};
