#pragma once

#include "jinja/ast.h"
#include "jinja/value.h"
#include "orvik/chat_template.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace orvik::jinja {

// The sandbox's bounds. A template that reaches one fails with a ChatTemplateError.
struct Limits {
    int64_t maxSteps = 2'000'000;
    int maxCallDepth = 64;
    // Statements and expressions being evaluated inside one another, macro calls included: the
    // interpreter recurses once for each. Both bound its stack, the second whatever its frames
    // weigh in a given build.
    int maxNesting = 300;
    size_t maxStackBytes = size_t(256) << 10;
    size_t maxOutputBytes = size_t(8) << 20; // also bounds every string a template builds
    size_t maxItems = size_t(1) << 20;       // bounds every list a template builds
};

struct RenderOptions {
    Limits limits;
    // The local time strftime_now reads; the current time when empty.
    std::function<std::tm()> clock;
};

// raise_exception(): the template's own message, passed on unchanged.
class RaisedError : public ChatTemplateError {
public:
    using ChatTemplateError::ChatTemplateError;
};

struct Scope {
    std::vector<std::pair<std::string, Value>> vars;
    std::shared_ptr<Scope> parent;

    explicit Scope(std::shared_ptr<Scope> p = nullptr) : parent(std::move(p)) {}
    const Value* find(std::string_view name) const;
    void set(const std::string& name, Value value);
};
using ScopePtr = std::shared_ptr<Scope>;

class Interpreter {
public:
    Interpreter(std::shared_ptr<const Program> program, RenderOptions options);

    // Renders the program with the given variables (a dict of name to value).
    std::string render(const Value& variables);

    // Used by the built-in filters, tests and functions.
    Value call(const Value& callee, CallArgs& args);
    void step();
    // Charges the copying of `bytes` (or of list items) against the step budget, so that a few
    // steps over huge values cannot run for hours.
    void charge(size_t bytes);
    void chargeItems(size_t items) { charge(items * 16); }
    void checkSize(size_t bytes) const;
    void checkItems(size_t count) const;
    std::tm now() const;
    const Limits& limits() const { return options_.limits; }
    // A namespace can hold itself; those made during a render are emptied when it ends, so that
    // no such cycle outlives it.
    void adoptNamespace(const DictPtr& ns) { namespaces_.push_back(ns); }

    Value getAttr(const Value& object, const std::string& name);
    Value getItem(const Value& object, const Value& key);
    std::vector<Value> iterate(const Value& v);

private:
    enum class Flow { Normal, Break, Continue };

    std::shared_ptr<const Program> program_;
    RenderOptions options_;
    int64_t steps_ = 0;
    size_t pendingBytes_ = 0;
    int callDepth_ = 0;
    int nesting_ = 0;
    uintptr_t stackStart_ = 0;
    std::vector<std::weak_ptr<DictData>> namespaces_;

    struct Nested {
        Interpreter& in;
        explicit Nested(Interpreter& i);
        ~Nested() { --in.nesting_; }
    };

    Flow exec(const Body& body, const ScopePtr& scope, std::string& out);
    Flow execStmt(const Stmt& s, const ScopePtr& scope, std::string& out);
    Flow execFor(const Stmt& s, const ScopePtr& scope, std::string& out);
    void assign(const Expr& target, Value value, Scope& scope);
    std::string renderBody(const Body& body, const ScopePtr& scope);
    Value applyFilters(const std::vector<ExprPtr>& filters, Value subject, const ScopePtr& scope);
    void defineMacro(const Stmt& s, const ScopePtr& scope);
    Value callMacro(const Stmt& s, const ScopePtr& defScope, CallArgs& args);
    Value callBlockCaller(const Stmt& s, const ScopePtr& scope, CallArgs& args);

    Value eval(const Expr& e, const ScopePtr& scope);
    Value evalNode(const Expr& e, const ScopePtr& scope);
    CallArgs evalArgs(const Expr& e, size_t firstArg, const ScopePtr& scope);
    Value evalCall(const Expr& e, const ScopePtr& scope, Value* caller);
    Value binary(const std::string& op, const Value& a, const Value& b);
    bool compareOp(const std::string& op, const Value& a, const Value& b);
    void emit(std::string& out, std::string_view text) const;
};

// Errors from values carry no line; the interpreter adds it.
[[noreturn]] void undefinedError(const Value& v);

// Python's `text % args`.
std::string percentFormat(Interpreter& in, const std::string& format, const Value& args);

} // namespace orvik::jinja
