// The tests, by name: `x is name(args)`.
#include "jinja/builtin_support.h"
#include "jinja/builtins.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace orvik::jinja {

using namespace builtin;

namespace {

// A test: its subject and arguments, and the name it was called by (some serve several).
using Test = bool (*)(const std::string& name, const Value& v, CallArgs& call);

// Evaluates the tests that follow "is" in a template. applyTest looks the name up in a table and
// calls the matching function with the subject and arguments; the name travels along because
// functions such as divisible and ordered serve several tests and branch on it. Unknown names and
// unsuitable operands raise errors instead of counting as false.
bool divisible(const std::string& name, const Value& v, CallArgs& call) {
    Args a{call};
    if (v.isUndefined())
        undefinedError(v);
    if (!v.isNumber())
        fail("unsupported operand type(s) for %: '" + v.typeName() + "' and 'int'");
    Value divisor = name == "divisibleby" ? a.get(0, "num") : Value(2);
    if (!divisor.isNumber())
        fail("divisibleby expects a number");
    // Comparing as a double covers integer and float zeros in one check, and it must precede the
    // integer %, which is undefined for a zero divisor.
    if (divisor.toDouble() == 0)
        fail("integer division or modulo by zero");
    // Python's value % divisor, compared with 1 for odd and 0 otherwise.
    double rest;
    if (v.isFloat() || divisor.isFloat()) {
        double d = divisor.toDouble();
        // fmod takes the sign of the dividend, Python's % that of the divisor: -5.5 by 2 gives
        // -1.5 here, and adding 2 makes it 0.5.
        rest = std::fmod(v.toDouble(), d);
        if (rest != 0 && ((rest < 0) != (d < 0)))
            rest += d;
    } else {
        int64_t d = divisor.toInt();
        // The smallest 64-bit integer % -1 overflows in C++, so the remainder, which is 0 for any
        // value, is given directly.
        int64_t r = d == -1 ? 0 : v.toInt() % d;
        // This is what makes odd work below zero: -7 % 2 is -1 in C++, becomes 1 after adding 2,
        // and then equals the 1 that odd looks for.
        if (r != 0 && ((r < 0) != (d < 0)))
            r += d;
        rest = double(r);
    }
    return rest == (name == "odd" ? 1.0 : 0.0);
}

bool ordered(const std::string& name, const Value& v, CallArgs& call) {
    Args a{call};
    Value other = a.get(0, "b");
    if (v.isUndefined())
        undefinedError(v);
    if (other.isUndefined())
        undefinedError(other);
    int c = compare(v, other);
    if (name == "lt" || name == "lessthan" || name == "<")
        return c < 0;
    if (name == "le" || name == "<=")
        return c <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">")
        return c > 0;
    // Reached by "ge" and ">=", but also by any name not listed above, so a new alias for another
    // comparison must be added both here and in the table.
    return c >= 0;
}

bool equal(const std::string&, const Value& v, CallArgs& call) {
    return v == Args{call}.get(0, "b");
}
bool notEqual(const std::string&, const Value& v, CallArgs& call) {
    return !(v == Args{call}.get(0, "b"));
}

bool contained(const std::string&, const Value& v, CallArgs& call) {
    Value seq = Args{call}.get(0, "seq");
    // A subject that isn't a string is simply not in the text, and testing that first keeps
    // asString from being called on it. An empty string is found in every string.
    if (seq.isString())
        return v.isString() && seq.asString().find(v.asString()) != std::string::npos;
    if (seq.isList())
        return std::find(seq.asList()->items.begin(), seq.asList()->items.end(), v) !=
               seq.asList()->items.end();
    // For a dict, membership looks at the keys, not the values.
    if (seq.isDict())
        return seq.asDict()->find(v) != nullptr;
    if (seq.isUndefined())
        return false;
    fail("argument of type '" + seq.typeName() + "' is not iterable");
}

bool sameAs(const std::string&, const Value& v, CallArgs& call) {
    Value other = Args{call}.get(0, "other");
    // Values held as different kinds are told apart before == gets a chance to equate them.
    if (v.storage().index() != other.storage().index())
        return false;
    // Lists, dicts and callables are compared by identity: two separate lists with equal items are
    // not the same. The remaining kinds fall back to equality.
    if (v.isList())
        return v.asList() == other.asList();
    if (v.isDict())
        return v.asDict() == other.asDict();
    if (v.isCallable())
        return v.asCallable() == other.asCallable();
    return v == other;
}

bool iterable(const std::string&, const Value& v, CallArgs&) {
    return v.isString() || v.isList() || (v.isDict() && !v.asDict()->isNamespace) || v.isUndefined();
}

// Built on first use and keyed by views of string literals. Aliases such as "eq", "equalto" and
// "==" are separate entries sharing one function.
const std::unordered_map<std::string_view, Test>& tests() {
    static const std::unordered_map<std::string_view, Test> table = {
        {"defined",
         [](const std::string&, const Value& v, CallArgs&) {
             return !v.isUndefined();
         }},
        {"undefined",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isUndefined();
         }},
        {"none",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isNone();
         }},
        {"string",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isString();
         }},
        {"number",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isNumber();
         }},
        {"integer",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isInt();
         }},
        {"float",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isFloat();
         }},
        {"boolean",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isBool();
         }},
        {"true",
         [](const std::string&, const Value& v, CallArgs&) {
             // Asks for an actual boolean, so a merely truthy value such as a non-empty string
             // doesn't pass.
             return v.isBool() && v.asBool();
         }},
        {"false",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isBool() && !v.asBool();
         }},
        {"mapping",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isDict() && !v.asDict()->isNamespace;
         }},
        {"sequence", iterable},
        {"iterable", iterable},
        {"callable",
         [](const std::string&, const Value& v, CallArgs&) {
             return v.isCallable() || v.isUndefined();
         }},
        {"escaped",
         [](const std::string&, const Value&, CallArgs&) {
             return false;
         }},
        {"lower",
         [](const std::string&, const Value& v, CallArgs&) {
             // Judges the value's text form, so a subject that isn't a string is accepted too.
             return caseCheck(v.str(), true);
         }},
        {"upper",
         [](const std::string&, const Value& v, CallArgs&) {
             return caseCheck(v.str(), false);
         }},
        {"even", divisible},
        {"odd", divisible},
        {"divisibleby", divisible},
        {"eq", equal},
        {"equalto", equal},
        {"==", equal},
        {"ne", notEqual},
        {"!=", notEqual},
        {"lt", ordered},
        {"lessthan", ordered},
        {"<", ordered},
        {"le", ordered},
        {"<=", ordered},
        {"gt", ordered},
        {"greaterthan", ordered},
        {">", ordered},
        {"ge", ordered},
        {">=", ordered},
        {"in", contained},
        {"sameas", sameAs},
    };
    return table;
}

} // namespace

// selectItems also calls this, once per item, when a filter names a test. No return follows the
// final fail because it is declared noreturn.
bool applyTest(Interpreter&, const std::string& name, const Value& v, CallArgs& call) {
    const auto& table = tests();
    if (auto it = table.find(name); it != table.end())
        return it->second(name, v, call);
    fail("no test named '" + name + "'");
}

} // namespace orvik::jinja
