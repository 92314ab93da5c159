#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <string_view>

class SettingEntry;

// One settings file as a table of typed entries (Setting<T>), declared as members of the
// document in table order. The file is read once, when the document is made, all or nothing:
// one entry missing or of another shape, or a file that does not decode, leaves every entry at
// its default. Every assignment, also of the value already held, writes the whole file through
// the persistence service's shared coder (keys sorted), and only then tells of a real change,
// through the one signal every observer shares. Main thread only.
class SettingsDocument : public QObject {
    Q_OBJECT

public:
    // The entries in table order.
    const QList<SettingEntry*>& entries() const { return m_entries; }
    // The entry with `key`; nullptr when there is none.
    SettingEntry* entry(std::string_view key) const;
    // The document's name: the file is "<name>.json" in the application folder.
    const QString& name() const { return m_name; }

Q_SIGNALS:
    // `entry` now holds a value that differs from the one before.
    void changed(const SettingEntry* entry);

protected:
    explicit SettingsDocument(QString name, QObject* parent = nullptr);

    // Reads the file into the entries; false when it gave none (every entry at its default).
    // Writes nothing. Called once, when every entry exists: from the derived constructor.
    bool read();
    // Writes every entry's value; a failure is ignored and the values stay as they are.
    void write() const;

private:
    friend class SettingEntry;
    void add(SettingEntry* entry);
    void assigned(const SettingEntry* entry, bool differs);

    QString m_name;
    QList<SettingEntry*> m_entries;
};
