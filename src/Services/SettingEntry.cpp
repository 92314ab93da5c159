#include "Services/SettingEntry.h"

#include "Services/SettingsDocument.h"

SettingEntry::SettingEntry(SettingsDocument* document, std::string_view key)
    : m_document(document), m_key(key) {
    document->add(this);
}

void SettingEntry::assigned(bool differs) {
    m_document->assigned(this, differs);
}

void SettingEntry::announce() {
    Q_EMIT m_document->changed(this);
}
