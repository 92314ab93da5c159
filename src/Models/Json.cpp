#include "Models/Json.h"

#include <QDate>
#include <QTime>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <simdjson.h>
#include <sys/mman.h>
#include <thread>
#include <unordered_map>

namespace Json {

namespace {

// 2001-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr qint64 kReferenceEpochMs = 978307200000LL;
// 1970-01-01 as a Julian day number.
constexpr qint64 kUnixEpochJulianDay = 2440588;
// Dates beyond about ±300,000 years make no sense and would overflow the conversions.
constexpr double kMaxReferenceSeconds = 1e13;

[[noreturn]] void fail(const char* what) {
    throw Error(what);
}

const char* typeName(Value::Type type) {
    switch (type) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Bool:
        return "a boolean";
    case Value::Type::Integer:
    case Value::Type::Unsigned:
    case Value::Type::Double:
    case Value::Type::Float:
        return "a number";
    case Value::Type::String:
        return "a text";
    case Value::Type::Date:
        return "a date";
    case Value::Type::Array:
        return "an array";
    case Value::Type::Object:
        return "an object";
    case Value::Type::Encoded:
        return "encoded text";
    }
    return "?";
}

int digits(QStringView s, qsizetype at, qsizetype count) {
    int n = 0;
    for (qsizetype i = at; i < at + count; ++i) {
        const QChar c = s[i];
        if (c < u'0' || c > u'9')
            return -1;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

} // namespace

// ---- Object ----------------------------------------------------------------

qsizetype Object::indexOf(std::string_view key) const {
    for (size_t i = m_keys.size(); i-- > 0;)
        if (m_keys[i] == key)
            return qsizetype(i);
    return -1;
}

void Object::insert(std::string_view key, Value value) {
    const qsizetype i = indexOf(key);
    if (i >= 0) {
        m_values[size_t(i)] = std::move(value);
        return;
    }
    m_keys.emplace_back(key);
    m_values.push_back(std::move(value));
}

const Value* Object::find(std::string_view key) const {
    const qsizetype i = indexOf(key);
    if (i < 0 || m_values[size_t(i)].isNull())
        return nullptr;
    return &m_values[size_t(i)];
}

const Value& Object::at(std::string_view key) const {
    const qsizetype i = indexOf(key);
    if (i < 0)
        throw Error("missing key \"" + std::string(key) + "\"");
    if (m_values[size_t(i)].isNull())
        throw Error("null for required key \"" + std::string(key) + "\"");
    return m_values[size_t(i)];
}

bool Object::contains(std::string_view key) const {
    return indexOf(key) >= 0;
}

QString Object::keyAt(qsizetype i) const {
    return QString::fromStdString(m_keys.at(size_t(i)));
}

const Value& Object::valueAt(qsizetype i) const {
    return m_values.at(size_t(i));
}

// ---- Value -----------------------------------------------------------------

Value::Value(const QUuid& id) : m_data(id.toString(QUuid::WithoutBraces).toUpper()) {}

Value::Value(const QDateTime& date) : m_data(date) {}

Value Value::encoded(QByteArray text) {
    Value value;
    value.m_data = EncodedText{std::move(text)};
    return value;
}

bool Value::isNumber() const {
    switch (type()) {
    case Type::Integer:
    case Type::Unsigned:
    case Type::Double:
    case Type::Float:
        return true;
    default:
        return false;
    }
}

bool Value::toBool() const {
    if (const bool* b = std::get_if<bool>(&m_data))
        return *b;
    throw Error(std::string("expected a boolean, found ") + typeName(type()));
}

qint64 Value::toInt64() const {
    switch (type()) {
    case Type::Integer:
        return std::get<qint64>(m_data);
    case Type::Unsigned:
        fail("integer out of range");
    case Type::Double:
    case Type::Float: {
        const double d = toDouble();
        if (d != std::trunc(d))
            fail("expected a whole number, found a fraction");
        // -2^63 itself is refused too: an integer just below it, beyond 64 bits, rounds to it.
        if (d <= -9223372036854775808.0 || d >= 9223372036854775808.0)
            fail("integer out of range");
        return qint64(d);
    }
    default:
        throw Error(std::string("expected a number, found ") + typeName(type()));
    }
}

quint64 Value::toUInt64() const {
    switch (type()) {
    case Type::Integer: {
        const qint64 i = std::get<qint64>(m_data);
        if (i < 0)
            fail("expected an unsigned number, found a negative one");
        return quint64(i);
    }
    case Type::Unsigned:
        return std::get<quint64>(m_data);
    case Type::Double:
    case Type::Float: {
        const double d = toDouble();
        if (d != std::trunc(d))
            fail("expected a whole number, found a fraction");
        if (d < 0 && d != 0)
            fail("expected an unsigned number, found a negative one");
        if (d >= 18446744073709551616.0)
            fail("integer out of range");
        return quint64(d);
    }
    default:
        throw Error(std::string("expected a number, found ") + typeName(type()));
    }
}

double Value::toDouble() const {
    switch (type()) {
    case Type::Integer:
        return double(std::get<qint64>(m_data));
    case Type::Unsigned:
        return double(std::get<quint64>(m_data));
    case Type::Double:
        return std::get<double>(m_data);
    case Type::Float:
        return double(std::get<float>(m_data));
    default:
        throw Error(std::string("expected a number, found ") + typeName(type()));
    }
}

float Value::toFloat() const {
    if (const float* f = std::get_if<float>(&m_data))
        return *f;
    const double d = toDouble();
    // Anything below the largest float plus half its step still rounds to a finite float.
    const double limit = double(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
    if (!(std::fabs(d) < limit))
        fail("number does not fit a 32-bit float");
    return float(d);
}

QString Value::toString() const {
    if (const QString* s = std::get_if<QString>(&m_data))
        return *s;
    throw Error(std::string("expected a text, found ") + typeName(type()));
}

QUuid Value::toUuid() const {
    const QString text = toString();
    // QUuid also takes braces and other spellings; only the canonical 36 characters count.
    static constexpr int kDashes[] = {8, 13, 18, 23};
    bool ok = text.size() == 36;
    for (qsizetype i = 0; ok && i < text.size(); ++i) {
        const QChar c = text[i];
        const bool dash = std::find(std::begin(kDashes), std::end(kDashes), int(i)) != std::end(kDashes);
        ok = dash ? c == u'-'
                  : (c.isDigit() && c < u'\x80') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }
    const QUuid id = ok ? QUuid::fromString(text) : QUuid();
    if (!ok || (id.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")))
        fail("expected a UUID");
    return id;
}

QDateTime Value::toDate() const {
    if (const QDateTime* d = std::get_if<QDateTime>(&m_data))
        return *d;
    const std::optional<QDateTime> date = parseDate(toString());
    if (!date)
        fail("expected an internet date-time such as YYYY-MM-DDTHH:MM:SSZ");
    return *date;
}

QDateTime Value::toReferenceDate() const {
    if (const QDateTime* d = std::get_if<QDateTime>(&m_data))
        return *d;
    const double seconds = toDouble();
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxReferenceSeconds)
        fail("date out of range");
    return QDateTime::fromMSecsSinceEpoch(kReferenceEpochMs + qint64(std::llround(seconds * 1000.0)),
                                          Qt::UTC);
}

const Array& Value::toArray() const {
    if (const Array* a = std::get_if<Array>(&m_data))
        return *a;
    throw Error(std::string("expected an array, found ") + typeName(type()));
}

const Object& Value::toObject() const {
    if (const Object* o = std::get_if<Object>(&m_data))
        return *o;
    throw Error(std::string("expected an object, found ") + typeName(type()));
}

const QByteArray& Value::toEncoded() const {
    if (const EncodedText* e = std::get_if<EncodedText>(&m_data))
        return e->text;
    throw Error(std::string("expected encoded text, found ") + typeName(type()));
}

// ---- Dates -----------------------------------------------------------------

// The internet date-time form without a fraction of a second: YYYY-MM-DDTHH:MM:SS, then Z or an
// offset ±HH:MM from UTC.
std::optional<QDateTime> parseDate(QStringView s) {
    if ((s.size() != 20 && s.size() != 25) || s[4] != u'-' || s[7] != u'-' || s[10] != u'T' ||
        s[13] != u':' || s[16] != u':')
        return std::nullopt;
    const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (year < 1 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    int offsetSeconds = 0;
    const QStringView zone = s.mid(19);
    if (zone.size() == 6 && (zone[0] == u'+' || zone[0] == u'-') && zone[3] == u':') {
        const int hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
        if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59)
            return std::nullopt;
        offsetSeconds = (hours * 3600 + minutes * 60) * (zone[0] == u'-' ? -1 : 1);
    } else if (zone != u"Z") {
        return std::nullopt;
    }
    // A UTC date held in its short form: no zone data of its own, and cheap to compare.
    const qint64 seconds = (date.toJulianDay() - kUnixEpochJulianDay) * 86400 + hour * 3600 + minute * 60 +
                           second - offsetSeconds;
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC);
}

QString formatDate(const QDateTime& date) {
    if (!date.isValid())
        return {};
    const QDateTime utc = date.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    if (d.year() < 1 || d.year() > 9999)
        return {};
    return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", d.year(), d.month(), d.day(), t.hour(),
                             t.minute(), t.second());
}

// ---- Reading ---------------------------------------------------------------

// The text with ".0" after every integer that fits neither 64-bit type, so it reads as a double.
static QByteArray widenBigIntegers(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + 16);
    bool inString = false;
    for (qsizetype i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            out += c;
            ++i;
            continue;
        }
        qsizetype end = i + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const char* first = text.constData() + i;
        const char* last = text.constData() + end;
        const bool fraction = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        bool fits = true;
        if (!fraction) {
            if (c == '-') {
                qint64 v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc();
            } else {
                quint64 v = 0;
                fits = std::from_chars(first, last, v).ec == std::errc();
            }
        }
        out.append(first, end - i);
        if (!fits)
            out += ".0";
        i = end;
    }
    return out;
}

struct Builder {
    static Value build(simdjson::dom::element e) {
        using simdjson::dom::element_type;
        switch (e.type()) {
        case element_type::ARRAY: {
            Array array;
            simdjson::dom::array source = e.get_array().value_unsafe();
            array.reserve(source.size());
            for (simdjson::dom::element child : source)
                array.push_back(build(child));
            return array;
        }
        case element_type::OBJECT:
            return buildObject(e.get_object().value_unsafe());
        case element_type::INT64:
            return Value(qint64(e.get_int64().value_unsafe()));
        case element_type::UINT64:
            return Value(quint64(e.get_uint64().value_unsafe()));
        case element_type::DOUBLE:
            return Value(e.get_double().value_unsafe());
        case element_type::STRING: {
            const std::string_view s = e.get_string().value_unsafe();
            return Value(QString::fromUtf8(s.data(), qsizetype(s.size())));
        }
        case element_type::BOOL:
            return Value(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE:
            return Value();
        }
        return Value();
    }

    // `kept`, when given, stands for the value of every field named `keptKey`.
    static Value buildObject(simdjson::dom::object source, std::string_view keptKey = {},
                             const Value* kept = nullptr) {
        Object object;
        const size_t count = source.size();
        object.m_keys.reserve(count);
        object.m_values.reserve(count);
        // Small objects look repeated keys up directly; large ones through a map.
        std::unordered_map<std::string_view, size_t> seen;
        const bool useMap = count > 32;
        for (simdjson::dom::key_value_pair field : source) {
            size_t at = object.m_keys.size();
            if (useMap) {
                auto [it, inserted] = seen.emplace(field.key, at);
                at = it->second;
            } else {
                const qsizetype i = object.indexOf(field.key);
                if (i >= 0)
                    at = size_t(i);
            }
            Value value = kept && field.key == keptKey ? *kept : build(field.value);
            if (at < object.m_keys.size()) {
                object.m_values[at] = std::move(value);
            } else {
                object.m_keys.emplace_back(field.key);
                object.m_values.push_back(std::move(value));
            }
        }
        return object;
    }
};

// The root of the `size` bytes at `text` as `parser` reads it; false when they are not one JSON
// document. `padded`: the parser's padding after them may be read in place.
static bool parseRoot(simdjson::dom::parser& parser, const char* text, size_t size, bool padded,
                      simdjson::dom::element& root) {
    const simdjson::error_code error = parser.parse(text, size, !padded).get(root);
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
        // An integer beyond 64 bits fails only the reader that asks for it, as a number out of range.
        const QByteArray widened = widenBigIntegers(QByteArray::fromRawData(text, qsizetype(size)));
        return widened.size() != qsizetype(size) &&
               parser.parse(widened.constData(), size_t(widened.size()), true).get(root) == simdjson::SUCCESS;
    }
    return error == simdjson::SUCCESS;
}

static bool parseRoot(simdjson::dom::parser& parser, const QByteArray& bytes, simdjson::dom::element& root) {
    // Spare room after the text saves the parser a padded copy (see readForParsing()).
    const bool padded = bytes.capacity() - bytes.size() >= qsizetype(simdjson::SIMDJSON_PADDING);
    return parseRoot(parser, bytes.constData(), size_t(bytes.size()), padded, root);
}

static bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Moves `at` past the string that starts there; false when it does not end.
static bool skipString(const char* text, size_t size, size_t& at) {
    for (size_t from = at + 1;;) {
        const void* quote = std::memchr(text + from, '"', size - from);
        if (!quote)
            return false;
        const size_t end = size_t(static_cast<const char*>(quote) - text);
        // The quote ends the string unless an odd run of backslashes escapes it.
        size_t backslashes = 0;
        while (end - backslashes > at + 1 && text[end - backslashes - 1] == '\\')
            ++backslashes;
        from = end + 1;
        if (backslashes % 2 == 0) {
            at = from;
            return true;
        }
    }
}

// Moves `at` past the value that starts there: a string, an object or array with all it holds,
// or a bare word. Only where it ends is found; the value's own parse checks its form.
static bool skipValue(const char* text, size_t size, size_t& at) {
    size_t depth = 0;
    const size_t start = at;
    do {
        if (at == size)
            return false;
        const char c = text[at];
        if (c == '"') {
            if (!skipString(text, size, at))
                return false;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return false;
            --depth;
        } else if (depth == 0) {
            while (at < size && !isSpace(text[at]) && !std::strchr(",]}[{\"", text[at]))
                ++at;
            return at > start;
        }
        ++at;
    } while (depth > 0);
    return true;
}

// Moves `at` past spaces.
static void skipSpace(const char* text, size_t size, size_t& at) {
    while (at < size && isSpace(text[at]))
        ++at;
}

// Moves `at` past the spaces, `bracket` and the spaces after it that open the root; false when
// the root does not open with it.
static bool openRoot(const char* text, size_t size, char bracket, size_t& at) {
    at = 0;
    skipSpace(text, size, at);
    if (at == size || text[at] != bracket)
        return false;
    ++at;
    skipSpace(text, size, at);
    return true;
}

// Where each element of a root array lies in `bytes`, found without parsing the elements: false
// when what lies around them is not an array's brackets, commas and spaces. Every document that
// parses splits, and one that splits parses exactly when each of its elements does.
static bool splitArray(const QByteArray& bytes, std::vector<std::pair<size_t, size_t>>& elements) {
    const char* text = bytes.constData();
    const size_t size = size_t(bytes.size());
    size_t at = 0;
    if (!openRoot(text, size, '[', at))
        return false;
    if (at < size && text[at] == ']') {
        ++at;
        skipSpace(text, size, at);
        return at == size;
    }
    for (;;) {
        const size_t start = at;
        if (!skipValue(text, size, at))
            return false;
        elements.emplace_back(start, at - start);
        skipSpace(text, size, at);
        if (at == size)
            return false;
        const char c = text[at++];
        skipSpace(text, size, at);
        if (c == ']')
            return at == size;
        if (c != ',')
            return false;
    }
}

// Runs `read` on the root of `bytes` with a parser for its size; false when the text is not one
// JSON document.
template <typename F> static bool withRoot(const QByteArray& bytes, F&& read) {
    // A parser keeps the room of the largest document it has read: a large one gets a parser that
    // goes with it, so no thread holds that room for good.
    constexpr qsizetype kKeptParserBytes = qsizetype(1) << 20;
    thread_local simdjson::dom::parser kept;
    std::optional<simdjson::dom::parser> once;
    simdjson::dom::parser& parser = bytes.size() <= kKeptParserBytes ? kept : once.emplace();
    simdjson::dom::element root;
    if (!parseRoot(parser, bytes, root))
        return false;
    std::forward<F>(read)(root);
    return true;
}

std::optional<Value> parse(const QByteArray& bytes) {
    std::optional<Value> value;
    withRoot(bytes, [&](simdjson::dom::element root) { value = Builder::build(root); });
    return value;
}

// Where the value of the root object's last `key` stands in `bytes`, from its first byte to just
// past its last; nothing when the root is no object, the key is missing, or any key of the root
// is spelt with an escape (its plain spelling could then be the one the parser takes). The text
// has parsed already, so the scan meets only well-formed JSON.
static std::optional<std::pair<size_t, size_t>> rootValueSpan(const QByteArray& bytes, std::string_view key) {
    const char* text = bytes.constData();
    const size_t size = size_t(bytes.size());
    size_t at = 0;
    if (!openRoot(text, size, '{', at))
        return std::nullopt;
    std::optional<std::pair<size_t, size_t>> span;
    while (at < size && text[at] == '"') {
        const size_t keyStart = at;
        if (!skipString(text, size, at))
            return std::nullopt;
        const std::string_view name(text + keyStart + 1, at - keyStart - 2);
        if (name.find('\\') != std::string_view::npos)
            return std::nullopt;
        skipSpace(text, size, at);
        if (at == size || text[at] != ':')
            return std::nullopt;
        ++at;
        skipSpace(text, size, at);
        const size_t begin = at;
        if (!skipValue(text, size, at))
            return std::nullopt;
        if (name == key)
            span = std::pair(begin, at);
        skipSpace(text, size, at);
        if (at < size && text[at] == ',') {
            ++at;
            skipSpace(text, size, at);
        }
    }
    return span;
}

std::optional<Value> parse(const QByteArray& bytes, std::string_view keptEncoded) {
    std::optional<Value> value;
    withRoot(bytes, [&](simdjson::dom::element root) {
        simdjson::dom::object object;
        const auto span = root.get_object().get(object) == simdjson::SUCCESS
                              ? rootValueSpan(bytes, keptEncoded)
                              : std::nullopt;
        if (!span || bytes[qsizetype(span->first)] != '[') {
            value = Builder::build(root);
            return;
        }
        const Value kept =
            Value::encoded(bytes.mid(qsizetype(span->first), qsizetype(span->second - span->first)));
        value = Builder::buildObject(object, keptEncoded, &kept);
    });
    return value;
}

bool visitStrings(const QByteArray& bytes, std::string_view key,
                  const std::function<void(std::string_view text)>& visit) {
    bool array = false;
    const bool parsed = withRoot(bytes, [&](simdjson::dom::element root) {
        simdjson::dom::array elements;
        if (root.get_array().get(elements) != simdjson::SUCCESS)
            return;
        array = true;
        for (simdjson::dom::element element : elements) {
            simdjson::dom::object object;
            if (element.get_object().get(object) != simdjson::SUCCESS)
                continue;
            // A repeated key counts with its last value, as a decoded object keeps it.
            std::optional<simdjson::dom::element> last;
            for (simdjson::dom::key_value_pair field : object)
                if (field.key == key)
                    last = field.value;
            std::string_view text;
            if (last && last->get_string().get(text) == simdjson::SUCCESS)
                visit(text);
        }
    });
    return parsed && array;
}

bool visitArrayElements(const QByteArray& bytes, int threads, const std::function<void(size_t)>& count,
                        const std::function<void(size_t index, const Value& element)>& visit) {
    // Each element is parsed on its own, by the thread that visits it: the parse of a large array
    // is spread over the threads, and its tree never exists whole.
    std::vector<std::pair<size_t, size_t>> elements;
    if (!splitArray(bytes, elements))
        return false;
    count(elements.size());
    const size_t room = size_t(std::max(bytes.capacity(), bytes.size())); // readable bytes
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex otherFailureMutex;
    std::exception_ptr otherFailure; // running out of memory, say: the caller's to handle
    auto work = [&] {
        simdjson::dom::parser parser; // kept for the thread's next elements
        for (size_t i; !failed && (i = next.fetch_add(1)) < elements.size();) {
            try {
                const auto [start, size] = elements[i];
                simdjson::dom::element element;
                if (!parseRoot(parser, bytes.constData() + start, size,
                               room - start - size >= simdjson::SIMDJSON_PADDING, element))
                    throw Error("malformed element");
                visit(i, Builder::build(element));
            } catch (const Error&) {
                failed = true;
            } catch (...) {
                const std::lock_guard lock(otherFailureMutex);
                otherFailure = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (size_t t = 1; t < std::min(size_t(std::max(threads, 1)), elements.size()); ++t)
            helpers.emplace_back(work);
        work();
    }
    if (otherFailure)
        std::rethrow_exception(otherFailure);
    return !failed;
}

// A buffer of many megabytes filled at once takes its memory in large pages where the system
// allows it: one fault per 2 MiB instead of one per 4 KiB.
static void preferLargePages(char* data, size_t size) {
    constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLargePage - 1);
    if (end > first)
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

bool readForParsing(QIODevice& device, QByteArray& buffer, qint64 limit) {
    limit = std::min<qint64>(limit, std::numeric_limits<qsizetype>::max() / 2);
    const qint64 size = device.size();
    if (size < 0 || size > limit)
        return false;
    const qsizetype padding = qsizetype(simdjson::SIMDJSON_PADDING);
    if (buffer.capacity() < qsizetype(size) + padding) {
        buffer.reserve(qsizetype(size) + padding);
        preferLargePages(buffer.data(), size_t(buffer.capacity()));
    }
    buffer.resize(qsizetype(size));
    qsizetype done = 0;
    while (done < buffer.size()) {
        const qint64 n = device.read(buffer.data() + done, buffer.size() - done);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += qsizetype(n);
    }
    buffer.resize(done);
    // A file that grew meanwhile is read on; the parser then copies it.
    char more[4096];
    for (qint64 n; (n = device.read(more, sizeof more)) != 0;) {
        if (n < 0 || buffer.size() + n > limit)
            return false;
        buffer.append(more, qsizetype(n));
    }
    return true;
}

// ---- Writing ---------------------------------------------------------------

// Fields of a calendar date in UTC from seconds since the Unix epoch (the proleptic Gregorian
// calendar, as QDate counts it); false outside years 1 to 9999.
static bool utcFields(qint64 seconds, int (&fields)[6]) {
    const qint64 days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const qint64 inDay = seconds - days * 86400;
    // Days to a civil date, with eras of 400 years starting on 0000-03-01.
    const qint64 z = days + 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const qint64 dayOfEra = z - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 mp = (5 * dayOfYear + 2) / 153;
    const qint64 day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1 || year > 9999)
        return false;
    fields[0] = int(year);
    fields[1] = int(month);
    fields[2] = int(day);
    fields[3] = int(inDay / 3600);
    fields[4] = int(inDay / 60 % 60);
    fields[5] = int(inDay % 60);
    return true;
}

// Writes into a buffer it grows itself: one bounds check per piece rather than per byte.
class Writer {
public:
    Writer(Style style, int depth) : m_style(style), m_depth(depth) {}

    bool write(const Value& value) {
        switch (value.type()) {
        case Value::Type::Null:
            put("null", 4);
            return true;
        case Value::Type::Bool:
            if (std::get<bool>(value.m_data))
                put("true", 4);
            else
                put("false", 5);
            return true;
        case Value::Type::Integer:
            return writeNumber(std::get<qint64>(value.m_data));
        case Value::Type::Unsigned:
            return writeNumber(std::get<quint64>(value.m_data));
        case Value::Type::Double:
            return writeNumber(std::get<double>(value.m_data));
        case Value::Type::Float:
            return writeNumber(std::get<float>(value.m_data));
        case Value::Type::String:
            return writeString(std::get<QString>(value.m_data));
        case Value::Type::Date:
            return writeDate(std::get<QDateTime>(value.m_data));
        case Value::Type::Array:
            return writeArray(std::get<Array>(value.m_data));
        case Value::Type::Object:
            return writeObject(std::get<Object>(value.m_data));
        case Value::Type::Encoded:
            return writeEncoded(std::get<Value::EncodedText>(value.m_data).text);
        }
        return false;
    }

    QByteArray take() {
        m_out.resize(m_used);
        m_used = 0;
        return std::move(m_out);
    }

private:
    bool pretty() const { return m_style == Style::SharedPretty; }

    // Room for `n` more bytes at m_used.
    char* room(qsizetype n) {
        if (m_out.size() - m_used < n)
            m_out.resize(std::max({m_used + n, 2 * m_out.size(), qsizetype(4096)}));
        return m_out.data() + m_used;
    }
    void put(const char* bytes, qsizetype n) {
        std::memcpy(room(n), bytes, size_t(n));
        m_used += n;
    }
    void put(char c) {
        *room(1) = c;
        ++m_used;
    }

    void newline() {
        const qsizetype n = 1 + 2 * qsizetype(m_depth);
        char* at = room(n);
        at[0] = '\n';
        std::memset(at + 1, ' ', size_t(n - 1));
        m_used += n;
    }

    template <typename T> bool writeNumber(T number) {
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(number))
                return false;
        }
        char* at = room(64);
        const auto [end, ec] = std::to_chars(at, at + 64, number);
        if (ec != std::errc())
            return false;
        m_used += end - at;
        return true;
    }

    bool writeDate(const QDateTime& date) {
        if (!date.isValid())
            return false;
        const qint64 ms = date.toMSecsSinceEpoch();
        if (m_style == Style::PlatformDefault)
            return writeNumber(double(ms - kReferenceEpochMs) / 1000.0);
        int f[6];
        if (!utcFields(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000), f))
            return false;
        // "YYYY-MM-DDTHH:MM:SSZ", quoted
        char text[22] = {'"', 0, 0, 0, 0, '-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0, 'Z', '"'};
        auto two = [&](int at, int v) {
            text[at] = char('0' + v / 10);
            text[at + 1] = char('0' + v % 10);
        };
        two(1, f[0] / 100);
        two(3, f[0] % 100);
        two(6, f[1]);
        two(9, f[2]);
        two(12, f[3]);
        two(15, f[4]);
        two(18, f[5]);
        put(text, sizeof text);
        return true;
    }

    bool writeString(const QString& s) {
        static constexpr char kHex[] = "0123456789abcdef";
        put('"');
        const char16_t* p = reinterpret_cast<const char16_t*>(s.constData());
        const char16_t* const end = p + s.size();
        while (p < end) {
            // A piece at a time, with room for its worst case (six bytes a unit, "\u001f").
            const char16_t* const pieceEnd = p + std::min<qsizetype>(end - p, 4096);
            char* const first = room(6 * (pieceEnd - p) + 4);
            char* out = first;
            while (p < pieceEnd) {
                char32_t c = *p++;
                if (c < 0x80) {
                    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') {
                        *out++ = char(c);
                        continue;
                    }
                    *out++ = '\\';
                    switch (c) {
                    case '"':
                    case '\\':
                    case '/':
                        *out++ = char(c);
                        break;
                    case '\b':
                        *out++ = 'b';
                        break;
                    case '\f':
                        *out++ = 'f';
                        break;
                    case '\n':
                        *out++ = 'n';
                        break;
                    case '\r':
                        *out++ = 'r';
                        break;
                    case '\t':
                        *out++ = 't';
                        break;
                    default:
                        *out++ = 'u';
                        *out++ = '0';
                        *out++ = '0';
                        *out++ = kHex[c >> 4];
                        *out++ = kHex[c & 15];
                    }
                    continue;
                }
                if (c >= 0xD800 && c <= 0xDFFF) {
                    // A lone surrogate has no UTF-8 form: refuse rather than write a replacement.
                    // A pair is never split: its second half may lie just past the piece.
                    if (c > 0xDBFF || p == end || *p < 0xDC00 || *p > 0xDFFF)
                        return false;
                    c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                }
                if (c < 0x800) {
                    *out++ = char(0xC0 | (c >> 6));
                    *out++ = char(0x80 | (c & 0x3F));
                } else if (c < 0x10000) {
                    *out++ = char(0xE0 | (c >> 12));
                    *out++ = char(0x80 | ((c >> 6) & 0x3F));
                    *out++ = char(0x80 | (c & 0x3F));
                } else {
                    *out++ = char(0xF0 | (c >> 18));
                    *out++ = char(0x80 | ((c >> 12) & 0x3F));
                    *out++ = char(0x80 | ((c >> 6) & 0x3F));
                    *out++ = char(0x80 | (c & 0x3F));
                }
            }
            m_used += out - first;
        }
        put('"');
        return true;
    }

    bool writeEncoded(const QByteArray& text) {
        if (m_style != Style::Shared) {
            const std::optional<Value> decoded = parse(text);
            return decoded && write(*decoded);
        }
        // Only a whole document goes in as it is: a broken one would break the text around it.
        if (!withRoot(text, [](simdjson::dom::element) {}))
            return false;
        put(text.constData(), text.size());
        return true;
    }

    bool writeKey(const std::string& key) {
        // Keys are nearly always plain ASCII names: copy those straight through.
        const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
            return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '/';
        });
        if (!plain)
            return writeString(QString::fromUtf8(key.data(), qsizetype(key.size())));
        put('"');
        put(key.data(), qsizetype(key.size()));
        put('"');
        return true;
    }

    bool writeArray(const Array& array) {
        if (array.empty()) {
            put("[]", 2);
            return true;
        }
        put('[');
        ++m_depth;
        bool first = true;
        for (const Value& element : array) {
            if (!first)
                put(',');
            first = false;
            if (pretty())
                newline();
            if (!write(element))
                return false;
        }
        --m_depth;
        if (pretty())
            newline();
        put(']');
        return true;
    }

    bool writeObject(const Object& object) {
        const size_t count = object.m_keys.size();
        if (count == 0) {
            put("{}", 2);
            return true;
        }
        // Records have a handful of keys: their order is found without a heap.
        constexpr size_t kSmall = 16;
        size_t small[kSmall];
        std::vector<size_t> large;
        size_t* order = small;
        if (count > kSmall) {
            large.resize(count);
            order = large.data();
        }
        std::iota(order, order + count, size_t(0));
        if (m_style != Style::PlatformDefault)
            std::sort(order, order + count,
                      [&](size_t a, size_t b) { return object.m_keys[a] < object.m_keys[b]; });
        put('{');
        ++m_depth;
        for (size_t k = 0; k < count; ++k) {
            const size_t i = order[k];
            if (k > 0)
                put(',');
            if (pretty())
                newline();
            if (!writeKey(object.m_keys[i]))
                return false;
            if (pretty())
                put(" : ", 3);
            else
                put(':');
            if (!write(object.m_values[i]))
                return false;
        }
        --m_depth;
        if (pretty())
            newline();
        put('}');
        return true;
    }

    Style m_style;
    int m_depth = 0;
    QByteArray m_out; // its bytes beyond m_used are room, not text
    qsizetype m_used = 0;
};

std::optional<QByteArray> encode(const Value& value, Style style, int depth) {
    Writer writer(style, std::max(depth, 0));
    if (!writer.write(value))
        return std::nullopt;
    return writer.take();
}

} // namespace Json
