#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The application's own files on disk: written by an atomic replace that never goes through a
// link, read whole only when they are regular files within a size bound.
namespace DocumentFile {

// Bounds on one file: a single conversation may be large, every other document is small.
inline constexpr qint64 kConversationLimit = qint64(256) << 20;
inline constexpr qint64 kDocumentLimit = qint64(8) << 20;

// Writes `bytes` to a temporary copy beside `path` ("<name>.XXXXXX") and renames it over `path`.
// Refused (false, nothing changed) when `path` names anything but a regular file: a link, a
// pipe, a device or a folder is neither written through nor replaced.
bool writeAtomically(const QString& path, const QByteArray& bytes);
// The same for a document given in pieces, written one after another.
bool writeAtomically(const QString& path, const QList<QByteArray>& pieces);

// Writes `count` documents into `folder`: document i is named `nameOf(i)` and holds what
// `bytesOf(i)` gives (nullopt: it cannot be encoded). Each is replaced as writeAtomically replaces
// one, but a group of copies is flushed to disk together, then renamed in order, then the folder
// is flushed once: a kill or a power cut still leaves every document as it was or whole-new.
// Both functions run on up to `threads` threads at once. The first document that fails stops the
// writing: no later one is replaced. Returns how many, from the first, are in place.
qsizetype writeAllAtomically(const QString& folder, qsizetype count,
                             const std::function<QString(qsizetype)>& nameOf,
                             const std::function<std::optional<QByteArray>(qsizetype)>& bytesOf, int threads);

// Reads `path` whole into `buffer`, leaving room for the JSON parser. False for anything but a
// regular file, for a file larger than `limit` (checked on the open descriptor, before any
// read) and on a read error. A pipe in the file's place is never waited for.
bool read(const QString& path, qint64 limit, QByteArray& buffer);

// Removes the temporary copies ("<name>.json.XXXXXX") that a save killed halfway left in
// `folder`; documents, anything that is not a regular file and the copies of saves this process
// is making meanwhile (on any thread) stay. Returns how many went.
int removeLeftoverCopies(const QString& folder);

} // namespace DocumentFile
