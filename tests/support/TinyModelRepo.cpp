#include "support/TinyModelRepo.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <orvik/model_fixtures.h>
#include <orvik/scripted_model.h>

namespace TestSupport {

QList<RepoFileSpec> folderFiles(const QString& folder) {
    QList<RepoFileSpec> files;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        files.append({root.relativeFilePath(path), file.readAll(), {}});
    }
    std::sort(files.begin(), files.end(),
              [](const RepoFileSpec& a, const RepoFileSpec& b) { return a.path < b.path; });
    return files;
}

QList<RepoFileSpec> tinyModelFiles(const QString& architecture, quint64 seed) {
    QTemporaryDir dir;
    orvik::fixtures::writeTinyModel(dir.path().toStdString(), architecture.toStdString(), seed);
    return folderFiles(dir.path());
}

QList<RepoFileSpec> scriptedModelFiles(const QByteArray& scriptJson) {
    QTemporaryDir dir;
    orvik::fixtures::writeTinyModel(dir.path().toStdString(), "qwen3");
    QFile::remove(dir.filePath("generation_config.json"));
    orvik::scripted::writeFolder(dir.path().toStdString(), scriptJson.toStdString());
    return folderFiles(dir.path());
}

} // namespace TestSupport
