// Argument access and the value helpers of the filters.
#include "jinja/builtin_support.h"
#include "jinja/builtins.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvik::jinja::builtin {

// Gives the filters their shared groundwork: argument checks, path lookups, number parsing,
// rounding, JSON options and item selection. Unusable arguments end in fail, which throws
// ChatTemplateError, while parseInt and parseFloat report bad text through a flag or a bool so
// that the caller can choose a fallback. selectItems and minMax pull items through the
// interpreter, reach into them with lookupPath and hand back the original items, not the values
// they were judged by.
void fail(const std::string& message) {
    throw ChatTemplateError(message);
}

std::string needString(const Value& v, const char* what) {
    if (!v.isString())
        fail(std::string(what) + " expects a string, not " + v.typeName());
    return v.asString();
}

// Lets booleans through beside integers, but refuses floats and numeric strings such as "3"
// instead of converting them.
int64_t needInt(const Value& v, const char* what) {
    if (!v.isInt() && !v.isBool())
        fail(std::string(what) + " expects an integer, not " + v.typeName());
    return v.toInt();
}

std::vector<Value> itemsOf(const Value& v) {
    std::vector<Value> out;
    // Undefined counts as an empty mapping; this has to come before the next check, which would
    // refuse it.
    if (v.isUndefined())
        return out;
    // A namespace object is held as a dict too, so the flag is needed to keep it out.
    if (!v.isDict() || v.asDict()->isNamespace)
        fail("Can only get item pairs from a mapping.");
    for (const auto& [k, val] : v.asDict()->items)
        out.push_back(Value::list({k, val}, true));
    return out;
}

// Jinja's attribute getter: "a.b.0" looks each part up as an item first.
Value lookupPath(Interpreter& in, const Value& item, const Value& attribute) {
    if (attribute.isInt())
        return in.getItem(item, attribute);
    std::string path = attribute.str();
    Value cur = item;
    size_t pos = 0;
    // For "a.b.0", pos moves 0, 2, 4 and the lookups are "a", "b" and the integer 0, each on the
    // result of the one before. The exit test sits after the lookup, so a path without dots still
    // gets one.
    while (true) {
        size_t dot = path.find('.', pos);
        std::string part = path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // all_of is true for an empty range, so without the empty test a blank part, as in "a..b",
        // would become index 0.
        bool numeric = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
        cur =
            in.getItem(cur, numeric ? Value(int64_t(std::strtoll(part.c_str(), nullptr, 10))) : Value(part));
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    return cur;
}

Value sortKey(const Value& v, bool caseSensitive) {
    if (!caseSensitive && v.isString())
        return Value(lower(v.asString()));
    return v;
}

// The returned 0 means nothing unless ok is true: ok is cleared before the first early return and
// set only once every digit has been accepted.
int64_t parseInt(const std::string& text, int64_t base, bool& ok) {
    std::string s = strip(text, Value::none(), true, true);
    std::string digits;
    for (char c : s)
        if (c != '_')
            digits += c;
    ok = false;
    if (digits.empty())
        return 0;
    size_t p = 0;
    bool neg = false;
    if (digits[p] == '+' || digits[p] == '-')
        neg = digits[p++] == '-';
    // Tested after the sign, so "-0x1f" in base 16 skips three characters and yields -31.
    if (base == 16 && digits.compare(p, 2, "0x") == 0)
        p += 2;
    if (p >= digits.size())
        return 0;
    int64_t v = 0;
    for (; p < digits.size(); ++p) {
        char c = char(std::tolower(static_cast<unsigned char>(digits[p])));
        // Letters map to 10 through 35 and other characters to 99, which the check below rejects
        // for bases up to 36. In base 10, 'a' is 10 and so refused as well.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : 99;
        if (d >= base)
            return 0;
        // Overflow is caught as each digit is added and reported as unparsable text, not as a
        // wrapped number.
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v))
            return 0;
    }
    ok = true;
    return neg ? -v : v;
}

bool parseFloat(const std::string& text, double& out) {
    std::string s = strip(text, Value::none(), true, true);
    if (s.empty())
        return false;
    std::string lowered = lower(s);
    // The named values must be settled here, since the character filter further down would refuse
    // their letters.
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
    // strtod accepts more than decimal notation, for example hexadecimal "0x10"; the filter keeps
    // such forms out.
    for (char c : s)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
              c == '-' || c == '_'))
            return false;
    std::string clean;
    for (char c : s)
        if (c != '_')
            clean += c;
    char* end = nullptr;
    out = std::strtod(clean.c_str(), &end);
    // The whole text has to be consumed: for "1.5.2" strtod stops at the second dot and the result
    // is false.
    return end && *end == '\0';
}

Value roundValue(const Value& v, int64_t precision, const std::string& method) {
    if (!v.isNumber())
        fail("round expects a number, not " + v.typeName());
    double x = v.toDouble();
    if (method == "common") {
        if (v.isInt() || v.isBool()) {
            if (precision >= 0)
                return Value(v.toInt());
        }
        if (std::isinf(x) || std::isnan(x))
            return Value(x);
        if (precision > 300)
            return Value(x);
        // Multiplying by zero, not returning a plain 0.0, keeps the sign of a negative x.
        if (precision < -300)
            return Value(0.0 * x);
        char buf[512];
        if (precision >= 0) {
            // Printing and reading back rounds the stored binary value, so 2.675 to two places
            // gives 2.67, because the double lies just below 2.675.
            std::snprintf(buf, sizeof buf, "%.*f", int(precision), x);
            double r = std::strtod(buf, nullptr);
            if (v.isInt() || v.isBool())
                return Value(int64_t(r));
            return Value(r);
        }
        double scale = std::pow(10.0, double(-precision));
        // For 1250 and precision -2, scale is 100 and 12.5 becomes 12 under the default
        // half-to-even mode, giving 1200.
        double r = std::nearbyint(x / scale) * scale;
        if (v.isInt() || v.isBool())
            return Value(int64_t(r));
        return Value(r);
    }
    double scale = std::pow(10.0, double(precision));
    double r = method == "ceil"    ? std::ceil(x * scale) / scale
               : method == "floor" ? std::floor(x * scale) / scale
                                   : 0;
    if (method != "ceil" && method != "floor")
        fail("method must be common, ceil or floor");
    return Value(r);
}

JsonOptions jsonOptions(const Args& a) {
    JsonOptions o;
    o.ensureAscii = a.get(0, "ensure_ascii", Value(false)).truthy();
    Value indent = a.get(1, "indent", Value::none());
    if (!indent.isNone() && !indent.isUndefined()) {
        o.hasIndent = true;
        // A string is used as the indent itself; a number becomes that many spaces, held to 0
        // through 64, so 100 gives 64.
        if (indent.isString())
            o.indent = indent.asString();
        else
            o.indent = std::string(size_t(std::clamp<int64_t>(needInt(indent, "tojson indent"), 0, 64)), ' ');
        o.itemSeparator = ",";
    }
    // Read after indent so that an explicit pair replaces the "," set for indented output.
    Value separators = a.get(2, "separators", Value::none());
    if (separators.isList()) {
        const auto& items = separators.asList()->items;
        if (items.size() != 2)
            fail("tojson separators must be a pair of strings");
        o.itemSeparator = needString(items[0], "tojson separators");
        o.keySeparator = needString(items[1], "tojson separators");
    }
    o.sortKeys = a.get(3, "sort_keys", Value(false)).truthy();
    return o;
}

// Serves both the keeping and the rejecting filters: an item stays when its outcome equals keep.
// With byAttribute, arguments "role", "equalto", "user" make first 1, the test "equalto" and its
// sole argument "user".
std::vector<Value> selectItems(Interpreter& in, const Value& seq, CallArgs& args, bool byAttribute,
                               bool keep) {
    std::vector<Value> out;
    CallArgs testArgs;
    std::string testName;
    Value attribute;
    size_t first = 0;
    if (byAttribute) {
        if (args.positional.empty())
            fail("selectattr needs an attribute");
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
        // With no test named, the subject's own truth decides.
        if (testName.empty()) {
            r = subject.truthy();
        } else {
            // applyTest takes its arguments by non-const reference, so each item gets a fresh
            // copy.
            CallArgs copy = testArgs;
            r = applyTest(in, testName, subject, copy);
        }
        if (r == keep)
            out.push_back(item);
    }
    return out;
}

Value minMax(Interpreter& in, const Value& seq, const Args& a, bool wantMax) {
    bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(1, "attribute", Value::none());
    std::vector<Value> items = in.iterate(seq);
    if (items.empty())
        return Value(Undefined{"No aggregated item, sequence was empty."});
    size_t best = 0;
    auto key = [&](const Value& v) {
        return sortKey(attribute.isNone() ? v : lookupPath(in, v, attribute), caseSensitive);
    };
    Value bestKey = key(items[0]);
    for (size_t i = 1; i < items.size(); ++i) {
        Value k = key(items[i]);
        int c = compare(k, bestKey);
        // The comparison is strict, so among equal keys the earliest item wins for both minimum
        // and maximum.
        if (wantMax ? c > 0 : c < 0) {
            best = i;
            bestKey = k;
        }
    }
    return items[best];
}

} // namespace orvik::jinja::builtin
