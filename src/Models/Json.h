#pragma once

// The application's one JSON module.
//
// Reading is strict: Json::parse() refuses anything that is not one well-formed UTF-8 JSON
// document; the typed getters (toInt64(), toUInt64(), toFloat(), toDate(), ...) throw Json::Error
// for a value of another kind, a fraction where a whole number belongs, a negative unsigned, a
// number out of range (an integer beyond 64 bits fails only the getter that reads it, not the
// document), or a date that is not an internet date-time without a fraction
// ("YYYY-MM-DDTHH:MM:SS", then "Z" or an offset such as "+02:00"). Object::at() throws for a
// missing or null key; Object::find() gives nullptr for both, which is how optional fields read.
// Json::decode() wraps the lot and turns any Error into std::nullopt:
//
//     std::optional<Conversation> c = Json::decode<Conversation>(bytes); // Conversation::fromJson
//     auto size = Json::decode(bytes, [](const Json::Value& v) {
//         return v.toObject().at("size").toInt64();
//     });
//
// Writing builds a Value tree (Json::Object::insert, Json::Array) and encodes it in one of three
// styles. Json::Style::Shared is the form of the application's own documents: keys sorted,
// compact, "/" written as "\/", numbers in their shortest round-trip form (float 0.7f -> 0.7,
// 42.0 -> 42, 64-bit integers exact), dates as ISO 8601 UTC whole seconds. SharedPretty is the
// same, pretty-printed (archives). PlatformDefault keeps insertion order and writes dates as
// seconds since 2001-01-01 (download manifest, model metadata). encode() gives std::nullopt for a
// number that is not finite or a text that is not valid Unicode; nothing half-written comes out.
//
// A document's bulk may stay unread: parse(bytes, key) leaves the root's array under `key` as its
// text (Value::encoded), and the shared form writes such text back as it is; visitStrings() reads
// the texts of one key out of an array without building its values.

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Json {

// A value that does not have the shape a reader asked for.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Value;

using Array = std::vector<Value>;

// Keys keep the order they were inserted or read in; a repeated key read from a document
// counts once, with its last value.
class Object {
public:
    // Sets `key`, replacing an earlier value.
    void insert(std::string_view key, Value value);
    // Sets `key` only when `value` is present: optional fields are left out, never null.
    template <typename T> void insertOptional(std::string_view key, const std::optional<T>& value);

    // The value of `key`, or nullptr when the key is missing or null.
    const Value* find(std::string_view key) const;
    // The value of `key`; throws when it is missing or null.
    const Value& at(std::string_view key) const;
    bool contains(std::string_view key) const;

    qsizetype size() const { return qsizetype(m_keys.size()); }
    QString keyAt(qsizetype i) const;
    const Value& valueAt(qsizetype i) const;

private:
    friend class Writer;
    friend struct Builder;
    qsizetype indexOf(std::string_view key) const;

    std::vector<std::string> m_keys;
    std::vector<Value> m_values;
};

class Value {
public:
    enum class Type { Null, Bool, Integer, Unsigned, Double, Float, String, Date, Array, Object, Encoded };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_data(b) {}
    Value(int i) : m_data(qint64(i)) {}
    Value(unsigned u) : m_data(qint64(u)) {}
    Value(long i) : m_data(qint64(i)) {}
    Value(unsigned long u) : m_data(quint64(u)) {}
    Value(long long i) : m_data(qint64(i)) {}
    Value(unsigned long long u) : m_data(quint64(u)) {}
    Value(double d) : m_data(d) {}
    Value(float f) : m_data(f) {}
    Value(const QString& s) : m_data(s) {}
    Value(QString&& s) : m_data(std::move(s)) {}
    Value(const char*) = delete; // would silently become a bool
    Value(const QUuid& id);      // canonical upper-case text
    Value(const QDateTime& date);
    Value(Json::Array a) : m_data(std::move(a)) {}
    Value(Json::Object o) : m_data(std::move(o)) {}
    // JSON text not decoded: kept as parse(bytes, keptEncoded) read it, and written as it is in the
    // shared form (decoded and written anew in the others). Text that is not one JSON document
    // makes encode() fail.
    static Value encoded(QByteArray text);

    Type type() const { return Type(m_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const;

    // Strict getters; each throws Error when the value does not fit.
    bool toBool() const;
    qint64 toInt64() const;   // a whole number in range; 3.0 counts, 2.5 does not
    quint64 toUInt64() const; // as above, never negative
    double toDouble() const;
    float toFloat() const; // any number within the float range
    QString toString() const;
    QUuid toUuid() const;              // 8-4-4-4-12 hex text, either case
    QDateTime toDate() const;          // "YYYY-MM-DDTHH:MM:SSZ"
    QDateTime toReferenceDate() const; // a number of seconds since 2001-01-01T00:00:00Z
    const Json::Array& toArray() const;
    const Json::Object& toObject() const;
    const QByteArray& toEncoded() const;

private:
    friend class Writer;
    struct EncodedText {
        QByteArray text;
    };
    std::variant<std::monostate, bool, qint64, quint64, double, float, QString, QDateTime, Json::Array,
                 Json::Object, EncodedText>
        m_data;
};

// Parses one document; nullopt for malformed JSON, invalid UTF-8 or an empty input.
std::optional<Value> parse(const QByteArray& bytes);
// The same, except that when the root is an object whose `keptEncoded` is an array, that array is
// left as its text (an Encoded value, the bytes as they stand in the document): the bulk of a
// document read only once it is needed.
std::optional<Value> parse(const QByteArray& bytes, std::string_view keptEncoded);
// Reads an open device whole into `buffer` (reusing its room), leaving space after the text so
// that parse() need not copy it. False on a read error or once more than `limit` bytes come.
bool readForParsing(QIODevice& device, QByteArray& buffer,
                    qint64 limit = std::numeric_limits<qsizetype>::max() / 2);

// Parses one document whose root is an array and hands each element, with its index, to `visit`
// on up to `threads` threads at once, the elements taken in order; `count` is told the number of
// elements first. False for malformed JSON, a root that is not an array, or an Error thrown by a
// visit (the others may still have run). The whole tree of values never exists at once.
bool visitArrayElements(const QByteArray& bytes, int threads, const std::function<void(size_t)>& count,
                        const std::function<void(size_t index, const Value& element)>& visit);

// Hands `visit` the UTF-8 text under `key` of each object in the array that `bytes` holds, in
// order, without building any value; an element that is no object, or whose `key` is no text, is
// passed over. False when the bytes are not one JSON document whose root is an array. `visit`
// must not parse or encode itself: the thread's parser is still reading the array.
bool visitStrings(const QByteArray& bytes, std::string_view key,
                  const std::function<void(std::string_view text)>& visit);

enum class Style { Shared, SharedPretty, PlatformDefault };

// nullopt when a number is not finite, a text is not valid Unicode or a date is invalid.
// `depth` is how deep the value sits in an enclosing pretty document: its inner lines are
// indented as they would be there.
std::optional<QByteArray> encode(const Value& value, Style style = Style::Shared, int depth = 0);

// The date form of the shared coder: read with Z or an offset, written in UTC with Z.
std::optional<QDateTime> parseDate(QStringView text);
QString formatDate(const QDateTime& date);

// Parses `bytes` and hands the root to `read`; an Error thrown by `read` gives nullopt.
template <typename F>
auto decode(const QByteArray& bytes, F&& read)
    -> std::optional<std::decay_t<std::invoke_result_t<F, const Value&>>> {
    std::optional<Value> root = parse(bytes);
    if (!root)
        return std::nullopt;
    try {
        return std::forward<F>(read)(*root);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Records carry `Json::Value toJson() const` and `static T fromJson(const Json::Value&)`;
// these extend them to lists.
template <typename T> Value toJson(const T& record) {
    return record.toJson();
}
template <typename T> Value toJson(const QList<T>& list) {
    Array array;
    array.reserve(size_t(list.size()));
    for (const T& element : list)
        array.push_back(toJson(element));
    return array;
}

template <typename T> struct Reader {
    static T read(const Value& value) { return T::fromJson(value); }
};
template <typename T> struct Reader<QList<T>> {
    static QList<T> read(const Value& value) {
        QList<T> list;
        const Array& array = value.toArray();
        list.reserve(qsizetype(array.size()));
        for (const Value& element : array)
            list.append(Reader<T>::read(element));
        return list;
    }
};

template <typename T> T fromJson(const Value& value) {
    return Reader<T>::read(value);
}

template <typename T> std::optional<T> decode(const QByteArray& bytes) {
    return decode(bytes, [](const Value& root) { return fromJson<T>(root); });
}

template <typename T> void Object::insertOptional(std::string_view key, const std::optional<T>& value) {
    if (value)
        insert(key, Value(*value));
}

} // namespace Json
