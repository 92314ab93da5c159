#pragma once

// The save panel every export uses: it opens in the user's documents folder (or the home folder
// when there is none), never in the process's working folder.

#include <QString>

class QWidget;

namespace SaveDialog {

// The folder a save panel starts in: `documents` when it is an existing folder, else `home`.
QString startFolder(const QString& documents, const QString& home);

// `fileName` inside the start folder of this user.
QString suggestedPath(const QString& fileName);

// The chosen path, or empty when the panel was cancelled.
QString chooseSaveLocation(QWidget* parent, const QString& suggestedName, const QString& nameFilter);

} // namespace SaveDialog
