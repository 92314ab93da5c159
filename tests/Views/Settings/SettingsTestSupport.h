#pragma once

// What the settings tabs' tests share: the application's settings file, whose presence shows
// whether anything was written.

#include "Services/AppDirectory.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace SettingsTestSupport {

inline QString settingsFile() {
    return AppDirectory::path() + QStringLiteral("/settings.json");
}

inline bool written() {
    return QFile::exists(settingsFile());
}

// Forgets earlier writes, so the next check sees only what follows.
inline void forgetWrites() {
    QFile::remove(settingsFile());
}

inline QByteArray settingsBytes() {
    QFile f(settingsFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace SettingsTestSupport
