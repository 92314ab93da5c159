#pragma once

#include "Models/GenerationParams.h"
#include "Models/Json.h"
#include "Models/ValueSemantics.h"

#include <QString>
#include <QStringView>
#include <optional>
#include <string_view>

// How a setting's value of type T goes into its file under its key, comes back out (throwing
// Json::Error for a value that is missing or of another shape) and compares with another:
// texts by canonical equivalence, numbers and records by value.
template <typename T> struct SettingCodec;

template <> struct SettingCodec<bool> {
    static void write(Json::Object& file, std::string_view key, bool value) { file.insert(key, value); }
    static bool read(const Json::Object& file, std::string_view key) { return file.at(key).toBool(); }
    static bool same(bool a, bool b) { return a == b; }
};

template <> struct SettingCodec<qint64> {
    static void write(Json::Object& file, std::string_view key, qint64 value) { file.insert(key, value); }
    static qint64 read(const Json::Object& file, std::string_view key) { return file.at(key).toInt64(); }
    static bool same(qint64 a, qint64 b) { return a == b; }
};

template <> struct SettingCodec<double> {
    static void write(Json::Object& file, std::string_view key, double value) { file.insert(key, value); }
    static double read(const Json::Object& file, std::string_view key) { return file.at(key).toDouble(); }
    static bool same(double a, double b) { return a == b; }
};

template <> struct SettingCodec<QString> {
    static void write(Json::Object& file, std::string_view key, const QString& value) {
        file.insert(key, value);
    }
    static QString read(const Json::Object& file, std::string_view key) { return file.at(key).toString(); }
    static bool same(const QString& a, const QString& b) { return ValueSemantics::sameText(a, b); }
};

// Missing or null in the file reads as absent; absent is left out of the file.
template <> struct SettingCodec<std::optional<QString>> {
    static void write(Json::Object& file, std::string_view key, const std::optional<QString>& value) {
        file.insertOptional(key, value);
    }
    static std::optional<QString> read(const Json::Object& file, std::string_view key) {
        if (const Json::Value* value = file.find(key))
            return value->toString();
        return std::nullopt;
    }
    static bool same(const std::optional<QString>& a, const std::optional<QString>& b) {
        return ValueSemantics::sameText(a, b);
    }
};

template <> struct SettingCodec<GenerationParams> {
    static void write(Json::Object& file, std::string_view key, const GenerationParams& value) {
        file.insert(key, value.toJson());
    }
    static GenerationParams read(const Json::Object& file, std::string_view key) {
        return GenerationParams::fromJson(file.at(key));
    }
    static bool same(const GenerationParams& a, const GenerationParams& b) { return a == b; }
};

// A choice among named cases, kept in the file as its raw-value text; a text that names no case
// does not read.
template <typename T, QString (*rawValue)(T), std::optional<T> (*fromRawValue)(QStringView)>
struct RawValueCodec {
    static void write(Json::Object& file, std::string_view key, T value) {
        file.insert(key, rawValue(value));
    }
    static T read(const Json::Object& file, std::string_view key) {
        if (const std::optional<T> value = fromRawValue(file.at(key).toString()))
            return *value;
        throw Json::Error("a setting names no known case");
    }
    static bool same(T a, T b) { return a == b; }
};
