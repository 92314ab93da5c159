#include "Views/Shared/SaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace SaveDialog {

QString startFolder(const QString& documents, const QString& home) {
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return home;
}

QString suggestedPath(const QString& fileName) {
    const QString folder =
        startFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath());
    return QDir(folder).filePath(fileName);
}

QString chooseSaveLocation(QWidget* parent, const QString& suggestedName, const QString& nameFilter) {
    return QFileDialog::getSaveFileName(parent, QString(), suggestedPath(suggestedName), nameFilter);
}

} // namespace SaveDialog
