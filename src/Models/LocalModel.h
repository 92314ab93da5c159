#pragma once

#include "Models/GenerationParams.h"
#include "Models/Json.h"

#include <QDateTime>
#include <QString>
#include <optional>

// One installed model repository: its folder, its size on disk, what its configuration says and
// what the library keeps about it. Every field comes from the folder and the store's metadata.
struct LocalModel {
    QString repoID;    // "<owner>/<name>", as the model folders are named
    QString directory; // absolute path of the model folder
    qint64 sizeBytes = 0;
    std::optional<QString> architecture;
    std::optional<QString> quantization;
    std::optional<qint64> contextWindow;
    std::optional<QDateTime> lastUsed;
    std::optional<GenerationParams> defaultParams;

    // The last non-empty "/"-separated part of repoID, or repoID itself when there is none.
    QString name() const;

    Json::Value toJson() const;
    static LocalModel fromJson(const Json::Value& value);

    friend bool operator==(const LocalModel& a, const LocalModel& b);
};

size_t qHash(const LocalModel& model, size_t seed = 0);

// A model's brief name: the last non-empty "/"-separated part of the repository id, or the id
// itself when it has none.
QString shortModelName(const QString& repoID);
