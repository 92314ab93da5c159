/*
 * Converts a repository download and its per-file progress to JSON and back, and adds up the
 * files' byte counts. Totals are recomputed from the file list on each call, so no cached sum can
 * go stale. Reading is strict: a missing required key, a wrong type or an unknown state throws
 * Json::Error.
 */
#include "Models/DownloadTask.h"

#include <array>

namespace {
// Indexed by the numeric value of State, so the order must match the enum: State::paused is 2 and
// gives "paused". Stored tasks hold these texts, so renaming one makes existing records
// unreadable.
const std::array<QLatin1String, 7> kStateNames{QLatin1String("queued"),    QLatin1String("downloading"),
                                               QLatin1String("paused"),    QLatin1String("verifying"),
                                               QLatin1String("completed"), QLatin1String("failed"),
                                               QLatin1String("cancelled")};

// Sums that saturate instead of overflowing.
qint64 addClamped(qint64 a, qint64 b) {
    qint64 sum = 0;
    // A signed sum overflows only when both operands share a sign, so b tells which end was
    // passed: INT64_MAX + 1 stays INT64_MAX.
    return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
}
} // namespace

QString DownloadTask::stateName(State state) {
    return kStateNames[size_t(state)];
}

std::optional<DownloadTask::State> DownloadTask::stateNamed(const QString& name) {
    for (size_t i = 0; i < kStateNames.size(); ++i)
        if (name == kStateNames[i])
            return State(i);
    return std::nullopt;
}

qint64 DownloadTask::totalBytes() const {
    qint64 sum = 0;
    for (const FileProgress& f : files)
        sum = addClamped(sum, f.totalBytes);
    return sum;
}

qint64 DownloadTask::receivedBytes() const {
    qint64 sum = 0;
    for (const FileProgress& f : files)
        sum = addClamped(sum, f.receivedBytes);
    return sum;
}

qint64 DownloadTask::wholePercent() const {
    const qint64 total = totalBytes();
    // Dividing as doubles first avoids the overflow that receivedBytes() * 100 could hit; 2 of 3
    // bytes gives 66.
    return total < 1 ? 0 : qint64(double(receivedBytes()) / double(total) * 100.0);
}

Json::Value DownloadTask::FileProgress::toJson() const {
    Json::Object o;
    o.insert("path", path);
    o.insert("totalBytes", totalBytes);
    o.insert("receivedBytes", receivedBytes);
    o.insertOptional("sha256", sha256);
    o.insert("completed", completed);
    return o;
}

DownloadTask::FileProgress DownloadTask::FileProgress::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    FileProgress f;
    f.path = o.at("path").toString();
    f.totalBytes = o.at("totalBytes").toInt64();
    f.receivedBytes = o.at("receivedBytes").toInt64();
    // find() returns nullptr for a null as for a missing key, so both leave sha256 unset.
    if (const Json::Value* v = o.find("sha256"))
        f.sha256 = v->toString();
    f.completed = o.at("completed").toBool();
    return f;
}

Json::Value DownloadTask::toJson() const {
    Json::Object o;
    o.insert("repoID", repoID);
    o.insert("state", stateName(state));
    o.insert("files", Json::toJson(files));
    o.insertOptional("errorDescription", errorDescription);
    o.insert("startedAt", startedAt);
    return o;
}

DownloadTask DownloadTask::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    DownloadTask t;
    t.repoID = o.at("repoID").toString();
    const std::optional<State> state = stateNamed(o.at("state").toString());
    if (!state)
        throw Json::Error("unknown download state");
    t.state = *state;
    t.files = Json::fromJson<QList<FileProgress>>(o.at("files"));
    if (const Json::Value* v = o.find("errorDescription"))
        t.errorDescription = v->toString();
    // Expects seconds as a number, the platform-default form; the date text of the shared styles
    // would throw here.
    t.startedAt = o.at("startedAt").toReferenceDate();
    return t;
}
