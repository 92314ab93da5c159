#include "Services/AppDirectory.h"

#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>

namespace {
QString& overridePath() {
    static QString path;
    return path;
}
} // namespace

namespace AppDirectory {

QString path() {
    if (!overridePath().isEmpty())
        return overridePath();
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/OrvikLocal");
}

void setPathForTesting(const QString& path) {
    if (!QStandardPaths::isTestModeEnabled()) {
        std::fputs("AppDirectory::setPathForTesting called outside test mode\n", stderr);
        std::abort();
    }
    overridePath() = path;
}

} // namespace AppDirectory
