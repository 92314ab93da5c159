#include "support/ModelFixtures.h"

#include "Services/AppDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <orvik/scripted_model.h>

namespace TestSupport {

namespace {
const QByteArray kSentinel = QByteArrayLiteral("must survive");

QStringList sentinelFiles(const QString& outside) {
    return {outside + QStringLiteral("/keep.txt"), AppDirectory::path() + QStringLiteral("/keep.txt")};
}
} // namespace

void writeFile(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath())) << path.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QString makeModelFolder(const QString& modelsRoot, const QString& repoID, const QByteArray& config,
                        const QStringList& weights) {
    const QString folder = modelsRoot + QLatin1Char('/') + repoID;
    writeFile(folder + QStringLiteral("/config.json"), config);
    writeFile(folder + QStringLiteral("/tokenizer_config.json"), "{}");
    writeFile(folder + QStringLiteral("/tokenizer.json"), "{}");
    for (const QString& weight : weights)
        writeFile(folder + QLatin1Char('/') + weight, "weights");
    return folder;
}

QString makeScriptedModelFolder(const QString& modelsRoot, const QString& repoID, const std::string& script) {
    const QString folder = makeModelFolder(modelsRoot, repoID);
    orvik::scripted::writeFolder(folder.toStdString(), script);
    return folder;
}

void ModelsFolderTest::SetUp() {
    ASSERT_TRUE(m_base.isValid());
    QDir().mkpath(AppDirectory::path());
    QFile::remove(AppDirectory::path() + QStringLiteral("/library-meta.json"));
    QFile::remove(AppDirectory::path() + QStringLiteral("/downloads.json"));
    for (const QString& path : sentinelFiles(outsideFolder()))
        writeFile(path, kSentinel);
}

void ModelsFolderTest::TearDown() {
    for (const QString& path : sentinelFiles(outsideFolder())) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "sentinel removed: " << path.toStdString();
        EXPECT_EQ(file.readAll(), kSentinel);
    }
}

} // namespace TestSupport
