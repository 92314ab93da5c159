#include "support/AppFolderFiles.h"

#include "Services/AppDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace AppFolderFiles {

void reset() {
    QDir(AppDirectory::path()).removeRecursively();
}

QString path(const QString& relativePath) {
    return AppDirectory::path() + u'/' + relativePath;
}

void write(const QString& relativePath, const QByteArray& bytes) {
    const QString target = path(relativePath);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile file(target);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

QByteArray read(const QString& relativePath) {
    QFile file(path(relativePath));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace AppFolderFiles
