#pragma once

#include <QByteArray>
#include <QString>

// Files of the application folder, which the test main points at a fresh temporary folder.
namespace AppFolderFiles {

// Removes the application folder and everything in it.
void reset();
// The full path of `relativePath` below the application folder.
QString path(const QString& relativePath);
// Writes `bytes` as the whole file, creating its folders.
void write(const QString& relativePath, const QByteArray& bytes);
// The whole file, or "<missing>" when it cannot be read.
QByteArray read(const QString& relativePath);

} // namespace AppFolderFiles
