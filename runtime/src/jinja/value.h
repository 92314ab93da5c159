#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvik::jinja {

class Value;
class Interpreter;

struct Undefined {
    std::string name; // what was looked up, for error messages
};
struct None {};

// Templates can nest values as deep as their steps allow; containers are freed one after the
// other rather than each inside its parent's destructor, so that freeing needs no deep stack.
struct ListData {
    std::vector<Value> items;
    bool tuple = false;
    ~ListData();
};

struct DictData {
    std::vector<std::pair<Value, Value>> items; // insertion order
    bool isNamespace = false;
    ~DictData();

    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(Value key, Value value);
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;
};

struct Callable {
    std::string name;
    std::function<Value(Interpreter&, CallArgs&)> call;
};

using ListPtr = std::shared_ptr<ListData>;
using DictPtr = std::shared_ptr<DictData>;
using CallablePtr = std::shared_ptr<Callable>;

// The values templates compute with, modelled on the Python objects Jinja works on.
class Value {
public:
    using Storage =
        std::variant<Undefined, None, bool, int64_t, double, std::string, ListPtr, DictPtr, CallablePtr>;

    Value() : v_(Undefined{}) {}
    Value(None) : v_(None{}) {}
    Value(Undefined u) : v_(std::move(u)) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(int64_t(i)) {}
    Value(int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(ListPtr l) : v_(std::move(l)) {}
    Value(DictPtr d) : v_(std::move(d)) {}
    Value(CallablePtr c) : v_(std::move(c)) {}

    static Value list(std::vector<Value> items = {}, bool tuple = false);
    static Value dict();
    static Value none() { return Value(None{}); }

    bool isUndefined() const { return std::holds_alternative<Undefined>(v_); }
    bool isNone() const { return std::holds_alternative<None>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInt() const { return std::holds_alternative<int64_t>(v_); }
    bool isFloat() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInt() || isFloat() || isBool(); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isList() const { return std::holds_alternative<ListPtr>(v_); }
    bool isDict() const { return std::holds_alternative<DictPtr>(v_); }
    bool isCallable() const { return std::holds_alternative<CallablePtr>(v_); }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const { return std::get<int64_t>(v_); }
    double asFloat() const { return std::get<double>(v_); }
    const std::string& asString() const { return std::get<std::string>(v_); }
    const ListPtr& asList() const { return std::get<ListPtr>(v_); }
    const DictPtr& asDict() const { return std::get<DictPtr>(v_); }
    const CallablePtr& asCallable() const { return std::get<CallablePtr>(v_); }
    const Undefined& asUndefined() const { return std::get<Undefined>(v_); }

    // Python's int() of a bool or int; double of any number.
    int64_t toInt() const;
    double toDouble() const;

    bool truthy() const;
    std::string typeName() const;

    // str() and repr() as Python prints them. A value nested too deeply (or holding itself
    // through a namespace) fails with ChatTemplateError.
    std::string str() const;
    std::string repr() const;

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// Fails with ChatTemplateError on values nested too deeply.
bool operator==(const Value& a, const Value& b);

// Python's ordering; throws ChatTemplateError for values that do not order.
int compare(const Value& a, const Value& b);

std::string floatRepr(double d);
std::string pythonStringRepr(std::string_view s);

struct JsonOptions {
    std::string indent; // empty with hasIndent: newlines without indentation
    bool hasIndent = false;
    bool ensureAscii = false;
    bool sortKeys = false;
    std::string itemSeparator = ", ";
    std::string keySeparator = ": ";
};
// json.dumps of a value.
std::string toJson(const Value& v, const JsonOptions& options);
// Reads JSON text into values (objects keep their key order).
Value fromJson(std::string_view text);

// UTF-8 helpers: code points of a string as byte spans. Invalid bytes count as one point each.
std::vector<std::pair<uint32_t, uint32_t>> codePointSpans(std::string_view s);
size_t codePointCount(std::string_view s);
void appendUtf8(std::string& out, char32_t cp);
bool isPythonSpace(char32_t cp);
char32_t decodeAt(std::string_view s, size_t pos, size_t& length);

} // namespace orvik::jinja
