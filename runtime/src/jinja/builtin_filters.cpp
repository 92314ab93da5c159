// The filters, by name: `x | name(args)`.
#include "jinja/builtin_support.h"
#include "jinja/builtins.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace orvik::jinja {

using namespace builtin;

namespace {

// A filter: its subject and its arguments.
using Filter = Value (*)(Interpreter& in, const Value& v, CallArgs& call);

// Options come from the call's arguments through jsonOptions; this wrapper only turns the
// resulting text into a Value.
Value tojsonFilter(Interpreter&, const Value& v, CallArgs& call) {
    Args a{call};
    return Value(toJson(v, jsonOptions(a)));
}

// The subject is turned into text first, so a number can be trimmed too. Without chars, none goes
// to strip, and both ends are stripped.
Value trimFilter(Interpreter&, const Value& v, CallArgs& call) {
    Args a{call};
    return Value(strip(v.str(), a.get(0, "chars", Value::none()), true, true));
}

// Replaces an undefined subject, and with boolean set a falsy one as well. So "" | default("x")
// stays "", while "" | default("x", true) gives "x".
Value defaultFilter(Interpreter&, const Value& v, CallArgs& call) {
    Args a{call};
    Value def = a.get(0, "default_value", Value(""));
    bool boolean = a.get(1, "boolean", Value(false)).truthy();
    if (v.isUndefined() || (boolean && !v.truthy()))
        return def;
    return v;
}

// Strings are measured in code points, not bytes, so a two-byte "é" counts as 1. An undefined
// subject has length 0. A namespace is stored as a dict but is deliberately excluded, so it falls
// through to the error along with numbers and none.
Value lengthFilter(Interpreter&, const Value& v, CallArgs&) {
    if (v.isString())
        return Value(int64_t(codePointCount(v.asString())));
    if (v.isList())
        return Value(int64_t(v.asList()->items.size()));
    if (v.isDict() && !v.asDict()->isNamespace)
        return Value(int64_t(v.asDict()->items.size()));
    if (v.isUndefined())
        return Value(int64_t(0));
    fail("object of type '" + v.typeName() + "' has no len()");
}

Value joinFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    std::string sep = a.get(0, "d", Value("")).str();
    Value attribute = a.get(1, "attribute", Value::none());
    std::string out;
    // A flag is used rather than testing whether out is empty, because leading items may be empty
    // strings: ["", "a"] joined with "," must give ",a".
    bool first = true;
    for (const auto& item : in.iterate(v)) {
        if (!first)
            out += sep;
        first = false;
        out += (attribute.isNone() ? item : lookupPath(in, item, attribute)).str();
        // Checked after each item so that an oversized result stops while it is being built, not
        // once it is complete.
        in.checkSize(out.size());
    }
    return Value(std::move(out));
}

Value replaceFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    Value count = a.get(2, "count", Value::none());
    // An absent or none count is passed on as -1; needInt sees only a count that was really given.
    return Value(replace(in, v.str(), a.get(0, "old").str(), a.get(1, "new").str(),
                         count.isNone() ? -1 : needInt(count, "replace")));
}

// An empty or undefined subject gives an Undefined carrying a message rather than an error, so a
// following default filter can still replace it. The whole subject is iterated even though one
// item is returned.
Value firstFilter(Interpreter& in, const Value& v, CallArgs&) {
    if (v.isUndefined())
        return Value(Undefined{"No first item, sequence was empty."});
    std::vector<Value> items = in.iterate(v);
    if (items.empty())
        return Value(Undefined{"No first item, sequence was empty."});
    return items.front();
}

// Unlike firstFilter, this has no branch for an undefined subject: whatever iterate does with one
// decides the outcome.
Value lastFilter(Interpreter& in, const Value& v, CallArgs&) {
    std::vector<Value> items = in.iterate(v);
    if (items.empty())
        return Value(Undefined{"No last item, sequence was empty."});
    return items.back();
}

// Converts by type: integers pass through, booleans become 0 or 1, floats lose their fraction
// (-3.9 gives -3) and strings are parsed. Whatever can't be converted, such as a list or none,
// ends at the default. An undefined subject is reported through undefinedError before the default
// is even read.
Value intFilter(Interpreter&, const Value& v, CallArgs& call) {
    if (v.isUndefined())
        undefinedError(v);
    Args a{call};
    Value def = a.get(0, "default", Value(int64_t(0)));
    // The base is read and checked for each defined subject, though it matters only when a string
    // is parsed.
    int64_t base = needInt(a.get(1, "base", Value(10)), "int");
    if (v.isInt())
        return v;
    if (v.isBool())
        return Value(v.toInt());
    if (v.isFloat()) {
        // NaN and infinity have no integer value, so they yield the default.
        if (std::isnan(v.asFloat()) || std::isinf(v.asFloat()))
            return def;
        return Value(int64_t(v.asFloat()));
    }
    if (v.isString()) {
        bool ok = false;
        // The integer reading in the given base is tried first and the float reading is the
        // fallback, so "42" never goes through a double, while "3.7" fails as an integer, parses
        // as 3.7 and gives 3.
        int64_t r = parseInt(v.asString(), base, ok);
        if (ok)
            return Value(r);
        double d;
        if (parseFloat(v.asString(), d) && std::isfinite(d))
            return Value(int64_t(d));
    }
    return def;
}

// Numbers are widened to double and strings are parsed; other types and unparsable strings give
// the default. Unlike intFilter, a parsed value isn't tested for being finite.
Value floatFilter(Interpreter&, const Value& v, CallArgs& call) {
    if (v.isUndefined())
        undefinedError(v);
    Args a{call};
    Value def = a.get(0, "default", Value(0.0));
    if (v.isNumber())
        return Value(v.toDouble());
    double d;
    if (v.isString() && parseFloat(v.asString(), d))
        return Value(d);
    return def;
}

Value absFilter(Interpreter&, const Value& v, CallArgs&) {
    if (v.isFloat())
        return Value(std::fabs(v.asFloat()));
    if (v.isInt() || v.isBool()) {
        int64_t x = v.toInt();
        // The smallest int64_t has no positive counterpart, so negating it would overflow; it is
        // rejected before the negation below.
        if (x == INT64_MIN)
            fail("integer result too large");
        return Value(x < 0 ? -x : x);
    }
    fail("bad operand type for abs(): '" + v.typeName() + "'");
}

// Works in two modes. With an attribute keyword, each item is replaced by what lookupPath finds on
// it; otherwise the first positional argument names a filter, which is run on each item through
// applyFilter with the remaining arguments. The attribute mode wins when both are given, and the
// positional arguments are then ignored.
Value mapFilter(Interpreter& in, const Value& v, CallArgs& call) {
    std::vector<Value> out;
    Value attribute;
    bool byAttribute = false;
    for (const auto& [k, val] : call.keywords)
        if (k == "attribute") {
            attribute = val;
            byAttribute = true;
        }
    if (byAttribute) {
        Value def;
        for (const auto& [k, val] : call.keywords)
            if (k == "default")
                def = val;
        for (const auto& item : in.iterate(v)) {
            Value r = lookupPath(in, item, attribute);
            // The default stands in only for a lookup that came back undefined; a result of none
            // or 0 is kept.
            out.push_back(r.isUndefined() && !def.isUndefined() ? def : r);
        }
        return Value::list(std::move(out));
    }
    if (call.positional.empty())
        fail("map needs a filter name or an attribute");
    std::string filter = needString(call.positional[0], "map");
    // Only the filter's name is removed: map("replace", "a", "b") calls replace with "a" and "b".
    // Keywords are handed on unchanged.
    CallArgs rest;
    rest.positional.assign(call.positional.begin() + 1, call.positional.end());
    rest.keywords = call.keywords;
    for (const auto& item : in.iterate(v)) {
        in.step();
        // Filters take their arguments by mutable reference, so each item gets a fresh copy and no
        // call can affect the next. As the name is looked up inside this loop, an unknown filter
        // goes unnoticed when the input is empty.
        CallArgs copy = rest;
        out.push_back(applyFilter(in, filter, item, copy));
    }
    return Value::list(std::move(out));
}

// Keeps the first item for each key and returns the items themselves, not their keys, in input
// order: [3, 1, 3] gives [3, 1].
Value uniqueFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(1, "attribute", Value::none());
    std::vector<Value> out, seen;
    for (const auto& item : in.iterate(v)) {
        in.step();
        Value key = sortKey(attribute.isNone() ? item : lookupPath(in, item, attribute), caseSensitive);
        // A linear search needs only equality between keys, not a hash or an order. The cost is
        // quadratic in the number of distinct keys, with one step reported to the interpreter per
        // item.
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        out.push_back(item);
    }
    return Value::list(std::move(out));
}

Value reverseFilter(Interpreter& in, const Value& v, CallArgs&) {
    if (v.isString()) {
        // Strings are reversed span by span, each an offset and a length, so the bytes of a
        // multi-byte character keep their order and the result remains valid UTF-8 for valid
        // input.
        auto spans = codePointSpans(v.asString());
        std::string out;
        for (auto it = spans.rbegin(); it != spans.rend(); ++it)
            out.append(v.asString(), it->first, it->second);
        return Value(std::move(out));
    }
    std::vector<Value> items = in.iterate(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
}

// Pairs each item with its sort key first, so an attribute lookup runs once per item instead of
// once per comparison, then sorts the pairs and drops the keys.
Value sortFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    bool reverse = a.get(0, "reverse", Value(false)).truthy();
    bool caseSensitive = a.get(1, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get(2, "attribute", Value::none());
    std::vector<Value> items = in.iterate(v);
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& item : items)
        keyed.emplace_back(
            sortKey(attribute.isNone() ? item : lookupPath(in, item, attribute), caseSensitive), item);
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        // Descending order swaps the operands instead of reversing the sorted list, so ties keep
        // their input order both ways: a=1, b=2, c=1 sorted in reverse gives b, a, c.
        return reverse ? compare(y.first, x.first) < 0 : compare(x.first, y.first) < 0;
    });
    std::vector<Value> out;
    for (auto& [k, item] : keyed)
        out.push_back(std::move(item));
    return Value::list(std::move(out));
}

// Sorts the [key, value] pairs of a dict, so {"b": 1, "a": 2} becomes [["a", 2], ["b", 1]] by key
// and [["b", 1], ["a", 2]] by value. The keys are derived anew in each comparison, unlike in
// sortFilter.
Value dictsortFilter(Interpreter&, const Value& v, CallArgs& call) {
    Args a{call};
    bool caseSensitive = a.get(0, "case_sensitive", Value(false)).truthy();
    std::string by = a.get(1, "by", Value("key")).str();
    bool reverse = a.get(2, "reverse", Value(false)).truthy();
    if (by != "key" && by != "value")
        fail("You can only sort by either \"key\" or \"value\"");
    if (v.isUndefined())
        undefinedError(v);
    std::vector<Value> pairs = itemsOf(v);
    // Index into each two-element pair: 0 is the key, 1 the value.
    size_t pos = by == "key" ? 0 : 1;
    std::stable_sort(pairs.begin(), pairs.end(), [&](const Value& x, const Value& y) {
        Value kx = sortKey(x.asList()->items[pos], caseSensitive),
              ky = sortKey(y.asList()->items[pos], caseSensitive);
        return reverse ? compare(ky, kx) < 0 : compare(kx, ky) < 0;
    });
    return Value::list(std::move(pairs));
}

// Indents the lines after the first; first adds the indent to the opening line, and blank extends
// it to empty lines. With width 2, "a\n\nb" becomes "a\n\n  b".
Value indentFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    if (v.isUndefined())
        undefinedError(v);
    if (!v.isString())
        fail("'" + v.typeName() + "' object has no attribute 'splitlines'");
    Value width = a.get(0, "width", Value(4));
    bool first = a.get(1, "first", Value(false)).truthy();
    bool blank = a.get(2, "blank", Value(false)).truthy();
    // A string width is used as the indent itself. A numeric one is clamped to 0..4096 spaces, so
    // a negative value means no indent and a huge one can't allocate without bound.
    std::string indention =
        width.isString() ? width.asString()
                         : std::string(size_t(std::clamp<int64_t>(needInt(width, "indent"), 0, 4096)), ' ');
    // The added newline keeps a trailing one in the subject: "a\n" splits into "a" and "", which
    // the loop joins back to "a\n".
    std::vector<std::string> lines = splitLines(v.str() + "\n", false);
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
            if (blank || !lines[i].empty())
                out += indention;
        }
        out += lines[i];
        in.checkSize(out.size());
    }
    if (first)
        out = indention + out;
    return Value(std::move(out));
}

// The subject is the format string. Arguments reach percentFormat either as a sequence or, when
// keywords are used, as a dict keyed by name; a mix is refused because only one of the two can be
// passed.
Value formatFilter(Interpreter& in, const Value& v, CallArgs& call) {
    if (!call.positional.empty() && !call.keywords.empty())
        fail("can't handle positional and keyword arguments at the same time");
    Value args = Value::list(call.positional, true);
    if (!call.keywords.empty()) {
        auto d = std::make_shared<DictData>();
        for (auto& [k, val] : call.keywords)
            d->set(Value(k), val);
        args = Value(std::move(d));
    }
    return Value(percentFormat(in, v.str(), args));
}

Value batchFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    int64_t size = needInt(a.get(0, "linecount"), "batch");
    if (size <= 0)
        fail("batch size must be positive");
    Value fill = a.get(1, "fill_with", Value::none());
    std::vector<Value> out, row;
    for (const auto& item : in.iterate(v)) {
        // A full row is moved out only when another item arrives, so after the loop row holds the
        // last one, full or partial, and is empty only for empty input. Batching 1..5 by 2 with
        // fill 0 gives [1, 2], [3, 4], [5, 0].
        if (int64_t(row.size()) == size) {
            out.push_back(Value::list(std::move(row)));
            // A moved-from vector has an unspecified content, so it is cleared before reuse.
            row.clear();
        }
        row.push_back(item);
    }
    if (!row.empty()) {
        if (!fill.isNone()) {
            // The batch size comes from the template and may far exceed the input, so it is
            // checked before padding starts.
            in.checkItems(size_t(size));
            while (int64_t(row.size()) < size)
                row.push_back(fill);
        }
        out.push_back(Value::list(std::move(row)));
    }
    return Value::list(std::move(out));
}

// Adds to start, which is returned unchanged for empty input, even if it isn't a number. The sum
// stays an integer until the first float and is a float from then on: 1, 2.5, 1 runs through 1,
// 3.5 and 4.5.
Value sumFilter(Interpreter& in, const Value& v, CallArgs& call) {
    Args a{call};
    Value attribute = a.get(0, "attribute", Value::none());
    Value total = a.get(1, "start", Value(int64_t(0)));
    for (const auto& item : in.iterate(v)) {
        Value x = attribute.isNone() ? item : lookupPath(in, item, attribute);
        if (!total.isNumber() || !x.isNumber())
            fail("unsupported operand type(s) for +: '" + total.typeName() + "' and '" + x.typeName() + "'");
        if (total.isFloat() || x.isFloat())
            total = Value(total.toDouble() + x.toDouble());
        else {
            int64_t r;
            if (__builtin_add_overflow(total.toInt(), x.toInt(), &r))
                fail("integer result too large");
            total = Value(r);
        }
    }
    return total;
}

// Counts runs of letters, digits and underscores by adding one at each entry into a run, so
// "don't" counts as two words and "a_b" as one.
Value wordcountFilter(Interpreter&, const Value& v, CallArgs&) {
    int64_t n = 0;
    bool inWord = false;
    std::string s = v.str();
    for (size_t i = 0; i < s.size();) {
        size_t len = 1;
        char32_t cp = decodeAt(s, i, len);
        bool w = isAlpha(cp) || isDigitCp(cp) || cp == '_';
        if (w && !inWord)
            ++n;
        inWord = w;
        i += len;
    }
    return Value(n);
}

// Built on the first call and constant afterwards. The string_view keys point at string literals,
// which live as long as the program. Entries must be plain functions or lambdas without captures,
// since only those convert to the Filter pointer.
const std::unordered_map<std::string_view, Filter>& filters() {
    static const std::unordered_map<std::string_view, Filter> table = {
        {"tojson", tojsonFilter},
        {"trim", trimFilter},
        {"default", defaultFilter},
        {"d", defaultFilter},
        {"length", lengthFilter},
        {"count", lengthFilter},
        {"join", joinFilter},
        {"items",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value::list(itemsOf(v));
         }},
        {"upper",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(upper(v.str()));
         }},
        {"lower",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(lower(v.str()));
         }},
        {"title",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(title(v.str()));
         }},
        {"capitalize",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(capitalize(v.str()));
         }},
        {"replace", replaceFilter},
        {"first", firstFilter},
        {"last", lastFilter},
        {"list",
         [](Interpreter& in, const Value& v, CallArgs&) {
             return Value::list(in.iterate(v));
         }},
        {"string",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(v.str());
         }},
        {"safe",
         [](Interpreter&, const Value& v, CallArgs&) {
             // The subject is returned as it is, with no mark added, so a later e or escape still
             // converts it.
             return v;
         }},
        {"e",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(htmlEscape(v.str()));
         }},
        {"escape",
         [](Interpreter&, const Value& v, CallArgs&) {
             return Value(htmlEscape(v.str()));
         }},
        {"int", intFilter},
        {"float", floatFilter},
        {"abs", absFilter},
        {"round",
         [](Interpreter&, const Value& v, CallArgs& call) {
             Args a{call};
             return roundValue(v, needInt(a.get(0, "precision", Value(0)), "round"),
                               a.get(1, "method", Value("common")).str());
         }},
        {"select",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             // This and the next three entries share selectItems and differ only in two flags: the
             // first is true for the attr forms, the second for select and false for reject.
             return Value::list(selectItems(in, v, call, false, true));
         }},
        {"reject",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             return Value::list(selectItems(in, v, call, false, false));
         }},
        {"selectattr",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             return Value::list(selectItems(in, v, call, true, true));
         }},
        {"rejectattr",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             return Value::list(selectItems(in, v, call, true, false));
         }},
        {"map", mapFilter},
        {"unique", uniqueFilter},
        {"reverse", reverseFilter},
        {"sort", sortFilter},
        {"dictsort", dictsortFilter},
        {"indent", indentFilter},
        {"center",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             Args a{call};
             return Value(pad(in, v.str(), needInt(a.get(0, "width", Value(80)), "center"), " ", 0));
         }},
        {"format", formatFilter},
        {"attr",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             Args a{call};
             return in.getAttr(v, a.get(0, "name").str());
         }},
        {"batch", batchFilter},
        {"min",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             Args a{call};
             return minMax(in, v, a, false);
         }},
        {"max",
         [](Interpreter& in, const Value& v, CallArgs& call) {
             Args a{call};
             return minMax(in, v, a, true);
         }},
        {"sum", sumFilter},
        {"wordcount", wordcountFilter},
    };
    return table;
}

} // namespace

// Entry point by name, also used by mapFilter for each item. The call's arguments are passed on by
// reference, so the chosen filter works on the caller's own object. An unknown name is an error,
// not a pass-through.
Value applyFilter(Interpreter& in, const std::string& name, const Value& v, CallArgs& call) {
    const auto& table = filters();
    if (auto it = table.find(name); it != table.end())
        return it->second(in, v, call);
    fail("no filter named '" + name + "'");
}

} // namespace orvik::jinja
