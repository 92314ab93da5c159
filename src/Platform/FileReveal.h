#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// Shows `path` selected in the desktop's file manager (org.freedesktop.FileManager1 over the
// session bus). When no file manager answers, opens the folder that holds it instead; when that
// cannot be opened either, `failed` is called (later, on this thread) with the sentence the user
// sees. Returns at once; never runs a command.
using FolderOpener = std::function<bool(const QUrl& folder)>;
void revealInFileManager(const QString& path, std::function<void(const QString& sentence)> failed = {},
                         FolderOpener openFolder = {});

// The sentence for a folder no file manager could show.
QString noFileManagerSentence(const QString& folder);
