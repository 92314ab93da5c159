#pragma once

#include "Services/SettingEntry.h"
#include "Services/SettingsDocument.h"

#include <QObject>

// Counts the change notices of one setting, as QSignalSpy counts a signal's.
class SettingSpy : public QObject {
public:
    explicit SettingSpy(const SettingEntry& entry) : m_entry(&entry) {
        connect(entry.document(), &SettingsDocument::changed, this, [this](const SettingEntry* changed) {
            if (changed == m_entry)
                ++m_count;
        });
    }

    int count() const { return m_count; }

private:
    const SettingEntry* m_entry;
    int m_count = 0;
};
