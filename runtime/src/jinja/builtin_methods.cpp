// Methods of str, dict and list values, as templates call them: `s.strip()`, `d.items()`.
#include "jinja/builtin_support.h"
#include "jinja/builtins.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace orvik::jinja {

using namespace builtin;

namespace {

// Resolves and runs the methods that templates call on strings, dicts and lists. hasMethod decides
// whether a name exists for a value, and callMethod relies on that answer before it dispatches:
// strings go through a table of functions, dicts and lists through name comparisons. Methods that
// would change a list or dict are recognised by this check and count as existing, but calling one
// raises an error, so templates can't alter shared values through them. Namespace objects, though
// held as dicts, have no methods here.
bool isUnsafeMutator(const Value& object, const std::string& name) {
    static const std::set<std::string> listOps = {"append", "extend", "insert", "pop",
                                                  "remove", "clear",  "sort",   "reverse"};
    static const std::set<std::string> dictOps = {"update", "pop", "popitem", "setdefault", "clear"};
    if (object.isList())
        return listOps.count(name) > 0;
    if (object.isDict() && !object.asDict()->isNamespace)
        return dictOps.count(name) > 0;
    return false;
}

// A str method: the string, the method's name (some entries serve several) and the arguments.
using StringMethod = Value (*)(Interpreter& in, const std::string& s, const std::string& name, const Args& a,
                               CallArgs& call);

// One function serves center, ljust and rjust; the name it was called by picks the side and also
// appears in the error for a bad width.
Value padded(Interpreter& in, const std::string& s, const std::string& name, const Args& a, CallArgs&) {
    std::string fill = a.get(1, "fillchar", Value(" ")).str();
    // Counted in code points, not bytes, so a multi-byte character such as "é" is accepted as fill
    // while an empty string is refused.
    if (codePointCount(fill) != 1)
        fail("The fill character must be exactly one character long");
    // The sign follows pad's convention: ljust passes 1 to keep text on the left, rjust passes -1,
    // center 0.
    int where = name == "center" ? 0 : name == "ljust" ? 1 : -1;
    return Value(pad(in, s, needInt(a.get(0, "width"), name.c_str()), fill, where));
}

// Shared by find, rfind and index. They differ in search direction and in what a miss does: index
// raises an error, the other two return -1.
Value found(Interpreter&, const std::string& s, const std::string& name, const Args& a, CallArgs&) {
    // needString returns by value; binding the result to a const reference keeps that temporary
    // alive until the function ends.
    const std::string& sub = needString(a.get(0, "sub"), name.c_str());
    size_t f = name == "rfind" ? s.rfind(sub) : s.find(sub);
    if (f == std::string::npos && name == "index")
        fail("substring not found");
    // The search yields a byte offset, while templates count characters. In UTF-8 "héllo", "l" is
    // found at byte 3, the prefix "hé" holds two code points, and the result is 2.
    return Value(f == std::string::npos ? int64_t(-1)
                                        : int64_t(codePointCount(std::string_view(s).substr(0, f))));
}

// Built once, on first use. The keys are views of string literals, which live as long as the
// program; a key made from a temporary string would dangle. Entries are plain function pointers,
// so the lambdas can't capture anything and receive all they need as parameters.
const std::unordered_map<std::string_view, StringMethod>& stringMethods() {
    static const std::unordered_map<std::string_view, StringMethod>
        table =
            {
                {"upper",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(upper(s));
                 }},
                {"lower",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(lower(s));
                 }},
                {"casefold",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(lower(s));
                 }},
                {"strip",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(strip(s, a.get(0, "chars", Value::none()), true, true));
                 }},
                {"lstrip",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(strip(s, a.get(0, "chars", Value::none()), true, false));
                 }},
                {"rstrip",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(strip(s, a.get(0, "chars", Value::none()), false, true));
                 }},
                {"split",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     // The last argument is split's fromRight flag and is the only difference
                     // between split and rsplit; it matters once maxsplit limits the number of
                     // cuts.
                     return Value::list(split(s, a.get(0, "sep", Value::none()),
                                              needInt(a.get(1, "maxsplit", Value(-1)), "split"), false));
                 }},
                {"rsplit",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value::list(split(s, a.get(0, "sep", Value::none()),
                                              needInt(a.get(1, "maxsplit", Value(-1)), "split"), true));
                 }},
                {"splitlines",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     std::vector<Value> lines;
                     // The strings are moved out of the temporary vector, which the range-for
                     // keeps alive for the whole loop.
                     for (auto& l : splitLines(s, a.get(0, "keepends", Value(false)).truthy()))
                         lines.emplace_back(std::move(l));
                     return Value::list(std::move(lines));
                 }},
                {"startswith",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(matchesAffix(s, a.get(0, "prefix"), true));
                 }},
                {"endswith",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(matchesAffix(s, a.get(0, "suffix"), false));
                 }},
                {"replace",
                 [](Interpreter& in, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     return Value(replace(in, s, needString(a.get(0, "old"), "replace"),
                                          needString(a.get(1, "new"), "replace"),
                                          needInt(a.get(2, "count", Value(-1)), "replace")));
                 }},
                {"title",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(pythonTitle(s));
                 }},
                {"capitalize",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(capitalize(s));
                 }},
                {"find", found},
                {"rfind", found},
                {"index", found},
                {"count",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     const std::string& sub = needString(a.get(0, "sub"), "count");
                     int64_t n = 0;
                     // An empty needle matches at every boundary, so "abc" gives 4. It needs its
                     // own branch because the loop below advances by the needle's length and would
                     // stay in place forever with length 0.
                     if (sub.empty())
                         n = int64_t(codePointCount(s)) + 1;
                     else
                         for (size_t f = s.find(sub); f != std::string::npos; f = s.find(sub, f + sub.size()))
                             ++n;
                     return Value(n);
                 }},
                {"join",
                 [](Interpreter& in, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     std::string out;
                     bool first = true;
                     for (const auto& item : in.iterate(a.get(0, "iterable"))) {
                         if (!first)
                             out += s;
                         first = false;
                         // Items aren't converted: a number in the list raises an error instead of
                         // being turned into text.
                         out += needString(item, "join");
                         // Checked after each item, so an oversized result is caught while it
                         // grows and not only once it is complete.
                         in.checkSize(out.size());
                     }
                     return Value(std::move(out));
                 }},
                {"format",
                 [](Interpreter& in, const std::string& s, const std::string&, const Args&, CallArgs& call) {
                     // Hands over the raw call instead of the Args wrapper, because the fields may
                     // refer to any positional or keyword argument.
                     Value result(pyFormat(s, call));
                     in.checkSize(result.asString().size());
                     return result;
                 }},
                {"isdigit",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     // allCodePoints returns false for an empty string, so the character class
                     // tests built on it, this one included, say no to "".
                     return Value(allCodePoints(s, isDigitCp));
                 }},
                {"isalpha",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(allCodePoints(s, isAlpha));
                 }},
                {"isalnum",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(allCodePoints(s, [](char32_t c) { return isAlpha(c) || isDigitCp(c); }));
                 }},
                {"isspace",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(allCodePoints(s, isPythonSpace));
                 }},
                {"islower",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(caseCheck(s, true));
                 }},
                {"isupper",
                 [](Interpreter&, const std::string& s, const std::string&, const Args&, CallArgs&) {
                     return Value(caseCheck(s, false));
                 }},
                {"zfill",
                 [](Interpreter& in, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     // A leading sign is set aside so that zeros go between it and the digits.
                     // "-5" with width 4 pads "5" to width 3 and gives "-005"; padding the whole
                     // text would put the zeros before the minus.
                     std::string sign, body = s;
                     if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
                         sign = body.substr(0, 1);
                         body = body.substr(1);
                     }
                     return Value(sign + pad(in, body,
                                             needInt(a.get(0, "width"), "zfill") - int64_t(sign.size()), "0",
                                             -1));
                 }},
                {"center", padded},
                {"ljust", padded},
                {"rjust", padded},
                {"removeprefix",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     const std::string& p = needString(a.get(0, "prefix"), "removeprefix");
                     // compare limits the length to what s holds, so a prefix longer than s simply
                     // doesn't match, and s comes back unchanged.
                     return Value(s.compare(0, p.size(), p) == 0 && p.size() <= s.size() ? s.substr(p.size())
                                                                                         : s);
                 }},
                {"removesuffix",
                 [](Interpreter&, const std::string& s, const std::string&, const Args& a, CallArgs&) {
                     const std::string& p = needString(a.get(0, "suffix"), "removesuffix");
                     // The length test must precede the subtraction, which would wrap around for a
                     // suffix longer than s and make compare throw.
                     bool ends = !p.empty() && p.size() <= s.size() &&
                                 s.compare(s.size() - p.size(), p.size(), p) == 0;
                     return Value(ends ? s.substr(0, s.size() - p.size()) : s);
                 }},
            };
    return table;
}

} // namespace

// Must agree with the branches of callMethod. A name added here for dicts or lists without its own
// branch there would fall into the final else and run as get or index.
bool hasMethod(const Value& object, const std::string& name) {
    if (object.isString())
        return stringMethods().count(name) > 0;
    if (object.isDict() && !object.asDict()->isNamespace)
        return name == "items" || name == "keys" || name == "values" || name == "get" ||
               isUnsafeMutator(object, name);
    // The mutators are reported as present so that callMethod can refuse them with a specific
    // message instead of treating them as unknown.
    if (object.isList())
        return name == "index" || name == "count" || isUnsafeMutator(object, name);
    return false;
}

// Returns false, with result untouched, when the value has no such method, leaving the caller to
// decide what that means. True means result was set; failures inside a method leave as exceptions.
bool callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& call,
                Value& result) {
    if (!hasMethod(object, name))
        return false;
    Args a{call};
    // Has to run before the dispatch below, where "pop" on a dict would otherwise be handled as
    // get and on a list as index.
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
            for (const auto& [k, v] : d.items)
                vals.push_back(v);
            result = Value::list(std::move(vals));
        } else {
            // Only get is left at this point. A key that is present returns its stored value even
            // when that is none; the default applies only to a missing key.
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
            // The first equal item decides the index, and a miss is an error, not -1 as with the
            // string method find.
            auto it = std::find(items.begin(), items.end(), x);
            if (it == items.end())
                fail(x.repr() + " is not in list");
            result = Value(int64_t(it - items.begin()));
        }
        return true;
    }
    // The iterator is dereferenced without a check because hasMethod has already found this name
    // in the same table. Only strings reach this line, since dicts and lists returned above.
    result = stringMethods().find(name)->second(in, object.asString(), name, a, call);
    return true;
}

} // namespace orvik::jinja
