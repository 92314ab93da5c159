#pragma once

// The model library on disk: the models installed under a models folder laid out as
// <owner>/<name>/, with per-model last use and default parameters kept in "library-meta.json"
// in the application folder (or a metadata file of the caller's). Used on the main thread only.

#include "Models/GenerationParams.h"
#include "Models/LocalModel.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class ModelStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<LocalModel> models READ models NOTIFY modelsChanged)

public:
    struct ConfigInfo {
        std::optional<QString> modelType;
        std::optional<qint64> quantizationBits;
        friend bool operator==(const ConfigInfo&, const ConfigInfo&) = default;
    };

    struct ModelMeta {
        std::optional<QDateTime> lastUsed;
        std::optional<GenerationParams> defaultParams;
        friend bool operator==(const ModelMeta&, const ModelMeta&) = default;
    };

    // Shows a folder in the file manager; calls `failed` with the user's sentence when none can.
    using Revealer =
        std::function<void(const QString& path, std::function<void(const QString& sentence)> failed)>;

    // Creates the folder when missing, reads the metadata and scans.
    explicit ModelStore(QString root, QObject* parent = nullptr);
    // The same with the way a folder is shown in the file manager replaced.
    ModelStore(QString root, Revealer reveal, QObject* parent = nullptr);
    // The same with the metadata kept in metaFile instead of the application folder, so that a
    // scratch store never touches the user's.
    ModelStore(QString root, Revealer reveal, QString metaFile, QObject* parent = nullptr);

    const QList<LocalModel>& models() const { return m_models; }
    const QString& modelsRoot() const { return m_root; }
    qint64 totalSizeBytes() const;

    void rescan();
    std::optional<LocalModel> model(const QString& repoID) const;
    // Removes the model's folder (and its owner folder when that is left empty) and its metadata;
    // returns the size recorded at the last scan, 0 for a model that is not installed.
    qint64 deleteModel(const QString& repoID);
    void markUsed(const QString& repoID);
    void setDefaultParams(const std::optional<GenerationParams>& params, const QString& repoID);
    void revealInFinder(const QString& repoID, std::function<void(const QString& sentence)> failed = {});

    static bool isValidModelDirectory(const QString& directory);
    static ConfigInfo readConfig(const QString& directory);
    static std::optional<QString> quantLabel(const QString& repoID, const ConfigInfo& config);

    // "library-meta.json" in the application folder.
    static QString metaFilePath();
    // The metadata file this store reads and writes.
    QString metaFile() const;

Q_SIGNALS:
    void modelsChanged();

private:
    void setModels(QList<LocalModel> models);
    void loadMeta();
    void saveMeta() const;
    QList<LocalModel> scan() const;
    bool isRemovableModelFolder(const QString& repoID, const QString& directory) const;

    QList<LocalModel> m_models;
    QString m_root;
    QMap<QString, ModelMeta> m_meta;
    Revealer m_reveal;
    QString m_metaFile; // empty: the application folder's
};
