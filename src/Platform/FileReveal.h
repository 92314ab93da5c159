#pragma once

#include <QString>

// Shows `path` selected in the desktop's file manager (org.freedesktop.FileManager1 over the
// session bus). When no file manager answers, opens the folder that holds it instead. Returns at
// once; never runs a command.
void revealInFileManager(const QString& path);
