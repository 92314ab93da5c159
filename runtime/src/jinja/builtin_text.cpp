// The text built-ins: Python's str methods and Jinja's text filters, on UTF-8.
#include "jinja/builtin_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utf8proc.h>

namespace orvik::jinja::builtin {

// ASCII letters are shifted by 32; other code points go through utf8proc, which maps one code
// point to one. Capitals of several letters come from specialUpper, which upper() asks first.
char32_t toUpper(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return char32_t(utf8proc_toupper(utf8proc_int32_t(c)));
}
char32_t toLower(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
}

// Python's full case mappings where one letter becomes several.
const char* specialUpper(char32_t c) {
    // A null result means that no expansion applies and the caller falls back to toUpper.
    switch (c) {
    case 0xDF:
        return "SS";
    case 0xFB00:
        return "FF";
    case 0xFB01:
        return "FI";
    case 0xFB02:
        return "FL";
    case 0xFB03:
        return "FFI";
    case 0xFB04:
        return "FFL";
    case 0xFB05:
    case 0xFB06:
        return "ST";
    case 0x149:
        return "\u02BCN";
    default:
        return nullptr;
    }
}

// Advances by the length decodeAt reports, so input and output can differ in size. Code points
// 0xDC80 to 0xDCFF, the range Python's surrogateescape uses for undecodable bytes, are copied from
// the input as bytes instead of being encoded again.
std::string upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (const char* special = specialUpper(cp))
            out += special;
        else if (cp >= 0xDC80 && cp <= 0xDCFF)
            out.append(s.substr(i, len));
        else
            appendUtf8(out, toUpper(cp));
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
        if (cp == 0x130)
            out += "i\u0307";
        else if (cp >= 0xDC80 && cp <= 0xDCFF)
            out.append(s.substr(i, len));
        else
            appendUtf8(out, toLower(cp));
        i += len;
    }
    return out;
}

bool isCased(char32_t c) {
    return toLower(c) != c || toUpper(c) != c;
}

// Upper-cases where startsWord(code point, previous, isFirst) says a word begins, lower-cases elsewhere.
template <typename F> std::string recase(std::string_view s, F startsWord) {
    std::string out;
    // Holds the source code point, not the re-cased one, and is updated after copied raw bytes
    // too. At the first position it is still 0, so callbacks use the third argument there.
    char32_t prev = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (cp >= 0xDC80 && cp <= 0xDCFF)
            out.append(s.substr(i, len));
        else
            appendUtf8(out, startsWord(cp, prev, i == 0) ? toUpper(cp) : toLower(cp));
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
    return recase(s, [](char32_t, char32_t prev, bool first) {
        return first || isPythonSpace(prev) || prev == '-' || prev == '(' || prev == '{' || prev == '[' ||
               prev == '<';
    });
}

// Python's str.title: a cased letter after an uncased character starts a word.
std::string pythonTitle(std::string_view s) {
    // For "they're" the apostrophe is uncased, so the r after it becomes a capital and the result
    // is "They'Re"; title() above gives "They're".
    return recase(s, [](char32_t, char32_t prev, bool first) { return first || !isCased(prev); });
}

// Works on whole code points, so a multi-byte character in chars matches as a unit, not by its
// bytes. With chars none or undefined it removes Python white space; with an empty string the set
// stays empty and nothing is removed.
std::string strip(std::string_view s, const Value& chars, bool left, bool right) {
    auto spans = codePointSpans(s);
    std::set<std::string_view> set;
    bool custom = !chars.isNone() && !chars.isUndefined();
    // The set holds views into charText, so charText has to stay unchanged for as long as
    // strippable is used.
    const std::string charText = custom ? needString(chars, "strip") : std::string();
    for (auto [off, len] : codePointSpans(charText))
        set.insert(std::string_view(charText).substr(off, len));
    auto strippable = [&](size_t k) {
        std::string_view piece = s.substr(spans[k].first, spans[k].second);
        if (custom)
            return set.count(piece) > 0;
        size_t len = 1;
        return isPythonSpace(decodeAt(s, spans[k].first, len));
    };
    size_t b = 0, e = spans.size();
    if (left)
        while (b < e && strippable(b))
            ++b;
    if (right)
        while (e > b && strippable(e - 1))
            --e;
    if (b == e)
        return "";
    return std::string(s.substr(spans[b].first, spans[e - 1].first + spans[e - 1].second - spans[b].first));
}

// A negative maxsplit means no limit. fromRight spends a limited number of splits from the end, so
// "a b c" with one split gives "a", "b c" from the left and "a b", "c" from the right.
std::vector<Value> split(std::string_view s, const Value& sepV, int64_t maxsplit, bool fromRight) {
    std::vector<std::string> parts;
    if (sepV.isNone() || sepV.isUndefined()) {
        // Runs of white space separate; empty pieces vanish.
        std::vector<std::pair<size_t, size_t>> words;
        size_t i = 0;
        while (i < s.size()) {
            size_t len = 1;
            while (i < s.size() && isPythonSpace(decodeAt(s, i, len)))
                i += len;
            if (i >= s.size())
                break;
            size_t start = i;
            while (i < s.size() && !isPythonSpace(decodeAt(s, i, len)))
                i += len;
            words.emplace_back(start, i);
        }
        if (maxsplit < 0 || size_t(maxsplit) + 1 >= words.size()) {
            for (auto [a, b] : words)
                parts.emplace_back(s.substr(a, b - a));
        } else if (!fromRight) {
            for (size_t k = 0; k < size_t(maxsplit); ++k)
                parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
            parts.emplace_back(s.substr(words[size_t(maxsplit)].first));
        } else {
            // The first keep words stay together as one piece with their original spacing, cut
            // from the start of the string: with 3 words and maxsplit 1, keep is 2.
            size_t keep = words.size() - size_t(maxsplit);
            parts.emplace_back(s.substr(0, words[keep - 1].second));
            for (size_t k = keep; k < words.size(); ++k)
                parts.emplace_back(s.substr(words[k].first, words[k].second - words[k].first));
        }
    } else {
        const std::string& sep = needString(sepV, "split");
        // An empty separator would match at the same position for ever, so it is refused, as in
        // Python.
        if (sep.empty())
            fail("empty separator");
        if (!fromRight) {
            size_t pos = 0;
            int64_t done = 0;
            while (maxsplit < 0 || done < maxsplit) {
                size_t f = s.find(sep, pos);
                if (f == std::string_view::npos)
                    break;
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
                // Without this test end - sep.size() would wrap around. Starting rfind there makes
                // the match finish at or before end, so it cannot overlap the separator already
                // used: "aaa" split by "aa" from the right gives "a" and "".
                if (end < sep.size())
                    break;
                size_t f = s.rfind(sep, end - sep.size());
                if (f == std::string_view::npos)
                    break;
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
    for (auto& p : parts)
        out.emplace_back(std::move(p));
    return out;
}

// Python's splitlines().
std::vector<std::string> splitLines(std::string_view s, bool keepEnds) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        bool brk = cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x1C || cp == 0x1D ||
                   cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!brk) {
            i += len;
            continue;
        }
        size_t end = i;
        i += len;
        // \r\n counts as one break. With keepEnds both characters stay on the line; without it the
        // line stops at end, before the \r.
        if (cp == '\r' && i < s.size() && s[i] == '\n')
            ++i;
        lines.emplace_back(s.substr(start, (keepEnds ? i : end) - start));
        start = i;
    }
    // Text after the last break forms a line, but a break at the very end adds no empty one:
    // "a\nb\n" gives "a" and "b".
    if (start < s.size())
        lines.emplace_back(s.substr(start));
    return lines;
}

std::string replace(Interpreter& in, const std::string& s, const std::string& from, const std::string& to,
                    int64_t count) {
    std::string out;
    if (from.empty()) {
        auto spans = codePointSpans(s);
        int64_t done = 0;
        // Runs one turn past the last code point, so the new text is also put at the end: "ab"
        // with "-" gives "-a-b-". With count 1 it is "-ab".
        for (size_t k = 0; k <= spans.size(); ++k) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
            }
            if (k < spans.size())
                out.append(s, spans[k].first, spans[k].second);
            in.checkSize(out.size());
        }
        return out;
    }
    size_t pos = 0;
    int64_t done = 0;
    while (count < 0 || done < count) {
        size_t f = s.find(from, pos);
        if (f == std::string::npos)
            break;
        out.append(s, pos, f - pos);
        out += to;
        in.checkSize(out.size());
        // Searching resumes in the source after the match, so inserted text is not searched again
        // and replacing "a" by "aa" ends.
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
        // Must come first: for a longer affix s.size() - a.size() below would wrap around.
        if (a.size() > s.size())
            return false;
        return prefix ? s.compare(0, a.size(), a) == 0 : s.compare(s.size() - a.size(), a.size(), a) == 0;
    };
    // A tuple matches if one of its members does, as in Python's startswith; an empty tuple gives
    // false.
    if (affix.isList() && affix.asList()->tuple) {
        for (const auto& v : affix.asList()->items)
            if (one(v))
                return true;
        return false;
    }
    return one(affix);
}

// where < 0: text right-aligned; where > 0: left-aligned; 0: centred as Python's str.center.
std::string pad(Interpreter& in, const std::string& s, int64_t width, const std::string& fill, int where) {
    size_t len = codePointCount(s);
    if (width <= int64_t(len))
        return s;
    in.checkSize(size_t(width) * std::max<size_t>(fill.size(), 1));
    size_t total = size_t(width) - len;
    // An odd surplus goes left when width is odd and right when it is even: "ab" in 5 has total 3,
    // so left is 1 + 1 = 2 and right 1; "a" in 4 also has total 3, but left is 1 and right 2.
    size_t left = where < 0 ? total : where > 0 ? 0 : total / 2 + (total & size_t(width) & 1);
    std::string out;
    for (size_t i = 0; i < left; ++i)
        out += fill;
    out += s;
    for (size_t i = 0; i < total - left; ++i)
        out += fill;
    return out;
}

// Characters without case are skipped, so "ab1" passes as lower case, while "123" and the empty
// string fail because no cased character was seen.
bool caseCheck(const std::string& s, bool wantLower) {
    bool cased = false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        i += len;
        char32_t lo = toLower(cp), up = toUpper(cp);
        if (lo == up)
            continue;
        cased = true;
        if (wantLower ? cp != lo : cp != up)
            return false;
    }
    return cased;
}

bool isAlpha(char32_t cp) {
    auto c = utf8proc_category(utf8proc_int32_t(cp));
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT ||
           c == UTF8PROC_CATEGORY_LM || c == UTF8PROC_CATEGORY_LO;
}
bool isDigitCp(char32_t cp) {
    auto c = utf8proc_category(utf8proc_int32_t(cp));
    // Besides the decimal digits this accepts superscript 2, 3 and 1 (0xB2, 0xB3, 0xB9), which
    // Unicode does not class as Nd but Python's isdigit counts.
    return c == UTF8PROC_CATEGORY_ND ||
           (cp >= 0xB2 && cp <= 0xB9 && cp != 0xB4 && cp != 0xB5 && cp != 0xB6 && cp != 0xB7 && cp != 0xB8);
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
            // The field ends at the first '}', so fields do not nest; i is set to close at the end
            // and the loop's ++i steps past the brace.
            size_t close = fmt.find('}', i);
            if (close == std::string::npos)
                fail("Single '{' encountered in format string");
            std::string field = fmt.substr(i + 1, close - i - 1);
            bool useRepr = false;
            if (auto bang = field.find('!'); bang != std::string::npos) {
                useRepr = field.substr(bang + 1) == "r";
                field = field.substr(0, bang);
            }
            if (field.find(':') != std::string::npos)
                fail("format specifications are not supported");
            Value v;
            if (field.empty()) {
                if (auto_index >= args.positional.size())
                    fail("Replacement index out of range");
                v = args.positional[auto_index++];
            } else if (std::isdigit(static_cast<unsigned char>(field[0]))) {
                // Numbered fields do not move auto_index, so "{0}{}" uses argument 0 twice.
                size_t k = size_t(std::strtoul(field.c_str(), nullptr, 10));
                if (k >= args.positional.size())
                    fail("Replacement index out of range");
                v = args.positional[k];
            } else {
                bool found = false;
                for (auto& [k, val] : args.keywords)
                    if (k == field) {
                        v = val;
                        found = true;
                    }
                if (!found)
                    fail("KeyError: '" + field + "'");
            }
            out += useRepr ? v.repr() : v.str();
            i = close;
        } else if (c == '}') {
            if (i + 1 < fmt.size() && fmt[i + 1] == '}')
                ++i;
            else
                fail("Single '}' encountered in format string");
            out += '}';
        } else {
            out += c;
        }
    }
    return out;
}

std::string htmlEscape(const std::string& s) {
    std::string out;
    // Working on bytes is enough: the five characters are ASCII, and the bytes of multi-byte UTF-8
    // sequences are 0x80 or above, so they fall to the default.
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace orvik::jinja::builtin
