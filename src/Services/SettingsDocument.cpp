#include "Services/SettingsDocument.h"

#include "Services/PersistenceService.h"
#include "Services/SettingEntry.h"

SettingsDocument::SettingsDocument(QString name, QObject* parent)
    : QObject(parent), m_name(std::move(name)) {}

SettingEntry* SettingsDocument::entry(std::string_view key) const {
    for (SettingEntry* e : m_entries)
        if (e->key() == key)
            return e;
    return nullptr;
}

void SettingsDocument::add(SettingEntry* entry) {
    Q_ASSERT(!this->entry(entry->key()));
    m_entries.append(entry);
}

bool SettingsDocument::read() {
    const std::optional<QByteArray> bytes = PersistenceService::readDocument(m_name);
    if (!bytes)
        return false;
    const std::optional<bool> taken = Json::decode(*bytes, [this](const Json::Value& root) {
        const Json::Object& file = root.toObject();
        for (SettingEntry* e : m_entries)
            e->readFrom(file);
        return true;
    });
    if (taken)
        return true;
    // Entries before the one that failed took the file's values already.
    for (SettingEntry* e : m_entries)
        e->reset();
    return false;
}

void SettingsDocument::write() const {
    Json::Object file;
    for (const SettingEntry* e : m_entries)
        e->writeTo(file);
    PersistenceService::saveDocumentValue(file, m_name);
}

void SettingsDocument::assigned(const SettingEntry* entry, bool differs) {
    write();
    if (differs)
        Q_EMIT changed(entry);
}
