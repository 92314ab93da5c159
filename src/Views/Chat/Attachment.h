#pragma once

// Text files appended to the composed message: which files are taken, how they are read and the
// fenced block each becomes. Pure apart from reading the file; used on the main thread.

#include <QSet>
#include <QString>
#include <QStringList>
#include <variant>

namespace Attachment {

inline constexpr qint64 maximumBytes = 2'000'000;

// The lower-case extensions taken as text (a file without one is taken too).
const QSet<QString>& allowedExtensions();
// The open dialog's name filters: the text files, then every file.
QStringList dialogNameFilters();

// The extension of the file name as the system names it: after the last dot, empty for none,
// for a trailing dot and for a name that only starts with a dot.
QString extension(const QString& fileName);

struct Failure {
    QString sentence; // what the user is told
};

// The file's text: a regular file of at most maximumBytes bytes holding valid UTF-8. Anything
// else (a folder, a pipe, a device, too large, undecodable) fails without blocking or reading
// more than one byte past the limit.
std::variant<QString, Failure> readText(const QString& path);

// The block for a file: its name in brackets, then its text in a fence longer than any run of
// backticks inside it, labelled with the lower-cased extension ("md" and none give no label).
QString block(const QString& fileName, const QString& content);

// `text` with the file's block appended (after one line break unless `text` is empty), or why the
// file was refused.
std::variant<QString, Failure> inject(const QString& text, const QString& path);

} // namespace Attachment
