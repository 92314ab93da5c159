/*
 * Implements the template engine's dynamic value: how it is tested, compared, printed in Python's
 * style, written as JSON and read back. The UTF-8 helpers at the top carry the text work, since
 * both string printers step through text with decodeAt and copy the original bytes by the length
 * it reports. Printing, equality and ordering are recursive walks that carry a depth count and
 * throw once it passes a limit. Containers are freed through a per-thread waiting list instead of
 * by recursion. The switches on the variant index rely on the order of its alternatives, so
 * reordering those means changing each of them.
 */
#include "jinja/value.h"

#include "orvik/chat_template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utf8proc.h>

namespace orvik::jinja {

// ---- UTF-8 ----

char32_t decodeAt(std::string_view s, size_t pos, size_t& length) {
    // The caller must pass pos below s.size(), as this first byte is read without a check. The
    // later bytes are bounds-checked by cont, so a sequence cut off by the end of the text is
    // treated as malformed.
    auto b0 = static_cast<unsigned char>(s[pos]);
    auto cont = [&](size_t i) {
        return pos + i < s.size() && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
    };
    auto at = [&](size_t i) {
        return char32_t(static_cast<unsigned char>(s[pos + i]) & 0x3F);
    };
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in an
    // overlong form. For C3 A9 the result is (0x03 << 6) | 0x29, which is 0xE9.
    if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
        length = 2;
        return (char32_t(b0 & 0x1F) << 6) | at(1);
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
        char32_t cp = (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
        // Overlong forms and encoded surrogates are refused here and fall through to the
        // single-byte case at the end. Refusing surrogates also keeps the range 0xDC80 to 0xDCFF
        // free for that case.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            length = 3;
            return cp;
        }
    }
    if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
        char32_t cp = (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
        // The lower bound rejects overlong forms such as those starting F0 80, and the upper bound
        // rejects F4 90 and above, which lie past the last code point.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            length = 4;
            return cp;
        }
    }
    // Here b0 is at least 0x80, so the result lies in 0xDC80 to 0xDCFF. No well-formed sequence
    // decodes to that range, so callers can recognise a malformed byte by value alone. A length of
    // 1 makes the scan go on at the very next byte.
    length = 1;
    return 0xDC00 + b0; // a lone byte, kept as it is when spans are copied
}

// The spans are pairs of byte offset and byte length that cover the text in order without gaps, a
// malformed byte getting a span of its own. Offsets are 32 bits wide, so the text must be shorter
// than 4 GiB.
std::vector<std::pair<uint32_t, uint32_t>> codePointSpans(std::string_view s) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    spans.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        decodeAt(s, i, len);
        spans.emplace_back(uint32_t(i), uint32_t(len));
        i += len;
    }
    return spans;
}

// Steps exactly as codePointSpans does, so the count equals the number of spans without allocating
// them.
size_t codePointCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        decodeAt(s, i, len);
        i += len;
        ++n;
    }
    return n;
}

// Encodes whatever it is given without checking it, so the caller must keep out surrogates and
// values above 0x10FFFF. The value decodeAt gives for a malformed byte does not turn back into
// that byte here; such text has to be copied by span. For example, 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Follows Python's str.isspace, which is wider than the C function: the separators 0x1C to 0x1F
// and the no-break space count as well.
bool isPythonSpace(char32_t cp) {
    switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // The range stops at 0x200A because the zero-width space 0x200B is not whitespace in
        // Python.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// ---- containers ----

const Value* DictData::find(const Value& key) const {
    // A linear scan with operator==, so numeric keys match by value and 1 finds an entry stored
    // under 1.0. The returned pointer leads into items and should not be kept across a change to
    // the dict.
    for (const auto& [k, v] : items)
        if (k == key)
            return &v;
    return nullptr;
}

// Looks up a text key without building a Value for it; keys of other types are skipped, so "1"
// does not find the integer 1.
const Value* DictData::find(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (k.isString() && k.asString() == key)
            return &v;
    return nullptr;
}

// Keeps keys unique and in insertion order. Setting an existing key replaces the value only, so
// the entry keeps its place and its first key: setting 1.0 over 1 still leaves the key 1.
void DictData::set(Value key, Value value) {
    for (auto& [k, v] : items)
        if (k == key) {
            v = std::move(value);
            return;
        }
    items.emplace_back(std::move(key), std::move(value));
}

Value Value::list(std::vector<Value> items, bool tuple) {
    auto l = std::make_shared<ListData>();
    l->items = std::move(items);
    l->tuple = tuple;
    return Value(std::move(l));
}

Value Value::dict() {
    return Value(std::make_shared<DictData>());
}

int64_t Value::toInt() const {
    if (isBool())
        return asBool() ? 1 : 0;
    if (isInt())
        return asInt();
    // Reached for anything that is neither bool nor int, so the value must be a number. The cast
    // drops the fraction towards zero, -2.7 giving -2, and is only defined for floats that fit in
    // 64 bits.
    return int64_t(asFloat());
}

double Value::toDouble() const {
    if (isFloat())
        return asFloat();
    // Integers beyond 2^53 may be rounded here, which matters when they are compared with floats.
    return double(toInt());
}

bool Value::truthy() const {
    // Follows Python: zero and empty strings, lists and dicts are false. A namespace is true even
    // when empty, NaN is true because it differs from 0.0, and callables are true.
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>)
                return false;
            else if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, int64_t>)
                return x != 0;
            else if constexpr (std::is_same_v<T, double>)
                return x != 0.0;
            else if constexpr (std::is_same_v<T, std::string>)
                return !x.empty();
            else if constexpr (std::is_same_v<T, ListPtr>)
                return !x->items.empty();
            else if constexpr (std::is_same_v<T, DictPtr>)
                return x->isNamespace || !x->items.empty();
            else
                return true;
        },
        v_);
}

std::string Value::typeName() const {
    // The case numbers are positions in the variant. Tuples share an index with lists, and
    // namespaces with dicts, so a flag in the shared data tells them apart.
    switch (v_.index()) {
    case 0:
        return "Undefined";
    case 1:
        return "NoneType";
    case 2:
        return "bool";
    case 3:
        return "int";
    case 4:
        return "float";
    case 5:
        return "str";
    case 6:
        return asList()->tuple ? "tuple" : "list";
    case 7:
        return asDict()->isNamespace ? "Namespace" : "dict";
    default:
        return "function";
    }
}

// ---- printing ----

std::string floatRepr(double d) {
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d < 0 ? "-inf" : "inf";
    if (d == 0)
        return std::signbit(d) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // rest of the function only lays these digits out again: 1234.5 arrives as 1.2345e+03 and
    // leaves the digits 12345 with exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, size_t(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus sign, so a plus is stepped over first.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    // decpt is where the decimal point falls, counted from before the first digit. With digits
    // 12345 and exponent 3 it is 4, which splits them into 1234 and 5.
    int decpt = exp10 + 1;
    int n = int(digits.size());
    std::string out = negative ? "-" : "";
    // These are the bounds of Python's repr. 0.0001 has decpt -3 and prints in full, while 0.00001
    // has -4 and prints as 1e-05. At the other end 1e15 prints in full with a closing .0 and 1e16
    // prints as 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0." + std::string(size_t(-decpt), '0') + digits;
        } else if (decpt >= n) {
            out += digits + std::string(size_t(decpt - n), '0') + ".0";
        } else {
            out += digits.substr(0, size_t(decpt)) + "." + digits.substr(size_t(decpt));
        }
    } else {
        out += digits.substr(0, 1);
        if (n > 1)
            out += "." + digits.substr(1);
        int x = decpt - 1;
        out += x < 0 ? "e-" : "e+";
        // Python writes at least two exponent digits, so a single digit gets a leading zero.
        if (std::abs(x) < 10)
            out += '0';
        out += std::to_string(std::abs(x));
    }
    return out;
}

static bool isPrintable(char32_t cp) {
    // The plain space has to be let through before the category test, because its category, ZS,
    // counts as not printable below.
    if (cp == ' ')
        return true;
    if (cp >= 0xDC80 && cp <= 0xDCFF)
        return false; // lone byte
    auto cat = utf8proc_category(utf8proc_int32_t(cp));
    switch (cat) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return false;
    default:
        return true;
    }
}

std::string pythonStringRepr(std::string_view s) {
    bool hasSingle = s.find('\'') != std::string_view::npos;
    bool hasDouble = s.find('"') != std::string_view::npos;
    // Single quotes are the default. Double quotes are used only when the text holds a single
    // quote and no double one, so that nothing needs escaping; when it holds both, the single
    // quotes are escaped.
    char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (cp == char32_t(quote) || cp == '\\') {
            out += '\\';
            out += char(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += "\\udc";
            out += hex[(cp >> 4) & 0xF];
            out += hex[cp & 0xF];
        } else if (!isPrintable(cp)) {
            int width = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
            out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
            for (int k = width - 1; k >= 0; --k)
                out += hex[(cp >> (4 * k)) & 0xF];
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += quote;
    return out;
}

// Differs from repr in two cases: undefined gives no text and a string is given without quotes.
// This holds for the outermost value only, since elements inside a container are printed with
// repr.
std::string Value::str() const {
    if (isUndefined())
        return "";
    if (isString())
        return asString();
    return repr();
}

namespace {

// Deeper than any data a chat template reads; the recursive walks below stop here.
constexpr int kMaxValueDepth = 256;
// repr of a namespace that holds itself more than once would otherwise double at every level.
constexpr size_t kMaxReprBytes = size_t(64) << 20;

// The outermost value has depth 0, so 256 further levels pass and the next one throws. This is
// also what ends a walk through a container that holds itself.
void checkDepth(int depth) {
    if (depth > kMaxValueDepth)
        throw ChatTemplateError("the value nests too deeply");
}

// Appends to one buffer shared by the whole walk, which lets the size check see everything printed
// so far. The check runs before each value, so the output can pass the limit by the text of the
// last one.
void reprInto(const Value& value, std::string& out, int depth) {
    checkDepth(depth);
    if (out.size() > kMaxReprBytes)
        throw ChatTemplateError("the value is too large to print");
    switch (value.storage().index()) {
    case 6: {
        const auto& l = *value.asList();
        out += l.tuple ? "(" : "[";
        for (size_t i = 0; i < l.items.size(); ++i) {
            if (i)
                out += ", ";
            reprInto(l.items[i], out, depth + 1);
        }
        // A tuple of one needs the trailing comma, as in (1,), to differ from a value in brackets.
        if (l.tuple && l.items.size() == 1)
            out += ",";
        out += l.tuple ? ")" : "]";
        return;
    }
    case 7: {
        const auto& d = *value.asDict();
        out += d.isNamespace ? "<Namespace {" : "{";
        bool first = true;
        for (const auto& [k, v] : d.items) {
            if (!first)
                out += ", ";
            first = false;
            reprInto(k, out, depth + 1);
            out += ": ";
            reprInto(v, out, depth + 1);
        }
        out += d.isNamespace ? "}>" : "}";
        return;
    }
    default:
        // Only scalars and callables get here, so calling repr cannot lead back into this
        // function.
        out += value.repr();
    }
}

// Containers, and callables that may hold them, wait here when their last owner goes while another
// container is being freed; the first destructor frees them one after the other.
struct Graveyard {
    std::vector<Value> pending;
    // True while the outermost freeChildren call on this thread runs its loop; calls nested inside
    // it then only add to pending.
    bool draining = false;
};

Graveyard& graveyard() {
    // Each thread has its own list, so no lock is needed and a container is drained on the thread
    // that dropped its last owner.
    thread_local Graveyard g;
    return g;
}

bool mayHoldContainers(const Value& v) {
    return v.isList() || v.isDict() || v.isCallable();
}

// Keeps destruction from recursing. The first call moves its children into pending and frees them
// in a loop; each container freed there enters this function again, adds its own children and
// returns. A list nested 100000 deep therefore takes a few stack frames instead of some for every
// level.
template <class Take> void freeChildren(Take take) {
    Graveyard& g = graveyard();
    take(g.pending);
    if (g.draining)
        return;
    g.draining = true;
    while (!g.pending.empty()) {
        // The value is moved out first so that it dies at the end of the loop body, after pop_back
        // has finished. Its destructor may push onto pending, which must not happen while the
        // vector is still removing that element.
        Value last = std::move(g.pending.back());
        g.pending.pop_back();
    }
    g.draining = false;
}

} // namespace

ListData::~ListData() {
    freeChildren([this](std::vector<Value>& pending) {
        // Scalars stay behind and go with items, as freeing them cannot start another container's
        // destructor.
        for (auto& v : items)
            if (mayHoldContainers(v))
                pending.push_back(std::move(v));
    });
}

DictData::~DictData() {
    freeChildren([this](std::vector<Value>& pending) {
        for (auto& [k, v] : items) {
            // Keys are moved out as well, since a key may itself be a container such as a tuple.
            if (mayHoldContainers(k))
                pending.push_back(std::move(k));
            if (mayHoldContainers(v))
                pending.push_back(std::move(v));
        }
    });
}

std::string Value::repr() const {
    switch (v_.index()) {
    case 0:
        return "Undefined";
    case 1:
        return "None";
    case 2:
        return asBool() ? "True" : "False";
    case 3:
        return std::to_string(asInt());
    case 4:
        return floatRepr(asFloat());
    case 5:
        return pythonStringRepr(asString());
    case 6:
    case 7: {
        std::string out;
        reprInto(*this, out, 0);
        return out;
    }
    default:
        return "<function " + asCallable()->name + ">";
    }
}

static bool equalAt(const Value& a, const Value& b, int depth);

bool operator==(const Value& a, const Value& b) {
    return equalAt(a, b, 0);
}

static bool equalAt(const Value& a, const Value& b, int depth) {
    checkDepth(depth);
    if (a.isNumber() && b.isNumber()) {
        // Two integers are compared as integers and stay exact. Once a float takes part both sides
        // become doubles, so 1 equals 1.0, and 2^53 + 1 equals the float 2^53 after rounding.
        if (a.isFloat() || b.isFloat())
            return a.toDouble() == b.toDouble();
        return a.toInt() == b.toInt();
    }
    if (a.storage().index() != b.storage().index())
        return false;
    switch (a.storage().index()) {
    case 0:
    case 1:
        return true;
    case 5:
        return a.asString() == b.asString();
    case 6: {
        const auto& x = *a.asList();
        const auto& y = *b.asList();
        // A list and a tuple are unequal even with the same elements, as in Python.
        if (x.tuple != y.tuple || x.items.size() != y.items.size())
            return false;
        for (size_t i = 0; i < x.items.size(); ++i)
            if (!equalAt(x.items[i], y.items[i], depth + 1))
                return false;
        return true;
    }
    case 7: {
        const auto& x = *a.asDict();
        const auto& y = *b.asDict();
        // A namespace equals only itself, whatever it holds.
        if (x.isNamespace || y.isNamespace)
            return &x == &y;
        if (x.items.size() != y.items.size())
            return false;
        for (const auto& [k, v] : x.items) {
            // Looking each key up makes the order of entries irrelevant, and the sizes were
            // matched above, so one direction is enough. The lookup goes through operator==, which
            // starts a new depth count for the keys.
            const Value* other = y.find(k);
            if (!other || !equalAt(*other, v, depth + 1))
                return false;
        }
        return true;
    }
    default:
        return a.asCallable() == b.asCallable();
    }
}

static int compareAt(const Value& a, const Value& b, int depth);

// Returns -1, 0 or 1, and throws for pairs that have no order, such as two dicts or a number and a
// string.
int compare(const Value& a, const Value& b) {
    return compareAt(a, b, 0);
}

static int compareAt(const Value& a, const Value& b, int depth) {
    checkDepth(depth);
    if (a.isNumber() && b.isNumber()) {
        if (a.isFloat() || b.isFloat()) {
            double x = a.toDouble(), y = b.toDouble();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        int64_t x = a.toInt(), y = b.toInt();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.isString() && b.isString()) {
        // std::string compares bytes as unsigned, which for well-formed UTF-8 is also the order of
        // the code points.
        int c = a.asString().compare(b.asString());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.isList() && b.isList() && a.asList()->tuple == b.asList()->tuple) {
        const auto& x = a.asList()->items;
        const auto& y = b.asList()->items;
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // Equal elements are skipped by equality, not by ordering, so elements without an
            // order may come first: [none, 1] against [none, 2] is decided by the numbers. Only
            // the first unequal pair has to be comparable.
            if (equalAt(x[i], y[i], depth + 1))
                continue;
            return compareAt(x[i], y[i], depth + 1);
        }
        // When one list is a prefix of the other, the shorter one comes first.
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    throw ChatTemplateError("'<' not supported between instances of '" + a.typeName() + "' and '" +
                            b.typeName() + "'");
}

// ---- JSON ----

static void jsonString(std::string& out, std::string_view s, bool ensureAscii) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    auto u4 = [&](uint32_t u) {
        out += "\\u";
        for (int k = 3; k >= 0; --k)
            out += hex[(u >> (4 * k)) & 0xF];
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20)
                    u4(c);
                else
                    out += char(c);
            }
            ++i;
            continue;
        }
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (ensureAscii) {
            // Four hex digits cannot hold these code points, so they are split into a surrogate
            // pair. For 0x1F600, v is 0xF600; its upper bits 0x3D give d83d and its lower ten bits
            // 0x200 give de00.
            if (cp >= 0x10000) {
                uint32_t v = uint32_t(cp) - 0x10000;
                u4(0xD800 + (v >> 10));
                u4(0xDC00 + (v & 0x3FF));
            } else {
                u4(uint32_t(cp));
            }
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

// Uses the same words for the special values as Python's json module; JsonReader accepts them, so
// they survive a round trip.
static std::string jsonFloat(double d) {
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d < 0 ? "-Infinity" : "Infinity";
    return floatRepr(d);
}

static void jsonValue(std::string& out, const Value& v, const JsonOptions& o, int depth) {
    // The writer has its own limit, equal to the one in JsonReader, so what the reader accepts is
    // not too deep to write again.
    if (depth > 512)
        throw ChatTemplateError("tojson: value nested too deeply");
    auto newline = [&](int level) {
        out += '\n';
        for (int i = 0; i < level; ++i)
            out += o.indent;
    };
    switch (v.storage().index()) {
    case 0:
        throw ChatTemplateError("Object of type Undefined is not JSON serializable");
    case 1:
        out += "null";
        return;
    case 2:
        out += v.asBool() ? "true" : "false";
        return;
    case 3:
        out += std::to_string(v.asInt());
        return;
    case 4:
        out += jsonFloat(v.asFloat());
        return;
    case 5:
        jsonString(out, v.asString(), o.ensureAscii);
        return;
    case 6: {
        const auto& items = v.asList()->items;
        // An empty list prints as [] even with an indent set; otherwise it would be spread over
        // two lines.
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += o.itemSeparator;
            if (o.hasIndent)
                newline(depth + 1);
            jsonValue(out, items[i], o, depth + 1);
        }
        if (o.hasIndent)
            newline(depth);
        out += ']';
        return;
    }
    case 7: {
        const auto& d = *v.asDict();
        if (d.isNamespace)
            throw ChatTemplateError("Object of type Namespace is not JSON serializable");
        if (d.items.empty()) {
            out += "{}";
            return;
        }
        // Keys are turned into text before anything is written so that they can be sorted. The
        // values are only pointed to, which holds because the dict is not changed during the walk.
        std::vector<std::pair<std::string, const Value*>> entries;
        for (const auto& [k, val] : d.items) {
            std::string key;
            if (k.isString())
                key = k.asString();
            else if (k.isBool())
                key = k.asBool() ? "true" : "false";
            else if (k.isInt())
                key = std::to_string(k.asInt());
            else if (k.isFloat())
                key = jsonFloat(k.asFloat());
            else if (k.isNone())
                key = "null";
            else
                throw ChatTemplateError("keys must be str, int, float, bool or None, not " + k.typeName());
            entries.emplace_back(std::move(key), &val);
        }
        // Sorting is by the text of the key, so 10 comes before 9. The keys 1 and "1" give the
        // same text and are both written; the stable sort keeps them in insertion order.
        if (o.sortKeys)
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i)
                out += o.itemSeparator;
            if (o.hasIndent)
                newline(depth + 1);
            jsonString(out, entries[i].first, o.ensureAscii);
            out += o.keySeparator;
            jsonValue(out, *entries[i].second, o, depth + 1);
        }
        if (o.hasIndent)
            newline(depth);
        out += '}';
        return;
    }
    default:
        throw ChatTemplateError("Object of type function is not JSON serializable");
    }
}

std::string toJson(const Value& v, const JsonOptions& options) {
    std::string out;
    jsonValue(out, v, options, 0);
    return out;
}

namespace {

// A strict JSON reader. Integers beyond 64 bits become floats, as the config files of some models
// hold such sizes.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    Value document() {
        Value v = value(0);
        // Whitespace may follow the value but nothing else may, so a text holding two values is
        // refused.
        skipSpace();
        if (p_ != s_.size())
            fail("unexpected text after the JSON value");
        return v;
    }

private:
    std::string_view s_;
    // Byte offset of the next unread character. It never passes s_.size(), which substr depends
    // on, as that throws for a start beyond the end.
    size_t p_ = 0;

    [[noreturn]] void fail(const std::string& what) const {
        throw ChatTemplateError("invalid JSON at offset " + std::to_string(p_) + ": " + what);
    }
    void skipSpace() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
            ++p_;
    }
    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off word simply fails to match. The
        // position moves only on a match, which lets value() try one word after another.
        if (s_.substr(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Reads one value after optional whitespace and leaves p_ just behind it. Each branch returns
    // or fails; the callers check what may follow.
    Value value(int depth) {
        if (depth > 512)
            fail("nested too deeply");
        skipSpace();
        if (p_ >= s_.size())
            fail("unexpected end");
        char c = s_[p_];
        if (c == '{') {
            ++p_;
            auto d = std::make_shared<DictData>();
            skipSpace();
            if (p_ < s_.size() && s_[p_] == '}') {
                ++p_;
                return Value(std::move(d));
            }
            while (true) {
                skipSpace();
                // This check also runs after a comma, so a trailing comma before the closing brace
                // is an error.
                if (p_ >= s_.size() || s_[p_] != '"')
                    fail("expected a key");
                Value key(string());
                skipSpace();
                if (p_ >= s_.size() || s_[p_] != ':')
                    fail("expected ':'");
                ++p_;
                // A repeated key overwrites the earlier value but keeps its place, so
                // {"a":1,"b":2,"a":3} gives a as 3, then b as 2.
                d->set(std::move(key), value(depth + 1));
                skipSpace();
                if (p_ < s_.size() && s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < s_.size() && s_[p_] == '}') {
                    ++p_;
                    return Value(std::move(d));
                }
                fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            ++p_;
            std::vector<Value> items;
            skipSpace();
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                return Value::list(std::move(items));
            }
            while (true) {
                // After a trailing comma this meets the closing bracket, which no branch accepts,
                // so number() reports that a value was expected.
                items.push_back(value(depth + 1));
                skipSpace();
                if (p_ < s_.size() && s_[p_] == ',') {
                    ++p_;
                    continue;
                }
                if (p_ < s_.size() && s_[p_] == ']') {
                    ++p_;
                    return Value::list(std::move(items));
                }
                fail("expected ',' or ']'");
            }
        }
        if (c == '"')
            return Value(string());
        // What follows the word is not looked at here; for truex the caller then fails on the x.
        if (literal("true"))
            return Value(true);
        if (literal("false"))
            return Value(false);
        if (literal("null"))
            return Value::none();
        if (literal("NaN"))
            return Value(std::nan(""));
        if (literal("Infinity"))
            return Value(HUGE_VAL);
        // Has to be tried before number(), which would take the minus sign and then fail for lack
        // of a digit.
        if (literal("-Infinity"))
            return Value(-HUGE_VAL);
        return number();
    }

    Value number() {
        size_t start = p_;
        if (p_ < s_.size() && s_[p_] == '-')
            ++p_;
        auto digits = [&] {
            size_t b = p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9')
                ++p_;
            return p_ > b;
        };
        if (!digits())
            fail("expected a value");
        bool isFloat = false;
        if (p_ < s_.size() && s_[p_] == '.') {
            ++p_;
            if (!digits())
                fail("expected digits after '.'");
            isFloat = true;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-'))
                ++p_;
            if (!digits())
                fail("expected an exponent");
            isFloat = true;
        }
        // The copy provides the terminating zero that strtod needs; a view into the text has none.
        std::string text(s_.substr(start, p_ - start));
        if (!isFloat) {
            int64_t v = 0;
            // Fails for integers outside the 64-bit range, and control then falls to strtod:
            // 9223372036854775807 stays an integer and 9223372036854775808 becomes a float.
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size())
                return Value(v);
        }
        return Value(std::strtod(text.c_str(), nullptr));
    }

    unsigned hex4() {
        // The length is checked once for all four digits, so the loop can read without further
        // checks.
        if (p_ + 4 > s_.size())
            fail("truncated \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = s_[p_++];
            v <<= 4;
            if (h >= '0' && h <= '9')
                v |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
                v |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                v |= unsigned(h - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    // Expects p_ at the opening quote and leaves it behind the closing one. Bytes outside escapes
    // are copied without checking that they are valid UTF-8.
    std::string string() {
        ++p_; // opening quote
        std::string out;
        while (true) {
            if (p_ >= s_.size())
                fail("unterminated string");
            char c = s_[p_++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= s_.size())
                fail("unterminated string");
            char e = s_[p_++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(p_, 2) == "\\u") {
                    size_t save = p_;
                    p_ += 2;
                    unsigned lo = hex4();
                    if (lo >= 0xDC00 && lo < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        p_ = save;
                }
                if (cp >= 0xD800 && cp < 0xE000)
                    cp = 0xFFFD; // a lone surrogate has no UTF-8 form
                appendUtf8(out, char32_t(cp));
                break;
            }
            default:
                fail("bad escape");
            }
        }
    }
};

} // namespace

Value fromJson(std::string_view text) {
    return JsonReader(text).document();
}

} // namespace orvik::jinja
