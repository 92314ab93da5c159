/*
 * Carries out the named operations a chat template can use on a value: methods, filters, tests and
 * global functions. The caller hands over a name, a subject and a CallArgs; callMethod,
 * applyFilter and applyTest compare the name in a chain of branches, read arguments through Args
 * and leave longer work to the helpers in the unnamed namespace. Filters can lead back into the
 * chains: map calls applyFilter per item, and select and its relatives call applyTest. Interpreter
 * supplies iteration, item lookup and the step and size checks. fail turns a bad argument into a
 * ChatTemplateError, while raise_exception throws RaisedError.
 */
#include "jinja/builtins.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace orvik::jinja {

namespace {

[[noreturn]] void fail(const std::string& message) { throw ChatTemplateError(message); }

// Positional-or-keyword argument access, as Python binds a call.
struct Args {
    // Held by reference, so an Args must not outlive the CallArgs it was made from.
    CallArgs& a;
    // A positional argument at index wins, then the first keyword of that name, then def. A
    // parameter passed both ways is not reported; the positional one is used.
    Value get(size_t index, std::string_view name, Value def = Value()) const {
        if (index < a.positional.size()) return a.positional[index];
        for (const auto& [k, v] : a.keywords)
            if (k == name) return v;
        return def;
    }
    bool has(size_t index, std::string_view name) const {
        if (index < a.positional.size()) return true;
        for (const auto& [k, v] : a.keywords)
            if (k == name) return true;
        return false;
    }
    size_t count() const { return a.positional.size(); }
};

// Returns a copy, so callers that bind the result to a const reference rely on C++ extending that
// temporary's life to the end of the reference's scope.
std::string needString(const Value& v, const char* what) {
    if (!v.isString()) fail(std::string(what) + " expects a string, not " + v.typeName());
    return v.asString();
}

int64_t needInt(const Value& v, const char* what) {
    // Booleans pass because Python's bool is an integer; a float is refused even when it is whole.
    if (!v.isInt() && !v.isBool()) fail(std::string(what) + " expects an integer, not " + v.typeName());
    return v.toInt();
}

// ---- text ----

char32_t toUpper(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return char32_t(utf8proc_toupper(utf8proc_int32_t(c)));
}
char32_t toLower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
}

// Python's full case mappings where one letter becomes several.
const char* specialUpper(char32_t c) {
    switch (c) {
    case 0xDF: return "SS";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: case 0xFB06: return "ST";
    case 0x149: return "\u02BCN";
    default: return nullptr;
    }
}

// The order of the tests matters: expansions first, then code points 0xDC80 to 0xDCFF, Python's
// surrogateescape range for undecodable bytes, which are copied as they stood in the input, and
// toUpper for the rest.
std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (const char* special = specialUpper(cp)) out += special;
        else if (cp >= 0xDC80 && cp <= 0xDCFF) out.append(s.substr(i, len));
        else appendUtf8(out, toUpper(cp));
        i += len;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (cp == 0x130) out += "i\u0307";
        else if (cp >= 0xDC80 && cp <= 0xDCFF) out.append(s.substr(i, len));
        else appendUtf8(out, toLower(cp));
        i += len;
    }
    return out;
}

bool isCased(char32_t c) { return toLower(c) != c || toUpper(c) != c; }

// Upper-cases where startsWord(code point, previous, isFirst) says a word begins, lower-cases elsewhere.
template <typename F>
std::string recase(std::string_view s, F startsWord) {
    std::string out;
    char32_t prev = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (cp >= 0xDC80 && cp <= 0xDCFF) out.append(s.substr(i, len));
        else appendUtf8(out, startsWord(cp, prev, i == 0) ? toUpper(cp) : toLower(cp));
        prev = cp;
        i += len;
    }
    return out;
}

std::string capitalize(std::string_view s) {
    return recase(s, [](char32_t, char32_t, bool first) { return first; });
}

// Jinja's title: words begin after white space, '-', '(', '{', '[' or '<'.
std::string title(std::string_view s) {
    // The apostrophe is not in this list, so "it's" gives "It's", where pythonTitle gives "It'S".
    // The title filter uses this function and the title method the other.
    return recase(s, [](char32_t, char32_t prev, bool first) {
        return first || isPythonSpace(prev) || prev == '-' || prev == '(' || prev == '{' || prev == '[' || prev == '<';
    });
}

// Python's str.title: a cased letter after an uncased character starts a word.
std::string pythonTitle(std::string_view s) {
    return recase(s, [](char32_t, char32_t prev, bool first) { return first || !isCased(prev); });
}

// b and e below are indexes into spans, not byte offsets, and b < e keeps them from crossing when
// the whole text is stripped. parseInt and parseFloat also use this to drop surrounding white
// space.
std::string strip(std::string_view s, const Value& chars, bool left, bool right) {
    auto spans = codePointSpans(s);
    std::set<std::string_view> set;
    bool custom = !chars.isNone() && !chars.isUndefined();
    const std::string charText = custom ? needString(chars, "strip") : std::string();
    for (auto [off, len] : codePointSpans(charText)) set.insert(std::string_view(charText).substr(off, len));
    auto strippable = [&](size_t k) {
        std::string_view piece = s.substr(spans[k].first, spans[k].second);
        if (custom) return set.count(piece) > 0;
        size_t len = 1;
        return isPythonSpace(decodeAt(s, spans[k].first, len));
    };
    size_t b = 0, e = spans.size();
    if (left)
        while (b < e && strippable(b)) ++b;
    if (right)
        while (e > b && strippable(e - 1)) --e;
    if (b == e) return "";
    return std::string(s.substr(spans[b].first, spans[e - 1].first + spans[e - 1].second - spans[b].first));
}

std::vector<Value> split(std::string_view s, const Value& sepV, int64_t maxsplit, bool fromRight) {
    std::vector<std::string> parts;
    if (sepV.isNone() || sepV.isUndefined()) {
        // Runs of white space separate; empty pieces vanish.
        std::vector<std::pair<size_t, size_t>> words;
        size_t i = 0;
        while (i < s.size()) {
            size_t len = 1;
            while (i < s.size() && isPythonSpace(decodeAt(s, i, len))) i += len;
            if (i >= s.size()) break;
            size_t start = i;
            while (i < s.size() && !isPythonSpace(decodeAt(s, i, len))) i += len;
            words.emplace_back(start, i);
        }
        // Enough splits are available to separate the words: 3 words need 2 splits. Past this test
        // words.size() exceeds maxsplit + 1, so the indexes below stay in range.
        if (maxsplit < 0 || size_t(maxsplit) + 1 >= words.size()) {
            for (auto [a, b] : words) parts.emplace_back(s.substr(a, b - a));
        } else if (!fromRight) {
            for (size_t k = 0; k < size_t(maxsplit); ++k) parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
            parts.emplace_back(s.substr(words[size_t(maxsplit)].first));
        } else {
            size_t keep = words.size() - size_t(maxsplit);
            parts.emplace_back(s.substr(0, words[keep - 1].second));
            for (size_t k = keep; k < words.size(); ++k) parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
        }
    } else {
        const std::string& sep = needString(sepV, "split");
        // An empty separator would match again without moving pos or end, so an unlimited split
        // would not finish.
        if (sep.empty()) fail("empty separator");
        if (!fromRight) {
            size_t pos = 0;
            int64_t done = 0;
            while (maxsplit < 0 || done < maxsplit) {
                size_t f = s.find(sep, pos);
                if (f == std::string_view::npos) break;
                parts.emplace_back(s.substr(pos, f - pos));
                pos = f + sep.size();
                ++done;
            }
            parts.emplace_back(s.substr(pos));
        } else {
            size_t end = s.size();
            int64_t done = 0;
            std::vector<std::string> rev;
            while (maxsplit < 0 || done < maxsplit) {
                // Keeps end - sep.size() from wrapping. The search starts there so that a match
                // ends at or before end; the pieces come out last first and are reversed below.
                if (end < sep.size()) break;
                size_t f = s.rfind(sep, end - sep.size());
                if (f == std::string_view::npos) break;
                rev.emplace_back(s.substr(f + sep.size(), end - f - sep.size()));
                end = f;
                ++done;
            }
            rev.emplace_back(s.substr(0, end));
            parts.assign(rev.rbegin(), rev.rend());
        }
    }
    std::vector<Value> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.emplace_back(std::move(p));
    return out;
}

// Python's splitlines().
std::vector<std::string> splitLines(std::string_view s, bool keepEnds) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        bool brk = cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
                   cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!brk) {
            i += len;
            continue;
        }
        size_t end = i;
        i += len;
        if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
        lines.emplace_back(s.substr(start, (keepEnds ? i : end) - start));
        start = i;
    }
    if (start < s.size()) lines.emplace_back(s.substr(start));
    return lines;
}

std::string replace(Interpreter& in, const std::string& s, const std::string& from, const std::string& to, int64_t count) {
    std::string out;
    if (from.empty()) {
        auto spans = codePointSpans(s);
        int64_t done = 0;
        for (size_t k = 0; k <= spans.size(); ++k) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            if (k < spans.size()) out.append(s, spans[k].first, spans[k].second);
            in.checkSize(out.size());
        }
        return out;
    }
    size_t pos = 0;
    int64_t done = 0;
    while (count < 0 || done < count) {
        size_t f = s.find(from, pos);
        if (f == std::string::npos) break;
        out.append(s, pos, f - pos);
        out += to;
        in.checkSize(out.size());
        pos = f + from.size();
        ++done;
    }
    out.append(s, pos, std::string::npos);
    in.checkSize(out.size());
    return out;
}

bool matchesAffix(const std::string& s, const Value& affix, bool prefix) {
    auto one = [&](const Value& v) {
        const std::string& a = needString(v, prefix ? "startswith" : "endswith");
        if (a.size() > s.size()) return false;
        return prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
    };
    // A tuple of candidates matches on the first hit. A plain list goes on to needString and is
    // refused.
    if (affix.isList() && affix.asList()->tuple) {
        for (const auto& v : affix.asList()->items)
            if (one(v)) return true;
        return false;
    }
    return one(affix);
}

// where < 0: text right-aligned; where > 0: left-aligned; 0: centred as Python's str.center.
std::string pad(Interpreter& in, const std::string& s, int64_t width, const std::string& fill, int where) {
    size_t len = codePointCount(s);
    // width counts code points, and a width no greater than the text, negative ones included,
    // returns the text unchanged. zfill depends on this when the sign uses up the width.
    if (width <= int64_t(len)) return s;
    in.checkSize(size_t(width) * std::max<size_t>(fill.size(), 1));
    size_t total = size_t(width) - len;
    size_t left = where < 0 ? total : where > 0 ? 0 : total / 2 + (total & size_t(width) & 1);
    std::string out;
    for (size_t i = 0; i < left; ++i) out += fill;
    out += s;
    for (size_t i = 0; i < total - left; ++i) out += fill;
    return out;
}

bool caseCheck(const std::string& s, bool wantLower) {
    bool cased = false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        i += len;
        char32_t lo = toLower(cp), up = toUpper(cp);
        // Equal mappings mean the character has no case and does not count either way; cased then
        // makes text without cased letters, such as "42", fail both tests.
        if (lo == up) continue;
        cased = true;
        if (wantLower ? cp != lo : cp != up) return false;
    }
    return cased;
}

// Backs the isdigit, isalpha, isalnum and isspace methods. The empty string gives false, as in
// Python, although no code point fails the test.
template <typename Pred>
bool allCodePoints(const std::string& s, Pred pred) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (!pred(cp)) return false;
        i += len;
    }
    return true;
}

bool isAlpha(char32_t cp) {
    auto c = utf8proc_category(utf8proc_int32_t(cp));
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
           c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}
bool isDigitCp(char32_t cp) {
    auto c = utf8proc_category(utf8proc_int32_t(cp));
    return c == UTF8PROC_CATEGORY_ND || (cp >= 0xB2 && cp <= 0xB9 && cp != 0xB4 && cp != 0xB5 && cp != 0xB6 && cp != 0xB7 && cp != 0xB8) ;
}

// str.format with {} / {0} / {name} fields; format specs and conversions beyond !s/!r are refused.
std::string pyFormat(const std::string& fmt, CallArgs& args) {
    std::string out;
    size_t auto_index = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c == '{') {
            if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
                out += '{';
                ++i;
                continue;
            }
            size_t close = fmt.find('}', i);
            if (close == std::string::npos) fail("Single '{' encountered in format string");
            std::string field = fmt.substr(i + 1, close - i - 1);
            bool useRepr = false;
            if (auto bang = field.find('!'); bang != std::string::npos) {
                useRepr = field.substr(bang + 1) == "r";
                field = field.substr(0, bang);
            }
            if (field.find(':') != std::string::npos) fail("format specifications are not supported");
            Value v;
            if (field.empty()) {
                if (auto_index >= args.positional.size()) fail("Replacement index out of range");
                v = args.positional[auto_index++];
            } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
                size_t k = size_t(std::strtoul(field.c_str(), nullptr, 10));
                if (k >= args.positional.size()) fail("Replacement index out of range");
                v = args.positional[k];
            } else {
                bool found = false;
                for (auto& [k, val] : args.keywords)
                    if (k == field) {
                        v = val;
                        found = true;
                    }
                if (!found) fail("KeyError: '" + field + "'");
            }
            out += useRepr ? v.repr() : v.str();
            i = close;
        } else if (c == '}') {
            if (i + 1 < fmt.size() && fmt[i + 1] == '}') ++i;
            else fail("Single '}' encountered in format string");
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

std::string htmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// ---- filters' helpers ----

std::vector<Value> itemsOf(const Value& v) {
    // Shared by the items method, the items filter and dictsort. Undefined yields no pairs, while
    // other non-mappings and namespaces are refused. The pairs keep the order of the dictionary's
    // items.
    std::vector<Value> out;
    if (v.isUndefined()) return out;
    if (!v.isDict() || v.asDict()->isNamespace) fail("Can only get item pairs from a mapping.");
    for (const auto& [k, val] : v.asDict()->items) out.push_back(Value::list({k, val}, true));
    return out;
}

// Jinja's attribute getter: "a.b.0" looks each part up as an item first.
Value lookupPath(Interpreter& in, const Value& item, const Value& attribute) {
    if (attribute.isInt()) return in.getItem(item, attribute);
    std::string path = attribute.str();
    Value cur = item;
    size_t pos = 0;
    // Each round looks one part up in the result of the last: "user.0.name" gets "user" from item,
    // index 0 from that and "name" from that. A path without dots takes one round, and a missing
    // part is left to getItem to answer.
    while (true) {
        size_t dot = path.find('.', pos);
        std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // Parts made of digits become integers so that they can index a list; an empty part stays
        // a string.
        bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        cur = in.getItem(cur, numeric ? Value(int64_t(std::strtoll(part.c_str(), nullptr, 10))) : Value(part));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return cur;
}

// Gives the value to compare by, not the value to return; callers keep the item beside its key.
// Strings are lowered unless case matters, other kinds pass unchanged.
Value sortKey(const Value& v, bool caseSensitive) {
    if (!caseSensitive && v.isString()) return Value(lower(v.asString()));
    return v;
}

// ok, not the returned 0, tells success from failure, since "0" also gives 0. Underscores are
// dropped, then a sign and, for base 16, a 0x prefix are consumed. "-0xff" in base 16 reads 15,
// then 15 * 16 + 15 = 255, and returns -255.
int64_t parseInt(const std::string& text, int64_t base, bool& ok) {
    std::string s = strip(text, Value::none(), true, true);
    std::string digits;
    for (char c : s)
        if (c != '_') digits += c;
    ok = false;
    if (digits.empty()) return 0;
    size_t p = 0;
    bool neg = false;
    if (digits[p] == '+' || digits[p] == '-') neg = digits[p++] == '-';
    if (base == 16 && digits.compare(p, 2, "0x") == 0) p += 2;
    if (p >= digits.size()) return 0;
    int64_t v = 0;
    for (; p < digits.size(); ++p) {
        char c = char(std::tolower(static_cast<unsigned char>(digits[p])));
        // Letters count on from 9, so f is 15; 99 marks a character that is no digit. A digit not
        // below base ends the parse with ok still false, which is how "12.5" is left to
        // parseFloat.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
        if (d >= base) return 0;
        // The builtins report overflow, so a number beyond int64_t fails instead of wrapping. v is
        // built without its sign, so negating it at the end cannot overflow.
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return 0;
    }
    ok = true;
    return neg ? -v : v;
}

bool parseFloat(const std::string& text, double& out) {
    std::string s = strip(text, Value::none(), true, true);
    if (s.empty()) return false;
    std::string lowered = lower(s);
    if (lowered == "nan" || lowered == "+nan" || lowered == "-nan") {
        out = std::nan("");
        return true;
    }
    if (lowered == "inf" || lowered == "+inf" || lowered == "infinity" || lowered == "+infinity") {
        out = HUGE_VAL;
        return true;
    }
    if (lowered == "-inf" || lowered == "-infinity") {
        out = -HUGE_VAL;
        return true;
    }
    // Limits the text before strtod, which would also take hexadecimal forms such as "0x10"; the x
    // stops those here.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' || c == '_'))
            return false;
    std::string clean;
    for (char c : s)
        if (c != '_') clean += c;
    char* end = nullptr;
    out = std::strtod(clean.c_str(), &end);
    // The whole text has to be consumed: "1.5.2" stops at the second dot and fails. A value too
    // large for a double comes back from strtod as infinity, which the int filter tests for.
    return end && *end == '\0';
}

// common goes through decimal text for precision 0 and up and through a power of ten below 0; ceil
// and floor scale, round and scale back, and return a float even for an integer.
Value roundValue(const Value& v, int64_t precision, const std::string& method) {
    if (!v.isNumber()) fail("round expects a number, not " + v.typeName());
    double x = v.toDouble();
    if (method == "common") {
        if (v.isInt() || v.isBool()) {
            // An integer has no decimals to round, so it is returned without a trip through
            // double, which would lose digits above 2^53; a boolean becomes an integer.
            if (precision >= 0) return Value(v.toInt());
        }
        if (std::isinf(x) || std::isnan(x)) return Value(x);
        // Past 300 places x is returned as it stands, and below -300 it becomes zero with the sign
        // of x, which keeps the cast to int below in range.
        if (precision > 300) return Value(x);
        if (precision < -300) return Value(0.0 * x);
        char buf[512];
        if (precision >= 0) {
            // The C library rounds the value actually stored: 2.675 is held as slightly less, so
            // two places give 2.67. snprintf bounds the write, and a very large x with many places
            // loses trailing decimals rather than overrunning buf.
            std::snprintf(buf, sizeof buf, "%.*f", int(precision), x);
            double r = std::strtod(buf, nullptr);
            if (v.isInt() || v.isBool()) return Value(int64_t(r));
            return Value(r);
        }
        double scale = std::pow(10.0, double(-precision));
        // Halves go to the even neighbour in the default rounding mode: 1250 with precision -2 is
        // 12.5, then 12, then 1200, and 1350 gives 1400.
        double r = std::nearbyint(x / scale) * scale;
        if (v.isInt() || v.isBool()) return Value(int64_t(r));
        return Value(r);
    }
    double scale = std::pow(10.0, double(precision));
    // The 0 stands in for an unknown method until the next line refuses it. With precision 1, 1.21
    // under ceil is 12.1, then 13, then 1.3.
    double r = method == "ceil" ? std::ceil(x * scale) / scale : method == "floor" ? std::floor(x * scale) / scale : 0;
    if (method != "ceil" && method != "floor") fail("method must be common, ceil or floor");
    return Value(r);
}

// Positional order is ensure_ascii, indent, separators, sort_keys. separators is read after indent
// because indent sets the item separator to a bare comma and an explicit pair has to win over
// that.
JsonOptions jsonOptions(const Args& a) {
    JsonOptions o;
    o.ensureAscii = a.get(0, "ensure_ascii", Value(false)).truthy();
    Value indent = a.get(1, "indent", Value::none());
    if (!indent.isNone() && !indent.isUndefined()) {
        o.hasIndent = true;
        // A string is used as the indent text itself; a number gives that many spaces, held
        // between 0 and 64, so -1 gives an empty indent with hasIndent still set.
        if (indent.isString()) o.indent = indent.asString();
        else o.indent = std::string(size_t(std::clamp<int64_t>(needInt(indent, "tojson indent"), 0, 64)), ' ');
        o.itemSeparator = ",";
    }
    Value separators = a.get(2, "separators", Value::none());
    if (separators.isList()) {
        const auto& items = separators.asList()->items;
        if (items.size() != 2) fail("tojson separators must be a pair of strings");
        o.itemSeparator = needString(items[0], "tojson separators");
        o.keySeparator = needString(items[1], "tojson separators");
    }
    o.sortKeys = a.get(3, "sort_keys", Value(false)).truthy();
    return o;
}

// byAttribute tests an attribute of the item, but the item itself is what is collected; keep is
// true for select and false for reject. For selectattr("age", "gt", 18) first is 1, the test is gt
// and testArgs holds 18. Without a test name the subject's truth decides.
std::vector<Value> selectItems(Interpreter& in, const Value& seq, CallArgs& args, bool byAttribute, bool keep) {
    std::vector<Value> out;
    CallArgs testArgs;
    std::string testName;
    Value attribute;
    size_t first = 0;
    if (byAttribute) {
        if (args.positional.empty()) fail("selectattr needs an attribute");
        attribute = args.positional[0];
        first = 1;
    }
    if (args.positional.size() > first) {
        testName = needString(args.positional[first], "select");
        testArgs.positional.assign(args.positional.begin() + long(first) + 1, args.positional.end());
        testArgs.keywords = args.keywords;
    }
    for (const auto& item : in.iterate(seq)) {
        in.step();
        Value subject = byAttribute ? lookupPath(in, item, attribute) : item;
        bool r;
        if (testName.empty()) {
            r = subject.truthy();
        } else {
            // applyTest takes its arguments by non-const reference, so each item gets a fresh
            // copy.
            CallArgs copy = testArgs;
            r = applyTest(in, testName, subject, copy);
        }
        if (r == keep) out.push_back(item);
    }
    return out;
}

// Keeps the best index and its key, so each key is computed once. The strict comparison leaves the
// first of equal items in place: min of "b", "A", "a" without case gives "A".
Value minMax(Interpreter& in, const Value& seq, const Args& a, bool wantMax) {
    bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(1, "attribute", Value::none());
    std::vector<Value> items = in.iterate(seq);
    if (items.empty()) return Value(Undefined{"No aggregated item, sequence was empty."});
    size_t best = 0;
    auto key = [&](const Value& v) {
        return sortKey(attribute.isNone() ? v : lookupPath(in, v, attribute), caseSensitive);
    };
    Value bestKey = key(items[0]);
    for (size_t i = 1; i < items.size(); ++i) {
        Value k = key(items[i]);
        int c = compare(k, bestKey);
        if (wantMax ? c > 0 : c < 0) {
            best = i;
            bestKey = k;
        }
    }
    return items[best];
}

// Names the operations that would change a list or dictionary in place. hasMethod counts them as
// existing, so that callMethod can refuse them with its own message instead of reporting an
// unknown method.
bool isUnsafeMutator(const Value& object, const std::string& name) {
    static const std::set<std::string> listOps = {"append", "extend", "insert", "pop", "remove", "clear", "sort", "reverse"};
    static const std::set<std::string> dictOps = {"update", "pop", "popitem", "setdefault", "clear"};
    if (object.isList()) return listOps.count(name) > 0;
    if (object.isDict() && !object.asDict()->isNamespace) return dictOps.count(name) > 0;
    return false;
}

// This set gates callMethod: a string method needs both an entry here and a branch there. Without
// the entry the branch is not reached, and without the branch callMethod ends in return false.
const std::set<std::string>& stringMethods() {
    static const std::set<std::string> m = {
        "upper", "lower", "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith",
        "replace", "title", "capitalize", "find", "rfind", "index", "count", "join", "format", "isdigit",
        "isalpha", "isalnum", "isspace", "islower", "isupper", "zfill", "center", "ljust", "rjust",
        "removeprefix", "removesuffix", "casefold"};
    return m;
}

} // namespace

// ---- methods ----

bool hasMethod(const Value& object, const std::string& name) {
    if (object.isString()) return stringMethods().count(name) > 0;
    if (object.isDict() && !object.asDict()->isNamespace)
        return name == "items" || name == "keys" || name == "values" || name == "get" || isUnsafeMutator(object, name);
    if (object.isList()) return name == "index" || name == "count" || isUnsafeMutator(object, name);
    return false;
}

// Returns false, with result untouched, when the object has no such method, and throws when the
// method exists but its arguments are of the wrong type. items, keys and values build new lists,
// not views.
bool callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& call, Value& result) {
    if (!hasMethod(object, name)) return false;
    Args a{call};
    // Comes before the dispatch below, whose final else branches assume that a mutator name cannot
    // arrive: for a dictionary that branch means get, for a list it means index.
    if (isUnsafeMutator(object, name))
        fail("access to attribute '" + name + "' of '" + object.typeName() + "' object is unsafe.");
    if (object.isDict()) {
        const auto& d = *object.asDict();
        if (name == "items") {
            result = Value::list(itemsOf(object));
        } else if (name == "keys") {
            result = Value::list(in.iterate(object));
        } else if (name == "values") {
            std::vector<Value> vals;
            for (const auto& [k, v] : d.items) vals.push_back(v);
            result = Value::list(std::move(vals));
        } else {
            // find returns a pointer into the dictionary, null when the key is absent; the value
            // is copied into result. A stored none is thus returned as found, not replaced by
            // default.
            const Value* v = d.find(a.get(0, "key"));
            result = v ? *v : a.get(1, "default", Value::none());
        }
        return true;
    }
    if (object.isList()) {
        const auto& items = object.asList()->items;
        Value x = a.get(0, "value");
        if (name == "count") {
            result = Value(int64_t(std::count(items.begin(), items.end(), x)));
        } else {
            auto it = std::find(items.begin(), items.end(), x);
            if (it == items.end()) fail(x.repr() + " is not in list");
            result = Value(int64_t(it - items.begin()));
        }
        return true;
    }
    const std::string& s = object.asString();
    if (name == "upper") result = Value(upper(s));
    else if (name == "lower" || name == "casefold") result = Value(lower(s));
    else if (name == "strip") result = Value(strip(s, a.get(0, "chars", Value::none()), true, true));
    else if (name == "lstrip") result = Value(strip(s, a.get(0, "chars", Value::none()), true, false));
    else if (name == "rstrip") result = Value(strip(s, a.get(0, "chars", Value::none()), false, true));
    else if (name == "split" || name == "rsplit")
        result = Value::list(split(s, a.get(0, "sep", Value::none()), needInt(a.get(1, "maxsplit", Value(-1)), "split"), name == "rsplit"));
    else if (name == "splitlines") {
        std::vector<Value> lines;
        for (auto& l : splitLines(s, a.get(0, "keepends", Value(false)).truthy())) lines.emplace_back(std::move(l));
        result = Value::list(std::move(lines));
    } else if (name == "startswith" || name == "endswith") {
        result = Value(matchesAffix(s, a.get(0, name == "startswith" ? "prefix" : "suffix"), name == "startswith"));
    } else if (name == "replace") {
        result = Value(replace(in, s, needString(a.get(0, "old"), "replace"), needString(a.get(1, "new"), "replace"),
                               needInt(a.get(2, "count", Value(-1)), "replace")));
    } else if (name == "title") result = Value(pythonTitle(s));
    else if (name == "capitalize") result = Value(capitalize(s));
    else if (name == "find" || name == "rfind" || name == "index") {
        const std::string& sub = needString(a.get(0, "sub"), name.c_str());
        // find works on bytes while Python counts characters, so the bytes before the match are
        // counted as code points: in "héb" the b is at byte 3 and index 2. Absent text gives -1
        // for find and rfind and an error for index.
        size_t f = name == "rfind" ? s.rfind(sub) : s.find(sub);
        if (f == std::string::npos && name == "index") fail("substring not found");
        result = Value(f == std::string::npos ? int64_t(-1) : int64_t(codePointCount(std::string_view(s).substr(0, f))));
    } else if (name == "count") {
        const std::string& sub = needString(a.get(0, "sub"), "count");
        int64_t n = 0;
        // An empty text occurs before each code point and at the end, so "abc" gives 4; the loop
        // below would not advance on it.
        if (sub.empty()) n = int64_t(codePointCount(s)) + 1;
        else
            for (size_t f = s.find(sub); f != std::string::npos; f = s.find(sub, f + sub.size())) ++n;
        result = Value(n);
    } else if (name == "join") {
        std::string out;
        bool first = true;
        for (const auto& item : in.iterate(a.get(0, "iterable"))) {
            if (!first) out += s;
            first = false;
            // Items have to be strings, as in Python; the join filter converts them instead.
            out += needString(item, "join");
            in.checkSize(out.size());
        }
        result = Value(std::move(out));
    } else if (name == "format") {
        result = Value(pyFormat(s, call));
        in.checkSize(result.asString().size());
    } else if (name == "isdigit") result = Value(allCodePoints(s, isDigitCp));
    else if (name == "isalpha") result = Value(allCodePoints(s, isAlpha));
    else if (name == "isalnum") result = Value(allCodePoints(s, [](char32_t c) { return isAlpha(c) || isDigitCp(c); }));
    else if (name == "isspace") result = Value(allCodePoints(s, isPythonSpace));
    else if (name == "islower") result = Value(caseCheck(s, true));
    else if (name == "isupper") result = Value(caseCheck(s, false));
    else if (name == "zfill") {
        // The sign stays in front of the zeros: "-5" to width 4 pads "5" to 3, giving "005" and
        // then "-005".
        std::string sign, body = s;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            sign = body.substr(0, 1);
            body = body.substr(1);
        }
        result = Value(sign + pad(in, body, needInt(a.get(0, "width"), "zfill") - int64_t(sign.size()), "0", -1));
    } else if (name == "center" || name == "ljust" || name == "rjust") {
        std::string fill = a.get(1, "fillchar", Value(" ")).str();
        // One code point, which may be several bytes, keeps the width count right, since pad
        // repeats fill once per missing position.
        if (codePointCount(fill) != 1) fail("The fill character must be exactly one character long");
        int where = name == "center" ? 0 : name == "ljust" ? 1 : -1;
        result = Value(pad(in, s, needInt(a.get(0, "width"), name.c_str()), fill, where));
    } else if (name == "removeprefix") {
        const std::string& p = needString(a.get(0, "prefix"), "removeprefix");
        result = Value(s.compare(0, p.size(), p) == 0 && p.size() <= s.size() ? s.substr(p.size()) : s);
    } else if (name == "removesuffix") {
        const std::string& p = needString(a.get(0, "suffix"), "removesuffix");
        // The length test has to precede compare, because the offset s.size() - p.size() would
        // otherwise wrap.
        bool ends = !p.empty() && p.size() <= s.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
        result = Value(ends ? s.substr(0, s.size() - p.size()) : s);
    } else {
        return false;
    }
    return true;
}

// ---- filters ----

Value applyFilter(Interpreter& in, const std::string& name, const Value& v, CallArgs& call) {
    Args a{call};
    // Converts the subject with str(), so the text filters that use it also accept numbers, unlike
    // the string methods. A matching branch returns or fails; reaching the end of the chain means
    // the name is unknown.
    auto text = [&]() { return v.str(); };
    if (name == "tojson") return Value(toJson(v, jsonOptions(a)));
    if (name == "trim") return Value(strip(text(), a.get(0, "chars", Value::none()), true, true));
    if (name == "default" || name == "d") {
        Value def = a.get(0, "default_value", Value(""));
        // With boolean set, false, empty and other falsy subjects are replaced too; otherwise an
        // undefined subject alone is.
        bool boolean = a.get(1, "boolean", Value(false)).truthy();
        if (v.isUndefined() || (boolean && !v.truthy())) return def;
        return v;
    }
    if (name == "length" || name == "count") {
        if (v.isString()) return Value(int64_t(codePointCount(v.asString())));
        if (v.isList()) return Value(int64_t(v.asList()->items.size()));
        if (v.isDict() && !v.asDict()->isNamespace) return Value(int64_t(v.asDict()->items.size()));
        if (v.isUndefined()) return Value(int64_t(0));
        fail("object of type '" + v.typeName() + "' has no len()");
    }
    if (name == "join") {
        std::string sep = a.get(0, "d", Value("")).str();
        Value attribute = a.get(1, "attribute", Value::none());
        std::string out;
        bool first = true;
        for (const auto& item : in.iterate(v)) {
            if (!first) out += sep;
            first = false;
            out += (attribute.isNone() ? item : lookupPath(in, item, attribute)).str();
            in.checkSize(out.size());
        }
        return Value(std::move(out));
    }
    if (name == "items") return Value::list(itemsOf(v));
    if (name == "upper") return Value(upper(text()));
    if (name == "lower") return Value(lower(text()));
    if (name == "title") return Value(title(text()));
    if (name == "capitalize") return Value(capitalize(text()));
    if (name == "replace") {
        Value count = a.get(2, "count", Value::none());
        return Value(replace(in, text(), a.get(0, "old").str(), a.get(1, "new").str(),
                             count.isNone() ? -1 : needInt(count, "replace")));
    }
    if (name == "first") {
        if (v.isUndefined()) return Value(Undefined{"No first item, sequence was empty."});
        std::vector<Value> items = in.iterate(v);
        if (items.empty()) return Value(Undefined{"No first item, sequence was empty."});
        return items.front();
    }
    if (name == "last") {
        std::vector<Value> items = in.iterate(v);
        if (items.empty()) return Value(Undefined{"No last item, sequence was empty."});
        return items.back();
    }
    if (name == "list") return Value::list(in.iterate(v));
    if (name == "string") return Value(v.str());
    if (name == "safe") return v;
    if (name == "e" || name == "escape") return Value(htmlEscape(text()));
    // The default covers values that fail to convert, not missing ones, so an undefined subject is
    // dealt with before it is read.
    if ((name == "int" || name == "float") && v.isUndefined()) undefinedError(v);
    if (name == "int") {
        Value def = a.get(0, "default", Value(int64_t(0)));
        int64_t base = needInt(a.get(1, "base", Value(10)), "int");
        if (v.isInt()) return v;
        if (v.isBool()) return Value(v.toInt());
        if (v.isFloat()) {
            // Infinity and NaN have no integer value and casting them is undefined in C++, so they
            // take the default. A float such as -2.9 loses its fraction and gives -2.
            if (std::isnan(v.asFloat()) || std::isinf(v.asFloat())) return def;
            return Value(int64_t(v.asFloat()));
        }
        if (v.isString()) {
            bool ok = false;
            // Whole numbers are parsed first, exactly; text such as "3.7" fails there, is read as
            // a float and is cut to 3. isfinite keeps "inf" and "nan" from reaching the cast.
            int64_t r = parseInt(v.asString(), base, ok);
            if (ok) return Value(r);
            double d;
            if (parseFloat(v.asString(), d) && std::isfinite(d)) return Value(int64_t(d));
        }
        return def;
    }
    if (name == "float") {
        Value def = a.get(0, "default", Value(0.0));
        if (v.isNumber()) return Value(v.toDouble());
        double d;
        if (v.isString() && parseFloat(v.asString(), d)) return Value(d);
        return def;
    }
    if (name == "abs") {
        if (v.isFloat()) return Value(std::fabs(v.asFloat()));
        if (v.isInt() || v.isBool()) {
            int64_t x = v.toInt();
            // The smallest int64_t has no positive counterpart, so -x would overflow.
            if (x == INT64_MIN) fail("integer result too large");
            return Value(x < 0 ? -x : x);
        }
        fail("bad operand type for abs(): '" + v.typeName() + "'");
    }
    if (name == "round")
        return roundValue(v, needInt(a.get(0, "precision", Value(0)), "round"), a.get(1, "method", Value("common")).str());
    if (name == "select" || name == "reject") return Value::list(selectItems(in, v, call, false, name == "select"));
    if (name == "selectattr" || name == "rejectattr") return Value::list(selectItems(in, v, call, true, name == "selectattr"));
    if (name == "map") {
        std::vector<Value> out;
        Value attribute;
        bool byAttribute = false;
        // The keyword attribute selects lookup mode; otherwise the first positional argument names
        // a filter. In lookup mode default replaces results that are undefined.
        for (const auto& [k, val] : call.keywords)
            if (k == "attribute") {
                attribute = val;
                byAttribute = true;
            }
        if (byAttribute) {
            Value def;
            for (const auto& [k, val] : call.keywords)
                if (k == "default") def = val;
            for (const auto& item : in.iterate(v)) {
                Value r = lookupPath(in, item, attribute);
                out.push_back(r.isUndefined() && !def.isUndefined() ? def : r);
            }
            return Value::list(std::move(out));
        }
        if (call.positional.empty()) fail("map needs a filter name or an attribute");
        std::string filter = needString(call.positional[0], "map");
        CallArgs rest;
        // Arguments after the filter name go to that filter together with the keywords:
        // map("replace", "a", "b") calls replace with "a" and "b" for each item.
        rest.positional.assign(call.positional.begin() + 1, call.positional.end());
        rest.keywords = call.keywords;
        for (const auto& item : in.iterate(v)) {
            in.step();
            CallArgs copy = rest;
            out.push_back(applyFilter(in, filter, item, copy));
        }
        return Value::list(std::move(out));
    }
    if (name == "unique") {
        bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
        Value attribute = a.get(1, "attribute", Value::none());
        // seen holds the keys of kept items and is searched from the start each time, so the cost
        // grows with items times distinct keys. The first item of a key survives: "a", "A", "b"
        // gives "a", "b" when case is ignored.
        std::vector<Value> out, seen;
        for (const auto& item : in.iterate(v)) {
            in.step();
            Value key = sortKey(attribute.isNone() ? item : lookupPath(in, item, attribute), caseSensitive);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(key);
            out.push_back(item);
        }
        return Value::list(std::move(out));
    }
    if (name == "reverse") {
        if (v.isString()) {
            // Whole code points are reversed, since reversing bytes would break multi-byte
            // characters.
            auto spans = codePointSpans(v.asString());
            std::string out;
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.append(v.asString(), it->first, it->second);
            return Value(std::move(out));
        }
        std::vector<Value> items = in.iterate(v);
        std::reverse(items.begin(), items.end());
        return Value::list(std::move(items));
    }
    if (name == "sort") {
        bool reverse = a.get(0, "reverse", Value(false)).truthy();
        bool caseSensitive = a.get(1, "case_sensitive", Value(false)).truthy();
        Value attribute = a.get(2, "attribute", Value::none());
        std::vector<Value> items = in.iterate(v);
        std::vector<std::pair<Value, Value>> keyed;
        for (auto& item : items)
            keyed.emplace_back(sortKey(attribute.isNone() ? item : lookupPath(in, item, attribute), caseSensitive), item);
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
            // Descending order swaps the operands and does not reverse the sorted list. Equal keys
            // therefore stay in input order both ways, as with Python's reverse=True: "b1", "a",
            // "b2" keyed by first letter gives "b1", "b2", "a".
            return reverse ? compare(y.first, x.first) < 0 : compare(x.first, y.first) < 0;
        });
        std::vector<Value> out;
        for (auto& [k, item] : keyed) out.push_back(std::move(item));
        return Value::list(std::move(out));
    }
    if (name == "dictsort") {
        bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
        std::string by = a.get(1, "by", Value("key")).str();
        bool reverse = a.get(2, "reverse", Value(false)).truthy();
        if (by != "key" && by != "value") fail("You can only sort by either \"key\" or \"value\"");
        // itemsOf would turn an undefined subject into an empty list, so it is caught first.
        if (v.isUndefined()) undefinedError(v);
        std::vector<Value> pairs = itemsOf(v);
        size_t pos = by == "key" ? 0 : 1;
        std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& x, const Value& y) {
            // Unlike in sort, keys are made again for each comparison; ties keep dictionary order
            // because the sort is stable.
            Value kx = sortKey(x.asList()->items[pos], caseSensitive), ky = sortKey(y.asList()->items[pos], caseSensitive);
            return reverse ? compare(ky, kx) < 0 : compare(kx, ky) < 0;
        });
        return Value::list(std::move(pairs));
    }
    if (name == "indent") {
        if (v.isUndefined()) undefinedError(v);
        if (!v.isString()) fail("'" + v.typeName() + "' object has no attribute 'splitlines'");
        Value width = a.get(0, "width", Value(4));
        bool first = a.get(1, "first", Value(false)).truthy();
        bool blank = a.get(2, "blank", Value(false)).truthy();
        std::string indention = width.isString() ? width.asString() : std::string(size_t(std::clamp<int64_t>(needInt(width, "indent"), 0, 4096)), ' ');
        // The added newline keeps a final empty line: splitLines drops one trailing break, so
        // "a\n" becomes "a\n\n" and yields "a" and "", which is joined back to "a\n". Empty text
        // yields one empty line.
        std::vector<std::string> lines = splitLines(text() + "\n", false);
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                out += '\n';
                // The first line is skipped here and handled by first after the loop; empty lines
                // get no indent unless blank is set, so "a\n\nb" keeps a bare middle line.
                if (blank || !lines[i].empty()) out += indention;
            }
            out += lines[i];
            in.checkSize(out.size());
        }
        if (first) out = indention + out;
        return Value(std::move(out));
    }
    if (name == "center") return Value(pad(in, text(), needInt(a.get(0, "width", Value(80)), "center"), " ", 0));
    if (name == "format") {
        if (!call.positional.empty() && !call.keywords.empty()) fail("can't handle positional and keyword arguments at the same time");
        Value args = Value::list(call.positional, true);
        if (!call.keywords.empty()) {
            auto d = std::make_shared<DictData>();
            for (auto& [k, val] : call.keywords) d->set(Value(k), val);
            args = Value(std::move(d));
        }
        return Value(percentFormat(in, text(), args));
    }
    if (name == "attr") return in.getAttr(v, a.get(0, "name").str());
    if (name == "batch") {
        int64_t size = needInt(a.get(0, "linecount"), "batch");
        // Needed because the row test compares for equality: with a negative size no row would
        // ever be full.
        if (size <= 0) fail("batch size must be positive");
        Value fill = a.get(1, "fill_with", Value::none());
        std::vector<Value> out, row;
        for (const auto& item : in.iterate(v)) {
            // A full row is stored when the next item arrives, so the last row, full or short, is
            // left to the code after the loop. Items 1 to 5 in rows of 3 with fill 0 give 1, 2, 3
            // and 4, 5, 0.
            if (int64_t(row.size()) == size) {
                out.push_back(Value::list(std::move(row)));
                // A moved-from vector is valid but its contents are unspecified, so it is cleared
                // before reuse.
                row.clear();
            }
            row.push_back(item);
        }
        if (!row.empty()) {
            if (!fill.isNone()) {
                // size comes from the template and may be huge, so the check comes before the
                // padding.
                in.checkItems(size_t(size));
                while (int64_t(row.size()) < size) row.push_back(fill);
            }
            out.push_back(Value::list(std::move(row)));
        }
        return Value::list(std::move(out));
    }
    if (name == "min") return minMax(in, v, a, false);
    if (name == "max") return minMax(in, v, a, true);
    if (name == "sum") {
        Value attribute = a.get(0, "attribute", Value::none());
        Value total = a.get(1, "start", Value(int64_t(0)));
        for (const auto& item : in.iterate(v)) {
            Value x = attribute.isNone() ? item : lookupPath(in, item, attribute);
            if (!total.isNumber() || !x.isNumber()) fail("unsupported operand type(s) for +: '" + total.typeName() + "' and '" + x.typeName() + "'");
            // The total turns into a double once a float occurs and stays one; integer sums are
            // checked for overflow rather than wrapping.
            if (total.isFloat() || x.isFloat()) total = Value(total.toDouble() + x.toDouble());
            else {
                int64_t r;
                if (__builtin_add_overflow(total.toInt(), x.toInt(), &r)) fail("integer result too large");
                total = Value(r);
            }
        }
        return total;
    }
    if (name == "wordcount") {
        int64_t n = 0;
        bool inWord = false;
        std::string s = text();
        for (size_t i = 0; i < s.size();) {
            size_t len = 1;
            char32_t cp = decodeAt(s, i, len);
            // A word is a run of letters, digits and underscores, and is counted at its first
            // character: "don't stop" has three.
            bool w = isAlpha(cp) || isDigitCp(cp) || cp == '_';
            if (w && !inWord) ++n;
            inWord = w;
            i += len;
        }
        return Value(n);
    }
    fail("no filter named '" + name + "'");
}

// ---- tests ----

bool applyTest(Interpreter& in, const std::string& name, const Value& v, CallArgs& call) {
    Args a{call};
    if (name == "defined") return !v.isUndefined();
    if (name == "undefined") return v.isUndefined();
    if (name == "none") return v.isNone();
    if (name == "string") return v.isString();
    if (name == "number") return v.isNumber();
    if (name == "integer") return v.isInt();
    if (name == "float") return v.isFloat();
    if (name == "boolean") return v.isBool();
    // Type tests look at what is stored and do not convert: 1 passes integer but not true, and 1.0
    // passes float but not integer.
    if (name == "true") return v.isBool() && v.asBool();
    if (name == "false") return v.isBool() && !v.asBool();
    if (name == "mapping") return v.isDict() && !v.asDict()->isNamespace;
    if (name == "sequence" || name == "iterable")
        return v.isString() || v.isList() || (v.isDict() && !v.asDict()->isNamespace) || v.isUndefined();
    if (name == "callable") return v.isCallable() || v.isUndefined();
    // The escape filter returns plain text and safe returns its input, so nothing marks a value as
    // escaped.
    if (name == "escaped") return false;
    if (name == "lower") return caseCheck(v.str(), true);
    if (name == "upper") return caseCheck(v.str(), false);
    if (name == "even" || name == "odd" || name == "divisibleby") {
        if (v.isUndefined()) undefinedError(v);
        if (!v.isNumber()) fail("unsupported operand type(s) for %: '" + v.typeName() + "' and 'int'");
        Value divisor = name == "divisibleby" ? a.get(0, "num") : Value(2);
        if (!divisor.isNumber()) fail("divisibleby expects a number");
        if (divisor.toDouble() == 0) fail("integer division or modulo by zero");
        // Python's value % divisor, compared with 1 for odd and 0 otherwise.
        double rest;
        if (v.isFloat() || divisor.isFloat()) {
            double d = divisor.toDouble();
            rest = std::fmod(v.toDouble(), d);
            // fmod and the C++ % take the sign of the dividend, Python's % that of the divisor;
            // adding d corrects it. Here -7.5 by 2 gives -1.5, then 0.5.
            if (rest != 0 && ((rest < 0) != (d < 0))) rest += d;
        } else {
            int64_t d = divisor.toInt();
            // INT64_MIN % -1 overflows in C++, and the remainder by -1 is 0 for every integer, so
            // % is skipped. With -3 and 2, % gives -1 and the next line makes it 1, so odd holds
            // for negative numbers too.
            int64_t r = d == -1 ? 0 : v.toInt() % d;
            if (r != 0 && ((r < 0) != (d < 0))) r += d;
            rest = double(r);
        }
        return rest == (name == "odd" ? 1.0 : 0.0);
    }
    if (name == "eq" || name == "equalto" || name == "==") return v == a.get(0, "b");
    if (name == "ne" || name == "!=") return !(v == a.get(0, "b"));
    if (name == "lt" || name == "lessthan" || name == "<" || name == "le" || name == "<=" || name == "gt" ||
        name == "greaterthan" || name == ">" || name == "ge" || name == ">=") {
        Value other = a.get(0, "b");
        if (v.isUndefined()) undefinedError(v);
        if (other.isUndefined()) undefinedError(other);
        int c = compare(v, other);
        if (name == "lt" || name == "lessthan" || name == "<") return c < 0;
        if (name == "le" || name == "<=") return c <= 0;
        if (name == "gt" || name == "greaterthan" || name == ">") return c > 0;
        return c >= 0;
    }
    if (name == "in") {
        Value seq = a.get(0, "seq");
        // On a string this is a substring search, and a subject that is no string gives false. A
        // dictionary is searched by key, and an undefined container holds nothing.
        if (seq.isString()) return v.isString() && seq.asString().find(v.asString()) != std::string::npos;
        if (seq.isList()) return std::find(seq.asList()->items.begin(), seq.asList()->items.end(), v) != seq.asList()->items.end();
        if (seq.isDict()) return seq.asDict()->find(v) != nullptr;
        if (seq.isUndefined()) return false;
        fail("argument of type '" + seq.typeName() + "' is not iterable");
    }
    if (name == "sameas") {
        Value other = a.get(0, "other");
        // Different stored kinds cannot be the same object, so 1 and 1.0 differ here before == is
        // asked. Lists, dictionaries and callables are compared by pointer, so two separate lists
        // with equal items are not the same.
        if (v.storage().index() != other.storage().index()) return false;
        if (v.isList()) return v.asList() == other.asList();
        if (v.isDict()) return v.asDict() == other.asDict();
        if (v.isCallable()) return v.asCallable() == other.asCallable();
        return v == other;
    }
    (void)in;
    fail("no test named '" + name + "'");
}

// ---- globals ----

void installGlobals(Scope& scope) {
    // Binds a C++ body in scope under the name it carries. Bodies may run after installGlobals has
    // returned, so they must not capture its locals by reference.
    auto fn = [&](const std::string& name, std::function<Value(Interpreter&, CallArgs&)> body) {
        auto c = std::make_shared<Callable>();
        c->name = name;
        c->call = std::move(body);
        scope.set(name, Value(std::move(c)));
    };
    fn("range", [](Interpreter& in, CallArgs& args) {
        int64_t start = 0, stop = 0, step = 1;
        const auto& p = args.positional;
        if (p.empty() || p.size() > 3) fail("range expected 1 to 3 arguments");
        if (p.size() == 1) stop = needInt(p[0], "range");
        else {
            start = needInt(p[0], "range");
            stop = needInt(p[1], "range");
            if (p.size() == 3) step = needInt(p[2], "range");
        }
        if (step == 0) fail("range() arg 3 must not be zero");
        int64_t count = 0;
        // Rounds the distance up to whole steps: range(0, 10, 3) gives 9 / 3 + 1 = 4 items, 0, 3,
        // 6, 9, and range(10, 0, -3) gives 4 as well, 10, 7, 4, 1. If step points away from stop,
        // count stays 0.
        if (step > 0 && stop > start) count = (stop - start - 1) / step + 1;
        if (step < 0 && stop < start) count = (start - stop - 1) / (-step) + 1;
        // The limit applies to the number of items, not to the bounds, and is tested before memory
        // is reserved, since the range is built as a full list.
        if (count > 100000) fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
        in.checkItems(size_t(count));
        std::vector<Value> items;
        items.reserve(size_t(count));
        for (int64_t i = 0; i < count; ++i) items.emplace_back(start + i * step);
        return Value::list(std::move(items));
    });
    // Builds both dict() and namespace(), which differ here in the isNamespace flag. It captures
    // nothing, and the callables take their own copy of it.
    auto makeDict = [](CallArgs& args, bool isNamespace) {
        auto d = std::make_shared<DictData>();
        d->isNamespace = isNamespace;
        if (!args.positional.empty()) {
            const Value& init = args.positional[0];
            if (init.isDict()) {
                for (const auto& [k, v] : init.asDict()->items) d->set(k, v);
            } else if (init.isList()) {
                for (const auto& pair : init.asList()->items) {
                    if (!pair.isList() || pair.asList()->items.size() != 2) fail("dictionary update sequence element has the wrong length");
                    d->set(pair.asList()->items[0], pair.asList()->items[1]);
                }
            } else {
                fail("'" + init.typeName() + "' object is not iterable");
            }
        }
        // Keywords are set after the first argument's entries, as Python's dict() does, and their
        // names become the keys.
        for (auto& [k, v] : args.keywords) d->set(Value(k), v);
        return Value(std::move(d));
    };
    fn("namespace", [makeDict](Interpreter& in, CallArgs& args) {
        Value ns = makeDict(args, true);
        in.adoptNamespace(ns.asDict());
        return ns;
    });
    fn("dict", [makeDict](Interpreter&, CallArgs& args) { return makeDict(args, false); });
    // The return type is written out because a body that just throws would be deduced as void and
    // would not fit the function type fn expects.
    fn("raise_exception", [](Interpreter&, CallArgs& args) -> Value {
        throw RaisedError(args.positional.empty() ? std::string() : args.positional[0].str());
    });
    fn("strftime_now", [](Interpreter& in, CallArgs& args) {
        std::string format = args.positional.empty() ? std::string() : needString(args.positional[0], "strftime_now");
        std::tm local = in.now();
        // strftime returns 0 for an empty result as well as for a buffer that is too small, so an
        // empty format is answered without calling it.
        if (format.empty()) return Value(std::string());
        // Room for 256 bytes plus 16 per format byte: "%Y-%m-%d" has 8 and gets 384. If the text
        // does not fit, n is 0 and the result is empty.
        std::vector<char> buf(256 + format.size() * 16);
        size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &local);
        return Value(std::string(buf.data(), n));
    });
}

} // namespace orvik::jinja
