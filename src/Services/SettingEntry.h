#pragma once

#include <string_view>

class SettingsDocument;
namespace Json {
class Object;
}

// One row of a settings document's table: its key in the file, and how its value goes into the
// file, comes back out of it and returns to its default. The typed Setting<T> is the one kind of
// entry; a document, and whoever hears of its changes, sees entries.
class SettingEntry {
public:
    SettingEntry(const SettingEntry&) = delete;
    SettingEntry& operator=(const SettingEntry&) = delete;
    virtual ~SettingEntry() = default;

    std::string_view key() const { return m_key; }
    SettingsDocument* document() const { return m_document; }

protected:
    // Joins the end of `document`'s table.
    SettingEntry(SettingsDocument* document, std::string_view key);

    // After an assignment: the document is written, then a different value is announced.
    void assigned(bool differs);
    // A value taken from elsewhere than an assignment: announced, not written.
    void announce();

private:
    friend class SettingsDocument;
    virtual void writeTo(Json::Object& file) const = 0;
    // Throws Json::Error when the file's value is missing (and required) or of another shape.
    virtual void readFrom(const Json::Object& file) = 0;
    // Back to the default, unannounced.
    virtual void reset() = 0;

    SettingsDocument* m_document;
    std::string_view m_key;
};
