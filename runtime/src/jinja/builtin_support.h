#pragma once

// What the built-in methods, filters, tests and globals share: Python-style argument access and
// the text and value helpers they are written with.

#include "jinja/interpreter.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::jinja::builtin {

[[noreturn]] void fail(const std::string& message);

// Positional-or-keyword argument access, as Python binds a call.
struct Args {
    CallArgs& a;
    Value get(size_t index, std::string_view name, Value def = Value()) const {
        if (index < a.positional.size())
            return a.positional[index];
        for (const auto& [k, v] : a.keywords)
            if (k == name)
                return v;
        return def;
    }
    bool has(size_t index, std::string_view name) const {
        if (index < a.positional.size())
            return true;
        for (const auto& [k, v] : a.keywords)
            if (k == name)
                return true;
        return false;
    }
    size_t count() const { return a.positional.size(); }
};

std::string needString(const Value& v, const char* what);
int64_t needInt(const Value& v, const char* what);

// ---- text (builtin_text.cpp) ----

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string capitalize(std::string_view s);
// Jinja's title: words begin after white space, '-', '(', '{', '[' or '<'.
std::string title(std::string_view s);
// Python's str.title: a cased letter after an uncased character starts a word.
std::string pythonTitle(std::string_view s);
std::string strip(std::string_view s, const Value& chars, bool left, bool right);
std::vector<Value> split(std::string_view s, const Value& sepV, int64_t maxsplit, bool fromRight);
// Python's splitlines().
std::vector<std::string> splitLines(std::string_view s, bool keepEnds);
std::string replace(Interpreter& in, const std::string& s, const std::string& from, const std::string& to,
                    int64_t count);
bool matchesAffix(const std::string& s, const Value& affix, bool prefix);
// where < 0: text right-aligned; where > 0: left-aligned; 0: centred as Python's str.center.
std::string pad(Interpreter& in, const std::string& s, int64_t width, const std::string& fill, int where);
bool caseCheck(const std::string& s, bool wantLower);
bool isAlpha(char32_t cp);
bool isDigitCp(char32_t cp);
// str.format with {} / {0} / {name} fields; format specs and conversions beyond !s/!r are refused.
std::string pyFormat(const std::string& fmt, CallArgs& args);
std::string htmlEscape(const std::string& s);

template <typename Pred> bool allCodePoints(const std::string& s, Pred pred) {
    if (s.empty())
        return false;
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        if (!pred(cp))
            return false;
        i += len;
    }
    return true;
}

// ---- filters' helpers (builtin_helpers.cpp) ----

std::vector<Value> itemsOf(const Value& v);
// Jinja's attribute getter: "a.b.0" looks each part up as an item first.
Value lookupPath(Interpreter& in, const Value& item, const Value& attribute);
Value sortKey(const Value& v, bool caseSensitive);
int64_t parseInt(const std::string& text, int64_t base, bool& ok);
bool parseFloat(const std::string& text, double& out);
Value roundValue(const Value& v, int64_t precision, const std::string& method);
JsonOptions jsonOptions(const Args& a);
std::vector<Value> selectItems(Interpreter& in, const Value& seq, CallArgs& args, bool byAttribute,
                               bool keep);
Value minMax(Interpreter& in, const Value& seq, const Args& a, bool wantMax);

} // namespace orvik::jinja::builtin
