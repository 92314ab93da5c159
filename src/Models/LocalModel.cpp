/*
 * Converts an installed model's record to a JSON value and back, and defines its equality and
 * hash. toJson() and fromJson() share their key names, so a key renamed in one must be renamed in
 * the other. Equality and qHash() cover the same eight fields: a field hashed but not compared
 * would let equal records hash differently.
 */
#include "Models/LocalModel.h"

#include <QHashFunctions>
#include <QUrl>

QString shortModelName(const QString& repoID) {
    // Empty parts are skipped, so a trailing slash does no harm: "a/b/" gives "b". With no parts
    // at all, as for "/", last() would have nothing to return, hence the check below.
    const QStringList parts = repoID.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? repoID : parts.last();
}

QString LocalModel::name() const {
    return shortModelName(repoID);
}

Json::Value LocalModel::toJson() const {
    Json::Object o;
    o.insert("repoID", repoID);
    o.insert("directory", QUrl::fromLocalFile(directory).toString());
    o.insert("sizeBytes", sizeBytes);
    o.insertOptional("architecture", architecture);
    o.insertOptional("quantization", quantization);
    o.insertOptional("contextWindow", contextWindow);
    o.insertOptional("lastUsed", lastUsed);
    if (defaultParams)
        o.insert("defaultParams", defaultParams->toJson());
    return o;
}

LocalModel LocalModel::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    LocalModel m;
    m.repoID = o.at("repoID").toString();
    const QUrl url(o.at("directory").toString());
    // A bare path such as "/m/a" has no file scheme and is refused here.
    if (!url.isLocalFile())
        throw Json::Error("directory is not a file URL");
    m.directory = url.toLocalFile();
    m.sizeBytes = o.at("sizeBytes").toInt64();
    // An absent optional stays empty, but one present with the wrong kind of value still throws
    // and rejects the whole record.
    if (const Json::Value* v = o.find("architecture"))
        m.architecture = v->toString();
    if (const Json::Value* v = o.find("quantization"))
        m.quantization = v->toString();
    if (const Json::Value* v = o.find("contextWindow"))
        m.contextWindow = v->toInt64();
    if (const Json::Value* v = o.find("lastUsed"))
        m.lastUsed = v->toDate();
    if (const Json::Value* v = o.find("defaultParams"))
        m.defaultParams = GenerationParams::fromJson(*v);
    return m;
}

bool operator==(const LocalModel& a, const LocalModel& b) {
    return a.repoID == b.repoID && a.directory == b.directory && a.sizeBytes == b.sizeBytes &&
           a.architecture == b.architecture && a.quantization == b.quantization &&
           a.contextWindow == b.contextWindow && a.lastUsed == b.lastUsed &&
           a.defaultParams == b.defaultParams;
}

namespace {
template <typename T> size_t hashOptional(const std::optional<T>& value, size_t seed) {
    // Presence is mixed in even for an empty optional, so the same text under architecture or
    // under quantization normally hashes differently.
    seed = qHashMulti(seed, value.has_value());
    return value ? qHash(*value, seed) : seed;
}
} // namespace

size_t qHash(const LocalModel& model, size_t seed) {
    seed = qHashMulti(seed, model.repoID, model.directory, model.sizeBytes);
    seed = hashOptional(model.architecture, seed);
    seed = hashOptional(model.quantization, seed);
    seed = hashOptional(model.contextWindow, seed);
    seed = hashOptional(model.lastUsed, seed);
    return hashOptional(model.defaultParams, seed);
}
