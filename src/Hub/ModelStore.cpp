/*
 * Keeps a list of installed models that joins two sources by repository id: the folders found
 * under the root and a map of metadata read from a JSON file. The metadata is read once, at
 * construction; a scan walks the disk again but takes last use and default parameters from the
 * map. Changes to metadata go to the map first, then to the file, then to the list. The list is
 * replaced in one place, which signals only when the new list differs from the old one.
 */
#include "Hub/ModelStore.h"

#include "Hub/ModelFolder.h"
#include "Platform/FileReveal.h"
#include "Services/DocumentFile.h"
#include "Services/PersistenceService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace {

// Leaves out hidden entries, so a folder such as ".cache" under the root is never taken for an
// owner.
constexpr QDir::Filters kVisibleEntries = QDir::AllEntries | QDir::NoDotAndDotDot;
// Counts hidden and system entries too, so that a folder holding only a dot file is not taken for
// empty.
constexpr QDir::Filters kEveryEntry = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

Json::Value metaToJson(const ModelStore::ModelMeta& meta) {
    Json::Object o;
    o.insertOptional("lastUsed", meta.lastUsed);
    // Without default parameters the key is left out, which metaFromJson reads back as nullopt.
    if (meta.defaultParams)
        o.insert("defaultParams", meta.defaultParams->toJson());
    return o;
}

ModelStore::ModelMeta metaFromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    ModelStore::ModelMeta meta;
    if (const Json::Value* v = o.find("lastUsed"))
        meta.lastUsed = v->toReferenceDate();
    if (const Json::Value* v = o.find("defaultParams"))
        meta.defaultParams = GenerationParams::fromJson(*v);
    return meta;
}

// "owner/name" with two real parts: never empty, ".", ".." or holding a NUL.
bool isTwoPartID(const QString& repoID) {
    // "owner" splits into one part and "a/b/c" into three, both refused by the count; "/name"
    // gives two parts, the first empty, and is refused below.
    const QStringList parts = repoID.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return false;
    return std::none_of(parts.begin(), parts.end(), [](const QString& p) {
        return p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..") || p.contains(QChar(0));
    });
}

} // namespace

ModelStore::ModelStore(QString root, QObject* parent)
    : ModelStore(
          std::move(root),
          [](const QString& path, std::function<void(const QString&)> failed) {
              revealInFileManager(path, std::move(failed));
          },
          parent) {}

ModelStore::ModelStore(QString root, Revealer reveal, QObject* parent)
    : ModelStore(std::move(root), std::move(reveal), QString(), parent) {}

// The root is stored absolute and cleaned ("/models/" becomes "/models") because
// isRemovableModelFolder compares paths built from it as plain text. The metadata must be loaded
// before the scan, which copies it into the models it finds.
ModelStore::ModelStore(QString root, Revealer reveal, QString metaFile, QObject* parent)
    : QObject(parent), m_root(QDir::cleanPath(QFileInfo(root).absoluteFilePath())),
      m_reveal(std::move(reveal)), m_metaFile(std::move(metaFile)) {
    QDir().mkpath(m_root);
    loadMeta();
    rescan();
}

QString ModelStore::metaFilePath() {
    return PersistenceService::appSupportDirectory() + QStringLiteral("/library-meta.json");
}

QString ModelStore::metaFile() const {
    return m_metaFile.isEmpty() ? metaFilePath() : m_metaFile;
}

// Adds up the sizes recorded by the last scan; the disk is not read.
qint64 ModelStore::totalSizeBytes() const {
    qint64 total = 0;
    for (const LocalModel& m : m_models)
        total += m.sizeBytes;
    return total;
}

// Compares with the current list before replacing it, so callers must hand over a changed copy: a
// list edited in place would compare equal and no signal would go out.
void ModelStore::setModels(QList<LocalModel> models) {
    if (models == m_models)
        return;
    m_models = std::move(models);
    Q_EMIT modelsChanged();
}

void ModelStore::loadMeta() {
    QByteArray bytes;
    if (!DocumentFile::read(metaFile(), DocumentFile::kDocumentLimit, bytes))
        return;
    std::optional<QMap<QString, ModelMeta>> meta = Json::decode(bytes, [](const Json::Value& root) {
        QMap<QString, ModelMeta> map;
        const Json::Object& o = root.toObject();
        for (qsizetype i = 0; i < o.size(); ++i)
            map.insert(o.keyAt(i), metaFromJson(o.valueAt(i)));
        return map;
    });
    // The map is replaced only when the whole document decodes; otherwise it stays empty and the
    // models are listed without last use or defaults.
    if (meta)
        m_meta = std::move(*meta);
}

// Writes the whole map, including entries whose model is not in the list.
void ModelStore::saveMeta() const {
    Json::Object o;
    for (auto it = m_meta.begin(); it != m_meta.end(); ++it)
        o.insert(it.key().toStdString(), metaToJson(it.value()));
    PersistenceService::writeJsonFile(metaFile(), o, Json::Style::PlatformDefault);
}

QList<LocalModel> ModelStore::scan() const {
    QList<LocalModel> found;
    for (const QFileInfo& owner : QDir(m_root).entryInfoList(kVisibleEntries, QDir::Unsorted)) {
        if (!owner.isDir())
            continue;
        for (const QFileInfo& folder :
             QDir(owner.filePath()).entryInfoList(kVisibleEntries, QDir::Unsorted)) {
            // isDir() follows links, so a model folder that is a link to a folder elsewhere is
            // listed as well.
            if (!folder.isDir() || !isValidModelDirectory(folder.filePath()))
                continue;
            LocalModel model;
            model.repoID = owner.fileName() + QLatin1Char('/') + folder.fileName();
            model.directory = folder.filePath();
            try {
                model.sizeBytes = allocatedSizeOfDirectory(model.directory);
            } catch (const std::filesystem::filesystem_error&) {
                model.sizeBytes = 0;
            }
            const ConfigInfo config = readConfig(model.directory);
            model.architecture = config.modelType;
            model.quantization = quantLabel(model.repoID, config);
            model.contextWindow = ModelFolder::contextWindow(model.directory);
            // Looked up without inserting: a model with no metadata keeps both fields empty, and
            // metadata with no folder adds nothing to the list.
            if (auto meta = m_meta.constFind(model.repoID); meta != m_meta.constEnd()) {
                model.lastUsed = meta->lastUsed;
                model.defaultParams = meta->defaultParams;
            }
            found.append(std::move(model));
        }
    }
    // Most recently used first, never used last: models used on Monday, never and on Wednesday
    // come out as Wednesday, Monday, never. Two unused models compare false both ways, so the
    // stable sort leaves them in the order they were found.
    std::stable_sort(found.begin(), found.end(), [](const LocalModel& a, const LocalModel& b) {
        if (!b.lastUsed)
            return a.lastUsed.has_value();
        return a.lastUsed && *a.lastUsed > *b.lastUsed;
    });
    return found;
}

void ModelStore::rescan() {
    setModels(scan());
}

std::optional<LocalModel> ModelStore::model(const QString& repoID) const {
    for (const LocalModel& m : m_models)
        if (m.repoID == repoID)
            return m;
    return std::nullopt;
}

// Deleting stays inside the models folder: the id must name <owner>/<name> directly below it and
// the owner folder must be a real folder there, not a link that leads elsewhere. A model folder
// that is itself a link loses only the link.
bool ModelStore::isRemovableModelFolder(const QString& repoID, const QString& directory) const {
    // With the root "/m" and the id "a/b", only the directory "/m/a/b" passes.
    if (!isTwoPartID(repoID) || directory != m_root + QLatin1Char('/') + repoID)
        return false;
    const QFileInfo owner(m_root + QLatin1Char('/') + repoID.section(QLatin1Char('/'), 0, 0));
    // Both sides are resolved, so the root itself may be a link: with "/m" leading to "/data", the
    // owner "a" must resolve to "/data/a". The resolved root is empty when the folder does not
    // exist, and then nothing may be removed.
    const QString root = QFileInfo(m_root).canonicalFilePath();
    return !root.isEmpty() && !owner.isSymLink() &&
           owner.canonicalFilePath() == root + QLatin1Char('/') + owner.fileName();
}

qint64 ModelStore::deleteModel(const QString& repoID) {
    // A copy, because the rescan below replaces the list while the size is still needed for the
    // return value.
    const std::optional<LocalModel> found = model(repoID);
    if (!found)
        return 0;
    // When the check refuses, the folder stays on disk and the rescan lists it again, now without
    // its metadata.
    if (isRemovableModelFolder(found->repoID, found->directory)) {
        // Takes the error code form so that a failed removal does not throw; the rescan then
        // judges whatever is left of the folder.
        std::error_code ec;
        std::filesystem::remove_all(found->directory.toStdString(), ec);
        const QString owner = QFileInfo(found->directory).absolutePath();
        if (QDir(owner).exists() && QDir(owner).entryList(kEveryEntry).isEmpty())
            QDir().rmdir(owner);
    }
    m_meta.remove(repoID);
    saveMeta();
    rescan();
    return found->sizeBytes;
}

// Writes one timestamp to both the map and the list, so the two agree. The list is not sorted
// again here; the model moves to its new place at the next scan. An id that is not installed still
// gets a metadata entry, which a later scan picks up once its folder exists.
void ModelStore::markUsed(const QString& repoID) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_meta[repoID].lastUsed = now;
    saveMeta();
    QList<LocalModel> models = m_models;
    for (LocalModel& m : models)
        if (m.repoID == repoID)
            m.lastUsed = now;
    setModels(std::move(models));
}

// Passing nullopt clears the defaults but keeps the entry and its last use.
void ModelStore::setDefaultParams(const std::optional<GenerationParams>& params, const QString& repoID) {
    m_meta[repoID].defaultParams = params;
    saveMeta();
    QList<LocalModel> models = m_models;
    for (LocalModel& m : models)
        if (m.repoID == repoID)
            m.defaultParams = params;
    setModels(std::move(models));
}

void ModelStore::revealInFinder(const QString& repoID, std::function<void(const QString& sentence)> failed) {
    // An empty Revealer would throw when called, hence the second test. For an id not in the list
    // nothing is shown and `failed` is not called.
    if (const std::optional<LocalModel> found = model(repoID); found && m_reveal)
        m_reveal(found->directory, std::move(failed));
}

// Judges by names alone and opens no file: the three fixed names must exist, and at least one
// entry must end in ".safetensors", in lower case.
bool ModelStore::isValidModelDirectory(const QString& directory) {
    static const std::array<QString, 3> required{QStringLiteral("config.json"),
                                                 QStringLiteral("tokenizer_config.json"),
                                                 QStringLiteral("tokenizer.json")};
    for (const QString& name : required)
        if (!QFileInfo::exists(directory + QLatin1Char('/') + name))
            return false;
    const QStringList names = QDir(directory).entryList(kEveryEntry, QDir::Unsorted);
    return std::any_of(names.begin(), names.end(),
                       [](const QString& n) { return n.endsWith(QLatin1String(".safetensors")); });
}

ModelStore::ConfigInfo ModelStore::readConfig(const QString& directory) {
    ConfigInfo info;
    const std::optional<Json::Value> config = ModelFolder::readConfigObject(directory);
    if (!config)
        return info;
    const Json::Object& top = config->toObject();
    // A value of another type is treated like a missing one, so a malformed field leaves its part
    // of the result empty and the other is still read.
    if (const Json::Value* q = top.find("quantization"); q && q->type() == Json::Value::Type::Object)
        info.quantizationBits = ModelFolder::integerField(q->toObject(), "bits");
    if (const Json::Value* t = top.find("model_type"); t && t->type() == Json::Value::Type::String)
        info.modelType = t->toString();
    return info;
}

// The id wins over the configuration: "owner/Name-BF16" gives "bf16" whatever the bits say, while
// an id without a tag and with 3 bits gives "3bit". When an id holds several tags, the first in
// the array's order is taken, not the first in the id.
std::optional<QString> ModelStore::quantLabel(const QString& repoID, const ConfigInfo& config) {
    static const std::array<QLatin1String, 7> tags{
        QLatin1String("4bit"), QLatin1String("5bit"), QLatin1String("6bit"), QLatin1String("8bit"),
        QLatin1String("bf16"), QLatin1String("fp16"), QLatin1String("mxfp4")};
    const QString lower = repoID.toLower();
    for (const QLatin1String& tag : tags)
        if (lower.contains(tag))
            return QString(tag);
    if (config.quantizationBits)
        return QString::number(*config.quantizationBits) + QStringLiteral("bit");
    return std::nullopt;
}
