#pragma once

#include "Models/Json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

// One repository download (a job): where it stands and every file it fetches. Stored in the
// download manifest in the platform-default JSON form, dates as seconds since 2001-01-01.
struct DownloadTask {
    enum class State { queued, downloading, paused, verifying, completed, failed, cancelled };

    struct FileProgress {
        QString path;          // inside the repository, "/" between folders
        qint64 totalBytes = 0; // from the listing; 0 when it gives none
        qint64 receivedBytes = 0;
        std::optional<QString> sha256;
        bool completed = false; // the file has its final name

        Json::Value toJson() const;
        static FileProgress fromJson(const Json::Value& value);
        friend bool operator==(const FileProgress&, const FileProgress&) = default;
    };

    QString repoID;
    State state = State::queued;
    QList<FileProgress> files;
    std::optional<QString> errorDescription;
    QDateTime startedAt;

    const QString& id() const { return repoID; }
    qint64 totalBytes() const;
    qint64 receivedBytes() const;
    // Received of total bytes as a whole percentage, cut toward zero; 0 while the total is below 1.
    qint64 wholePercent() const;

    Json::Value toJson() const;
    static DownloadTask fromJson(const Json::Value& value);
    friend bool operator==(const DownloadTask&, const DownloadTask&) = default;

    static QString stateName(State state);
    static std::optional<State> stateNamed(const QString& name);
};
