#pragma once

// Model folders and a guarded models root for tests that touch the disk.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>

namespace TestSupport {

// Writes `bytes` to `path`, making the missing folders; fails the test when it cannot.
void writeFile(const QString& path, const QByteArray& bytes = {});

// A folder that passes the installed-model rule: config.json with `config`, both tokenizer files
// and the named weight files. Returns the folder.
QString makeModelFolder(const QString& modelsRoot, const QString& repoID, const QByteArray& config = "{}",
                        const QStringList& weights = {QStringLiteral("model.safetensors")});

// The same folder for a scripted model whose turns `script` gives. Returns the folder.
QString makeScriptedModelFolder(const QString& modelsRoot, const QString& repoID,
                                const std::string& script = "{}");

// A fresh "Models" folder in a temporary place, next to a sentinel folder and file that must
// survive every test; the metadata and manifest of the application folder are cleared first.
class ModelsFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString modelsRoot() const { return m_base.filePath(QStringLiteral("Models")); }
    QString outsideFolder() const { return m_base.filePath(QStringLiteral("outside")); }

private:
    QTemporaryDir m_base;
};

} // namespace TestSupport
