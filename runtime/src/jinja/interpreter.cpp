/*
 * Renders a parsed template by walking its statement and expression trees directly. render()
 * prepares the scopes and calls exec(), which runs statements that append to an output string and
 * pass their expressions to eval(). Scopes form a chain of parents: lookups climb it, while
 * assignments write only to the scope they are given. Step, nesting, size and item limits are
 * checked along the way and end the render with a ChatTemplateError. Helpers throw without a line
 * number, and execStmt() adds the line of the innermost statement as the error passes through it.
 */
#include "jinja/interpreter.h"

#include "jinja/builtins.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik::jinja {

namespace {

// A runtime error that already names its line.
class LocatedError : public ChatTemplateError {
public:
    using ChatTemplateError::ChatTemplateError;
};

// Throws without a line, because the helpers don't know which statement is running; execStmt()
// adds the line on the way out.
[[noreturn]] void typeError(const std::string& message) {
    throw ChatTemplateError(message);
}

// Pairs with the compiler's overflow builtins, which store a wrapped result and return whether it
// overflowed. The throw keeps that wrapped number from ever reaching a template.
int64_t checkedInt(bool overflow, int64_t v) {
    if (overflow)
        typeError("integer result too large");
    return v;
}

// Rounds towards negative infinity, where C++ division truncates towards zero. For -7 and 2, a / b
// gives -3 with remainder -1; the signs differ, so q drops to -4. The divisor must not be zero,
// which binary() checks before calling.
int64_t floorDiv(int64_t a, int64_t b) {
    // The one quotient that does not fit in 64 bits: negating the smallest integer overflows, and
    // the plain division would be undefined behaviour.
    if (a == std::numeric_limits<int64_t>::min() && b == -1)
        typeError("integer result too large");
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

int64_t floorMod(int64_t a, int64_t b) {
    // The remainder by -1 is zero for any a, and returning early also avoids computing the
    // smallest integer % -1, which is undefined in C++.
    if (b == -1)
        return 0;
    int64_t r = a % b;
    // Gives a non-zero result the sign of the divisor, which matches floorDiv(). -7 by 3 leaves r
    // = -1, which becomes 2; 7 by -3 leaves r = 1, which becomes -2.
    if (r != 0 && ((r < 0) != (b < 0)))
        r += b;
    return r;
}

double floatMod(double a, double b) {
    double r = std::fmod(a, b);
    if (r != 0 && ((r < 0) != (b < 0)))
        r += b;
    // A zero also takes the divisor's sign, so -4.0 by 2.0 returns 0.0 and not the -0.0 that
    // fmod() yields.
    if (r == 0)
        r = std::copysign(0.0, b);
    return r;
}

std::string typeLabel(const Value& v) {
    return "'" + v.typeName() + "'";
}

} // namespace

std::string percentFormat(Interpreter& in, const std::string& fmt, const Value& args) {
    std::vector<Value> items;
    const DictData* mapping = nullptr;
    // Only a tuple is spread over several conversions. A plain list counts as one argument, so
    // '%s' % [1, 2] formats the whole list.
    if (args.isList() && args.asList()->tuple)
        items = args.asList()->items;
    else if (args.isDict() && !args.asDict()->isNamespace)
        mapping = args.asDict().get();
    else
        items.push_back(args);
    size_t next = 0;
    std::string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        // Moves past the percent sign; a format that ends right there has no conversion to apply.
        if (++i >= fmt.size())
            typeError("incomplete format");
        Value arg;
        bool haveArg = false;
        if (fmt[i] == '(') {
            size_t close = fmt.find(')', i);
            if (close == std::string::npos || !mapping)
                typeError("format requires a mapping");
            const Value* found = mapping->find(std::string_view(fmt).substr(i + 1, close - i - 1));
            if (!found)
                typeError("KeyError in format");
            arg = *found;
            haveArg = true;
            // Leaves i on the character after the closing bracket, which may be the end of the
            // string. The loops below test for that, and the check after them reports the
            // incomplete format.
            i = close + 1;
        }
        std::string flags;
        while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
            flags += fmt[i++];
        std::string width, precision;
        while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
            width += fmt[i++];
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
                precision += fmt[i++];
            // A dot without digits means precision zero. Storing "0" keeps it distinct from an
            // empty string, which stands for no precision given.
            if (precision.empty())
                precision = "0";
        }
        if (i >= fmt.size())
            typeError("incomplete format");
        // Widths and precisions beyond these cannot fit the output limit or a number's digits.
        if (width.size() > 9)
            in.checkSize(in.limits().maxOutputBytes + 1);
        if (precision.size() > 3)
            typeError("precision too big");
        char conv = fmt[i];
        // A doubled percent sign is handled before any argument is fetched, so it uses none up.
        if (conv == '%') {
            out += '%';
            continue;
        }
        // Without a (key), a mapping is formatted as a whole and may be used again by later
        // conversions, while other arguments are taken from left to right.
        if (!haveArg) {
            if (mapping)
                arg = args;
            else if (next < items.size())
                arg = items[next++];
            else
                typeError("not enough arguments for format string");
        }
        std::string piece;
        switch (conv) {
        case 's':
            piece = arg.str();
            break;
        case 'r':
        case 'a':
            piece = arg.repr();
            break;
        case 'd':
        case 'i':
        case 'u': {
            if (!arg.isNumber())
                typeError("%d format: a real number is required, not " + arg.typeName());
            piece = std::to_string(arg.isFloat() ? int64_t(arg.asFloat()) : arg.toInt());
            if (flags.find('+') != std::string::npos && piece[0] != '-')
                piece = "+" + piece;
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (!arg.isNumber())
                typeError("must be real number, not " + arg.typeName());
            // Flags and precision go to snprintf, but the width is left out so that padding
            // happens in one place below, counted in code points for every conversion.
            std::string spec = "%" + flags + (precision.empty() ? "" : "." + precision) + conv;
            // The first call writes nothing and only reports the length. The buffer gets one more
            // byte for the terminator, which pop_back() then removes.
            int needed = std::snprintf(nullptr, 0, spec.c_str(), arg.toDouble());
            piece.assign(size_t(std::max(needed, 0)) + 1, '\0');
            std::snprintf(piece.data(), piece.size(), spec.c_str(), arg.toDouble());
            piece.pop_back();
            break;
        }
        case 'x':
        case 'X':
        case 'o': {
            if (!arg.isInt() && !arg.isBool())
                typeError("%x format: an integer is required");
            std::string spec = std::string("%ll") + conv;
            char buf[64];
            int64_t v = arg.toInt();
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(v < 0 ? -v : v));
            piece = (v < 0 ? "-" : "") + std::string(buf);
            break;
        }
        case 'c':
            piece = arg.isString() ? arg.asString() : std::string(1, char(arg.toInt()));
            break;
        default:
            typeError(std::string("unsupported format character '") + conv + "'");
        }
        // For text, precision is a maximum length in code points. '%.2s' with "héllo" cuts at
        // spans[2].first, which is byte 3 because é takes two bytes, and leaves "hé".
        if (!precision.empty() && (conv == 's' || conv == 'r')) {
            auto spans = codePointSpans(piece);
            size_t p = size_t(std::strtoul(precision.c_str(), nullptr, 10));
            if (p < spans.size())
                piece.resize(spans[p].first);
        }
        if (!width.empty()) {
            // At most nine digits get this far, so the conversion cannot overflow. The limit is
            // checked before the padding string is allocated.
            size_t w = size_t(std::strtoul(width.c_str(), nullptr, 10));
            in.checkSize(w);
            size_t len = codePointCount(piece);
            if (len < w) {
                bool left = flags.find('-') != std::string::npos;
                bool zero = flags.find('0') != std::string::npos && !left && conv != 's' && conv != 'r';
                std::string pad(w - len, zero ? '0' : ' ');
                // Zeros belong between the sign and the digits: '%05d' with -42 has length 3,
                // needs two zeros, and becomes "-0042" instead of "00-42".
                if (zero && !piece.empty() && (piece[0] == '-' || piece[0] == '+'))
                    piece = piece[0] + pad + piece.substr(1);
                else
                    piece = left ? piece + pad : pad + piece;
            }
        }
        out += piece;
        in.checkSize(out.size());
    }
    // Leftover positional arguments are an error, as in '%s' % (1, 2), and so is a single value
    // given to a format without conversions. Unused keys of a mapping are accepted.
    if (!mapping && next < items.size())
        typeError("not all arguments converted during string formatting");
    return out;
}

namespace {

// Backs the * operator for strings and lists. A negative count gives an empty result, and a
// repeated tuple stays a tuple.
Value repeat(Interpreter& in, const Value& seq, int64_t n) {
    bool empty = seq.isString() ? seq.asString().empty() : seq.asList()->items.empty();
    if (n < 0 || empty)
        n = 0; // repeating nothing a trillion times is still nothing, at once
    if (seq.isString()) {
        const std::string& s = seq.asString();
        // Divides the limit instead of multiplying the size, because size times n could wrap
        // around and slip under the limit. With a limit of 1000 and a 3-byte string, 333 copies
        // pass and 334 are refused. Passing limit + 1 to checkSize() raises its usual message.
        if (!s.empty() && uint64_t(n) > in.limits().maxOutputBytes / s.size())
            in.checkSize(in.limits().maxOutputBytes + 1);
        std::string out;
        out.reserve(s.size() * size_t(n));
        for (int64_t i = 0; i < n; ++i)
            out += s;
        return Value(std::move(out));
    }
    const auto& items = seq.asList()->items;
    // Same division as for strings, done before the multiplications below so that their products
    // are known to fit.
    if (!items.empty() && uint64_t(n) > in.limits().maxItems / items.size())
        in.checkItems(in.limits().maxItems + 1);
    in.chargeItems(items.size() * size_t(n));
    std::vector<Value> out;
    out.reserve(items.size() * size_t(n));
    for (int64_t i = 0; i < n; ++i)
        out.insert(out.end(), items.begin(), items.end());
    return Value::list(std::move(out), seq.asList()->tuple);
}

} // namespace

// Throws the hint stored when the undefined value was made, so the message names the lookup that
// failed even if the value was used much later.
void undefinedError(const Value& v) {
    const std::string& hint = v.asUndefined().name;
    throw ChatTemplateError(hint.empty() ? "a value is undefined" : hint);
}

// ---- scopes ----

const Value* Scope::find(std::string_view name) const {
    // Searches from the innermost scope outwards, so an inner name hides an outer one. The pointer
    // refers into a scope's vector and may dangle once set() adds a name there; callers copy the
    // value or use it at once.
    for (const Scope* s = this; s; s = s->parent.get())
        for (const auto& [k, v] : s->vars)
            if (k == name)
                return &v;
    return nullptr;
}

// Writes to this scope only and never climbs to a parent. A name set inside a loop body therefore
// shadows an outer one and is gone when that iteration's scope is released.
void Scope::set(const std::string& name, Value value) {
    for (auto& [k, v] : vars)
        if (k == name) {
            v = std::move(value);
            return;
        }
    vars.emplace_back(name, std::move(value));
}

// ---- interpreter ----

Interpreter::Interpreter(std::shared_ptr<const Program> program, RenderOptions options)
    : program_(std::move(program)), options_(std::move(options)) {}

std::string Interpreter::render(const Value& variables) {
    // Reference point for the stack usage that Nested measures, so it has to be set before
    // anything is evaluated.
    stackStart_ = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    auto globals = std::make_shared<Scope>();
    // Built-ins go in first, so that a caller's variable with the same name replaces them. Entries
    // whose key is not a string have no name to be looked up by and are skipped.
    installGlobals(*globals);
    if (variables.isDict())
        for (const auto& [k, v] : variables.asDict()->items)
            if (k.isString())
                globals->set(k.asString(), v);
    // The template's own top-level names go in a child scope, so assigning to a global's name
    // hides it without changing the globals.
    auto root = std::make_shared<Scope>(globals);
    // Empties the namespaces that are still alive when rendering ends, normally or by exception. A
    // namespace can hold a value that refers back to it, and shared ownership alone would never
    // free such a cycle. It is declared after the scopes, so its destructor runs before theirs.
    struct Release {
        std::vector<std::weak_ptr<DictData>>& namespaces;
        ~Release() {
            for (const auto& weak : namespaces)
                if (DictPtr ns = weak.lock())
                    ns->items.clear();
            namespaces.clear();
        }
    } release{namespaces_};
    std::string out;
    exec(program_->body, root, out);
    return out;
}

void Interpreter::step() {
    if (++steps_ > options_.limits.maxSteps)
        throw ChatTemplateError("the template ran too long (more than " +
                                std::to_string(options_.limits.maxSteps) + " steps)");
}

// Limits recursion in two ways: by the number of nested statements and expressions, and by the
// stack bytes really used, since frames differ in size between paths and builds.
Interpreter::Nested::Nested(Interpreter& i) : in(i) {
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // Takes the distance in either direction, so the check does not depend on which way the stack
    // grows.
    const uintptr_t used = here < in.stackStart_ ? in.stackStart_ - here : here - in.stackStart_;
    if (++in.nesting_ > in.options_.limits.maxNesting || used > in.options_.limits.maxStackBytes) {
        // A constructor that throws never gets its destructor run, so the count has to be taken
        // back here.
        --in.nesting_;
        throw ChatTemplateError("the template nests too deeply");
    }
}

// Turns bytes handled into steps, so that work on long strings counts towards the step limit. With
// nothing pending, 1000 bytes add 3 steps for 768 bytes, keep 232 pending, and step() adds one
// more while testing the limit.
void Interpreter::charge(size_t bytes) {
    constexpr size_t kBytesPerStep = 256;
    pendingBytes_ += bytes;
    if (pendingBytes_ >= kBytesPerStep) {
        steps_ += int64_t(pendingBytes_ / kBytesPerStep);
        pendingBytes_ %= kBytesPerStep;
        step();
    }
}

void Interpreter::checkSize(size_t bytes) const {
    if (bytes > options_.limits.maxOutputBytes)
        throw ChatTemplateError("the template's output is too large (more than " +
                                std::to_string(options_.limits.maxOutputBytes) + " bytes)");
}

void Interpreter::checkItems(size_t count) const {
    if (count > options_.limits.maxItems)
        throw ChatTemplateError("the template built a list that is too long (more than " +
                                std::to_string(options_.limits.maxItems) + " items)");
}

// A clock from the options replaces the system time, which lets a caller render with a fixed date.
std::tm Interpreter::now() const {
    if (options_.clock)
        return options_.clock();
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

void Interpreter::emit(std::string& out, std::string_view text) const {
    // Tests the size that the buffer would have, before appending, so it never grows past the
    // limit even for a moment.
    checkSize(out.size() + text.size());
    out.append(text);
}

Interpreter::Flow Interpreter::exec(const Body& body, const ScopePtr& scope, std::string& out) {
    for (const auto& s : body) {
        // Anything but Normal stops this body and is handed up through enclosing bodies until
        // execFor() acts on it.
        Flow f = execStmt(*s, scope, out);
        if (f != Flow::Normal)
            return f;
    }
    return Flow::Normal;
}

// Collects a body's output in its own buffer, for blocks and macros whose text becomes a value
// instead of going straight to the page.
std::string Interpreter::renderBody(const Body& body, const ScopePtr& scope) {
    std::string out;
    exec(body, scope, out);
    return out;
}

Interpreter::Flow Interpreter::execStmt(const Stmt& s, const ScopePtr& scope, std::string& out) {
    step();
    // Held for the whole statement, so that bodies nested in bodies add up towards the nesting
    // limit.
    const Nested nested(*this);
    try {
        switch (s.kind) {
        case Stmt::Kind::Text:
            emit(out, s.text);
            return Flow::Normal;
        case Stmt::Kind::Print: {
            Value v = eval(*s.expr, scope);
            if (v.isString())
                emit(out, v.asString());
            else
                emit(out, v.str());
            return Flow::Normal;
        }
        // Conditions are tried in order and the ones after the first true one are not evaluated.
        // The chosen body runs in the same scope, so names set inside an if stay visible after it.
        case Stmt::Kind::If:
            for (size_t i = 0; i < s.conds.size(); ++i)
                if (eval(*s.conds[i], scope).truthy())
                    return exec(s.bodies[i], scope, out);
            return exec(s.elseBody, scope, out);
        case Stmt::Kind::For:
            return execFor(s, scope, out);
        case Stmt::Kind::Set:
            assign(*s.target, eval(*s.expr, scope), *scope);
            return Flow::Normal;
        case Stmt::Kind::SetBlock: {
            // The body is rendered first and its text then passes through the filters in order.
            // The target is assigned last, so the body can still read the name's previous value.
            Value v = applyFilters(s.filters, Value(renderBody(s.body, scope)), scope);
            assign(*s.target, std::move(v), *scope);
            return Flow::Normal;
        }
        case Stmt::Kind::FilterBlock: {
            Value v = applyFilters(s.filters, Value(renderBody(s.body, scope)), scope);
            emit(out, v.str());
            return Flow::Normal;
        }
        case Stmt::Kind::Macro:
            defineMacro(s, scope);
            return Flow::Normal;
        case Stmt::Kind::CallBlock: {
            auto caller = std::make_shared<Callable>();
            caller->name = "caller";
            // A plain pointer is enough, since the statement belongs to the program, which this
            // interpreter keeps through program_.
            const Stmt* stmt = &s;
            std::weak_ptr<Scope> weakScope =
                scope; // the caller may be stored where it would keep its scope alive
            caller->call = [this, stmt, weakScope](Interpreter&, CallArgs& args) {
                ScopePtr callScope = weakScope.lock();
                // Happens when the caller was stored, for example in a namespace, and is used
                // after its scope has ended, such as a finished loop iteration.
                if (!callScope)
                    typeError("caller is no longer available");
                return callBlockCaller(*stmt, callScope, args);
            };
            Value callerValue(std::move(caller));
            // Hands the caller to the macro as an extra keyword argument, which callMacro()
            // recognises by name and binds as a local.
            emit(out, evalCall(*s.expr, scope, &callerValue).str());
            return Flow::Normal;
        }
        case Stmt::Kind::Break:
            return Flow::Break;
        case Stmt::Kind::Continue:
            return Flow::Continue;
        }
    } catch (const LocatedError&) {
        throw;
    } catch (const RaisedError&) {
        // This type passes through as it is, without a line prefix, so its message and type reach
        // the caller of render() intact. The handler must come before the one for the general
        // type.
        throw;
    } catch (const ChatTemplateError& e) {
        throw LocatedError("Chat template error at line " + std::to_string(s.line) + ": " + e.what());
    }
    return Flow::Normal;
}

Interpreter::Flow Interpreter::execFor(const Stmt& s, const ScopePtr& scope, std::string& out) {
    // iterate() returns a copy, so a body that changes the original list does not alter the items
    // or the length of the running loop.
    std::vector<Value> items = iterate(eval(*s.expr, scope));
    // The filter runs over all items before the first iteration, so the loop's length, last and
    // nextitem count only those kept. Its condition sees the target in a throwaway scope and has
    // no loop variable of its own.
    if (s.cond) {
        std::vector<Value> kept;
        for (auto& item : items) {
            auto probe = std::make_shared<Scope>(scope);
            assign(*s.target, item, *probe);
            if (eval(*s.cond, probe).truthy())
                kept.push_back(std::move(item));
        }
        items = std::move(kept);
    }
    // Covers both an empty sequence and one whose items were all filtered out. The else body runs
    // in the enclosing scope, so names it sets remain afterwards.
    if (items.empty())
        return exec(s.elseBody, scope, out);
    const auto n = int64_t(items.size());
    // cycle() and changed() are made once per loop; they read the iteration through `index`.
    auto index = std::make_shared<int64_t>(0);
    auto cycle = std::make_shared<Callable>();
    cycle->name = "cycle";
    cycle->call = [index](Interpreter&, CallArgs& args) -> Value {
        if (args.positional.empty())
            throw ChatTemplateError("no items for cycling given");
        // Wraps around by the current position: with three arguments, iteration index 4 picks 4 %
        // 3 = 1, the second one.
        return args.positional[size_t(*index) % args.positional.size()];
    };
    auto lastChanged = std::make_shared<Value>();
    auto changed = std::make_shared<Callable>();
    changed->name = "changed";
    changed->call = [lastChanged](Interpreter&, CallArgs& args) -> Value {
        Value now = Value::list(args.positional, true);
        // An undefined stored value means no earlier call, so the first call reports a change.
        // After that the arguments are compared as one tuple: changed(1), changed(1), changed(2)
        // gives true, false, true.
        if (!lastChanged->isUndefined() && *lastChanged == now)
            return Value(false);
        *lastChanged = std::move(now);
        return Value(true);
    };
    const Value cycleValue(std::move(cycle)), changedValue(std::move(changed));
    for (int64_t i = 0; i < n; ++i) {
        // Counted for each iteration as well, so that a long loop with an empty body still reaches
        // the step limit.
        step();
        *index = i;
        // A fresh scope per iteration keeps names set in one pass from leaking into the next. To
        // carry a result out of the loop, a template has to use a namespace attribute.
        auto iter = std::make_shared<Scope>(scope);
        auto loop = std::make_shared<DictData>();
        loop->items.reserve(13);
        // Appends without looking for an existing key, so the keys below must stay distinct.
        auto put = [&](const char* key, Value v) {
            loop->items.emplace_back(Value(key), std::move(v));
        };
        put("index", Value(i + 1));
        put("index0", Value(i));
        put("revindex", Value(n - i));
        put("revindex0", Value(n - i - 1));
        put("first", Value(i == 0));
        put("last", Value(i == n - 1));
        put("length", Value(n));
        put("depth", Value(1));
        put("depth0", Value(0));
        // The first iteration has no previtem entry and the last has no nextitem, so reading them
        // there gives an undefined value and not none.
        if (i > 0)
            put("previtem", items[size_t(i - 1)]);
        if (i + 1 < n)
            put("nextitem", items[size_t(i + 1)]);
        put("cycle", cycleValue);
        put("changed", changedValue);
        iter->set("loop", Value(std::move(loop)));
        // Runs after "loop" is set, so a target that is itself named loop wins.
        assign(*s.target, items[size_t(i)], *iter);
        Flow f = exec(s.body, iter, out);
        // Continue needs no case here, because exec() has already abandoned the rest of the body
        // and the next iteration simply follows.
        if (f == Flow::Break)
            break;
    }
    return Flow::Normal;
}

// Handles the three target shapes: a name, a namespace attribute, and a tuple of further targets,
// which recurses. For "a, (b, c)" the second item is unpacked again by the nested call.
void Interpreter::assign(const Expr& target, Value value, Scope& scope) {
    if (target.kind == Expr::Kind::Name) {
        scope.set(target.name, std::move(value));
        return;
    }
    if (target.kind == Expr::Kind::Attr) {
        // The lookup climbs to outer scopes, and the change goes into the shared dict object. That
        // is how a loop body or macro can update a value that outlives its own scope.
        const Value* ns = scope.find(target.args[0]->name);
        if (!ns || !ns->isDict() || !ns->asDict()->isNamespace)
            typeError("cannot assign attribute on non-namespace object");
        ns->asDict()->set(Value(target.name), std::move(value));
        return;
    }
    std::vector<Value> items = iterate(value);
    // Counts are compared before any target is written. Whatever iterate() accepts can be
    // unpacked, so the string "ab" fits two names, and an undefined value fails with "expected 2,
    // got 0".
    if (items.size() != target.args.size())
        typeError(items.size() < target.args.size()
                      ? "not enough values to unpack (expected " + std::to_string(target.args.size()) +
                            ", got " + std::to_string(items.size()) + ")"
                      : "too many values to unpack (expected " + std::to_string(target.args.size()) + ")");
    for (size_t i = 0; i < items.size(); ++i)
        assign(*target.args[i], std::move(items[i]), scope);
}

Value Interpreter::applyFilters(const std::vector<ExprPtr>& filters, Value subject, const ScopePtr& scope) {
    for (const auto& f : filters) {
        // Arguments are evaluated just before their own filter runs. They start at index 1,
        // because slot 0 is the subject's place, which here comes from the block.
        CallArgs args = evalArgs(*f, 1, scope);
        subject = applyFilter(*this, f->name, subject, args);
    }
    return subject;
}

void Interpreter::defineMacro(const Stmt& s, const ScopePtr& scope) {
    auto macro = std::make_shared<Callable>();
    macro->name = s.name;
    const Stmt* stmt = &s;
    std::weak_ptr<Scope> weakScope = scope; // a macro stored in its own scope must not keep it alive
    // The defining scope is looked at when the macro is called, so the body sees the current
    // values of outer names. It also finds the macro's own name there, which makes recursion
    // possible.
    macro->call = [this, stmt, weakScope](Interpreter&, CallArgs& args) {
        ScopePtr def = weakScope.lock();
        if (!def)
            typeError("macro '" + stmt->name + "' is no longer available");
        return callMacro(*stmt, def, args);
    };
    scope->set(s.name, Value(std::move(macro)));
}

// Binds arguments in a fixed order: positional ones, then keywords, then defaults for what is
// left. The new scope hangs below the defining scope, not the caller's, so the body cannot see the
// caller's local names.
Value Interpreter::callMacro(const Stmt& s, const ScopePtr& defScope, CallArgs& args) {
    if (++callDepth_ > options_.limits.maxCallDepth) {
        // The guard below does not exist yet, so the count has to be restored by hand before
        // throwing.
        --callDepth_;
        throw ChatTemplateError("the template recursed too deeply (more than " +
                                std::to_string(options_.limits.maxCallDepth) + " nested calls)");
    }
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{callDepth_};
    auto local = std::make_shared<Scope>(defScope);
    std::vector<Value> varargs;
    for (size_t i = 0; i < args.positional.size(); ++i) {
        if (i < s.params.size())
            local->set(s.params[i], args.positional[i]);
        else
            varargs.push_back(args.positional[i]);
    }
    auto kwargs = std::make_shared<DictData>();
    Value caller;
    for (auto& [k, v] : args.keywords) {
        // Set aside instead of going into kwargs, and bound after the parameters if it was given.
        if (k == "caller") {
            caller = v;
            continue;
        }
        bool isParam = false;
        for (size_t i = 0; i < s.params.size(); ++i)
            if (s.params[i] == k) {
                // The parameter already has a value by position: for a macro with parameters (a,
                // b), the call m(1, a=2) stops here.
                if (i < args.positional.size())
                    typeError("macro '" + s.name + "' got multiple values for argument '" + k + "'");
                local->set(k, v);
                isParam = true;
            }
        if (!isParam)
            kwargs->set(Value(k), v);
    }
    for (size_t i = 0; i < s.params.size(); ++i) {
        bool bound = false;
        // Looks only at the local scope's own names. Using find() would climb to outer scopes, and
        // an outer variable with the parameter's name would wrongly count as a given argument.
        for (const auto& [k, v] : local->vars)
            if (k == s.params[i])
                bound = true;
        if (bound)
            continue;
        // Evaluated in the local scope and in parameter order, so a default can use an earlier
        // parameter: with (a, b=a), the call m(3) sets b to 3. A parameter without default becomes
        // undefined, and an error arises only where its value is needed.
        if (s.defaults[i])
            local->set(s.params[i], eval(*s.defaults[i], local));
        else
            local->set(s.params[i], Value(Undefined{"parameter '" + s.params[i] + "' was not provided"}));
    }
    local->set("varargs", Value::list(std::move(varargs), true));
    local->set("kwargs", Value(std::move(kwargs)));
    if (!caller.isUndefined())
        local->set("caller", caller);
    return Value(renderBody(s.body, local));
}

// Runs the body of a call block when the macro invokes caller(). The scope is the one in which the
// block was written, so the body sees the names around it and not the macro's locals.
Value Interpreter::callBlockCaller(const Stmt& s, const ScopePtr& scope, CallArgs& args) {
    auto local = std::make_shared<Scope>(scope);
    for (size_t i = 0; i < s.params.size(); ++i) {
        if (i < args.positional.size())
            local->set(s.params[i], args.positional[i]);
        else if (s.defaults[i])
            local->set(s.params[i], eval(*s.defaults[i], local));
        else
            local->set(s.params[i], Value(Undefined{"parameter '" + s.params[i] + "' was not provided"}));
    }
    for (auto& [k, v] : args.keywords)
        local->set(k, v);
    // Shares the counter with callMacro(), so macros and callers that invoke each other in turn
    // are stopped by the same limit.
    if (++callDepth_ > options_.limits.maxCallDepth) {
        --callDepth_;
        throw ChatTemplateError("the template recursed too deeply");
    }
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{callDepth_};
    return Value(renderBody(s.body, local));
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
    if (callee.isCallable())
        return callee.asCallable()->call(*this, args);
    // Reports the stored hint about the missing name, which tells more than a message that the
    // object is not callable.
    if (callee.isUndefined())
        undefinedError(callee);
    typeError(typeLabel(callee) + " object is not callable");
}

// ---- lookups ----

Value Interpreter::getAttr(const Value& object, const std::string& name) {
    if (object.isUndefined())
        undefinedError(object);
    // Tested before any lookup, so a dict key that starts with an underscore is reachable as
    // d['_x'] but not as d._x.
    if (!name.empty() && name[0] == '_')
        return Value(Undefined{"access to attribute '" + name + "' is unsafe"});
    if (object.isDict()) {
        const auto& d = *object.asDict();
        // On a dict, a method hides a key of the same name: d.items is the method even if there is
        // an "items" key, while d['items'] finds the key. Namespaces skip this, so their
        // attributes may use such names freely.
        if (!d.isNamespace && hasMethod(object, name)) {
            auto bound = std::make_shared<Callable>();
            bound->name = name;
            // The closure keeps its own Value for the object, so the bound method stays usable
            // after the expression that produced the object is finished.
            Value self = object;
            bound->call = [self, name](Interpreter& in, CallArgs& args) {
                Value result;
                callMethod(in, self, name, args, result);
                return result;
            };
            return Value(std::move(bound));
        }
        if (const Value* v = d.find(std::string_view(name)))
            return *v;
        return Value(Undefined{"'" + object.typeName() + " object' has no attribute '" + name + "'"});
    }
    if ((object.isString() || object.isList()) && hasMethod(object, name)) {
        auto bound = std::make_shared<Callable>();
        bound->name = name;
        Value self = object;
        bound->call = [self, name](Interpreter& in, CallArgs& args) {
            Value result;
            callMethod(in, self, name, args, result);
            return result;
        };
        return Value(std::move(bound));
    }
    return Value(Undefined{"'" + object.typeName() + " object' has no attribute '" + name + "'"});
}

Value Interpreter::getItem(const Value& object, const Value& key) {
    if (object.isUndefined())
        undefinedError(object);
    // A key that is not found falls through to getAttr() at the end, so with a string key the
    // subscript can still yield a method.
    if (object.isDict() && !object.asDict()->isNamespace) {
        if (const Value* v = object.asDict()->find(key))
            return *v;
    } else if (object.isDict()) {
        if (key.isString())
            if (const Value* v = object.asDict()->find(key))
                return *v;
    } else if (object.isList() && (key.isInt() || key.isBool())) {
        const auto& items = object.asList()->items;
        int64_t i = key.toInt();
        // Negative indices count from the end: with 3 items, -1 becomes 2. -4 becomes -1, which
        // fails the range test below and gives an undefined value instead of an error.
        if (i < 0)
            i += int64_t(items.size());
        if (i >= 0 && i < int64_t(items.size()))
            return items[size_t(i)];
        return Value(Undefined{"'" + object.typeName() + " object' has no element " + key.repr()});
    } else if (object.isString() && (key.isInt() || key.isBool())) {
        // Positions count code points, not bytes, so an index never lands inside a multi-byte
        // character. Finding them scans the whole string on each access.
        auto spans = codePointSpans(object.asString());
        int64_t i = key.toInt();
        if (i < 0)
            i += int64_t(spans.size());
        if (i >= 0 && i < int64_t(spans.size()))
            return Value(object.asString().substr(spans[size_t(i)].first, spans[size_t(i)].second));
        return Value(Undefined{"'str object' has no element " + key.repr()});
    }
    if (key.isString())
        return getAttr(object, key.asString());
    return Value(Undefined{"'" + object.typeName() + " object' has no element " + key.repr()});
}

std::vector<Value> Interpreter::iterate(const Value& v) {
    if (v.isList()) {
        chargeItems(v.asList()->items.size());
        return v.asList()->items;
    }
    // A dict yields its keys in stored order; the values are left out.
    if (v.isDict()) {
        if (v.asDict()->isNamespace)
            typeError("'Namespace' object is not iterable");
        std::vector<Value> keys;
        keys.reserve(v.asDict()->items.size());
        for (const auto& [k, val] : v.asDict()->items)
            keys.push_back(k);
        return keys;
    }
    if (v.isString()) {
        std::vector<Value> chars;
        const std::string& s = v.asString();
        for (auto [off, len] : codePointSpans(s))
            chars.emplace_back(s.substr(off, len));
        return chars;
    }
    // An undefined value behaves like an empty sequence here, so a for loop over a missing name
    // runs its else body.
    if (v.isUndefined())
        return {};
    typeError(typeLabel(v) + " object is not iterable");
}

// ---- expressions ----

CallArgs Interpreter::evalArgs(const Expr& e, size_t firstArg, const ScopePtr& scope) {
    // Positional arguments are evaluated left to right and keyword ones after them. Callers pass 1
    // as firstArg, since slot 0 holds the callee or the subject.
    CallArgs args;
    args.positional.reserve(e.args.size());
    for (size_t i = firstArg; i < e.args.size(); ++i)
        args.positional.push_back(eval(*e.args[i], scope));
    for (const auto& [k, v] : e.kwargs)
        args.keywords.emplace_back(k, eval(*v, scope));
    return args;
}

Value Interpreter::evalCall(const Expr& e, const ScopePtr& scope, Value* caller) {
    const Expr& callee = *e.args[0];
    // Shortcut for object.method(...), which calls the method without building a bound Callable
    // first. A call block takes the general path below, where the caller can be added to the
    // keywords.
    if (callee.kind == Expr::Kind::Attr && !caller) {
        Value object = eval(*callee.args[0], scope);
        // Raised before the arguments are evaluated, so the message is about the missing object
        // even when an argument would fail too.
        if (object.isUndefined())
            undefinedError(object);
        bool isNamespace = object.isDict() && object.asDict()->isNamespace;
        if (!isNamespace && hasMethod(object, callee.name)) {
            CallArgs args = evalArgs(e, 1, scope);
            Value result;
            callMethod(*this, object, callee.name, args, result);
            return result;
        }
        Value fn = getAttr(object, callee.name);
        CallArgs args = evalArgs(e, 1, scope);
        return call(fn, args);
    }
    Value fn = eval(callee, scope);
    CallArgs args = evalArgs(e, 1, scope);
    if (caller)
        args.keywords.emplace_back("caller", *caller);
    return call(fn, args);
}

static Value sliceOf(Interpreter& in, const Value& object, const Value& start, const Value& stop,
                     const Value& stepV) {
    auto index = [](const Value& v, const char* what) -> std::optional<int64_t> {
        // An undefined part is one left out of the slice and counts the same as an explicit none.
        if (v.isUndefined() || v.isNone())
            return std::nullopt;
        if (!v.isInt() && !v.isBool())
            typeError(std::string("slice ") + what + " must be an integer or None, not " + v.typeName());
        return v.toInt();
    };
    std::optional<int64_t> a = index(start, "indices"), b = index(stop, "indices"),
                           c = index(stepV, "indices");
    int64_t step = c.value_or(1);
    if (step == 0)
        typeError("slice step cannot be zero");
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    int64_t n;
    if (object.isString()) {
        spans = codePointSpans(object.asString());
        n = int64_t(spans.size());
    } else if (object.isList()) {
        n = int64_t(object.asList()->items.size());
    } else if (object.isUndefined()) {
        undefinedError(object);
    } else {
        typeError(typeLabel(object) + " object is not subscriptable");
    }
    // Brings a bound into range for the slice's direction. With n = 5 and a positive step, -3
    // becomes 2, -9 becomes 0 and 10 becomes 5. An omitted bound returns its default untouched.
    auto adjust = [&](std::optional<int64_t> v, int64_t def) {
        if (!v)
            return def;
        int64_t x = *v;
        if (x < 0) {
            x += n;
            if (x < 0)
                x = step < 0 ? -1 : 0;
        } else if (x >= n) {
            x = step < 0 ? n - 1 : n;
        }
        return x;
    };
    int64_t lo = adjust(a, step < 0 ? n - 1 : 0);
    // For a negative step the default stop is -1, one before the first item, so [::-1] on 5 items
    // starts at 4 and includes 0. A stop of -1 written in the template means the last item
    // instead, as adjust() adds n to it.
    int64_t hi = adjust(b, step < 0 ? -1 : n);
    std::vector<int64_t> picks;
    if (step > 0)
        for (int64_t i = lo; i < hi; i += step)
            picks.push_back(i);
    else
        for (int64_t i = lo; i > hi; i += step)
            picks.push_back(i);
    in.step();
    if (object.isString()) {
        std::string out;
        for (int64_t i : picks)
            out.append(object.asString(), spans[size_t(i)].first, spans[size_t(i)].second);
        return Value(std::move(out));
    }
    std::vector<Value> out;
    out.reserve(picks.size());
    for (int64_t i : picks)
        out.push_back(object.asList()->items[size_t(i)]);
    return Value::list(std::move(out), object.asList()->tuple);
}

// Entry point for every expression node, so cost and depth are accounted for here and evalNode()
// need not repeat it. Children must be evaluated through this method and not through evalNode(),
// or they would escape the limits.
Value Interpreter::eval(const Expr& e, const ScopePtr& scope) {
    step();
    const Nested nested(*this);
    Value v = evalNode(e, scope);
    // Returned strings are charged by length, so reading a long string over and over uses up steps
    // even though each read is a single node.
    if (v.isString())
        charge(v.asString().size());
    return v;
}

Value Interpreter::evalNode(const Expr& e, const ScopePtr& scope) {
    switch (e.kind) {
    case Expr::Kind::Const:
        return e.value;
    case Expr::Kind::Name: {
        if (const Value* v = scope->find(e.name))
            return *v;
        return Value(Undefined{"'" + e.name + "' is undefined"});
    }
    case Expr::Kind::List:
    case Expr::Kind::Tuple: {
        std::vector<Value> items;
        items.reserve(e.args.size());
        for (const auto& a : e.args)
            items.push_back(eval(*a, scope));
        return Value::list(std::move(items), e.kind == Expr::Kind::Tuple);
    }
    case Expr::Kind::Dict: {
        auto d = std::make_shared<DictData>();
        // Keys and values alternate in args. A repeated key goes through set() again.
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
            Value k = eval(*e.args[i], scope);
            if (k.isList() && !k.asList()->tuple)
                typeError("unhashable type: 'list'");
            if (k.isDict())
                typeError("unhashable type: 'dict'");
            d->set(std::move(k), eval(*e.args[i + 1], scope));
        }
        return Value(std::move(d));
    }
    case Expr::Kind::Attr:
        return getAttr(eval(*e.args[0], scope), e.name);
    case Expr::Kind::Item:
        return getItem(eval(*e.args[0], scope), eval(*e.args[1], scope));
    case Expr::Kind::Slice: {
        Value object = eval(*e.args[0], scope);
        Value parts[3];
        // A null entry marks a part that was left out; its slot stays undefined, which sliceOf()
        // reads as the default.
        for (int i = 0; i < 3; ++i)
            if (e.args[size_t(i + 1)])
                parts[i] = eval(*e.args[size_t(i + 1)], scope);
        return sliceOf(*this, object, parts[0], parts[1], parts[2]);
    }
    case Expr::Kind::Call:
        return evalCall(e, scope, nullptr);
    case Expr::Kind::Filter: {
        Value subject = eval(*e.args[0], scope);
        CallArgs args = evalArgs(e, 1, scope);
        return applyFilter(*this, e.name, subject, args);
    }
    case Expr::Kind::Test: {
        Value subject = eval(*e.args[0], scope);
        CallArgs args = evalArgs(e, 1, scope);
        bool r = applyTest(*this, e.name, subject, args);
        return Value(e.negated ? !r : r);
    }
    case Expr::Kind::Neg:
    case Expr::Kind::Pos: {
        Value v = eval(*e.args[0], scope);
        if (v.isUndefined())
            undefinedError(v);
        if (!v.isNumber())
            typeError(std::string("bad operand type for unary ") + (e.kind == Expr::Kind::Neg ? "-" : "+") +
                      ": " + typeLabel(v));
        // Unary plus still turns a bool into an integer, so +true is 1; other numbers come back
        // unchanged.
        if (e.kind == Expr::Kind::Pos)
            return v.isBool() ? Value(v.toInt()) : v;
        if (v.isFloat())
            return Value(-v.asFloat());
        int64_t r = 0;
        // Subtracting from zero overflows for just one input, the smallest 64-bit integer.
        bool overflow = __builtin_sub_overflow(int64_t(0), v.toInt(), &r);
        return Value(checkedInt(overflow, r));
    }
    case Expr::Kind::Not:
        return Value(!eval(*e.args[0], scope).truthy());
    // Both and and or return one of the operands, not a bool, and evaluate the second only if the
    // first does not decide. So 0 or 5 gives 5.
    case Expr::Kind::And: {
        Value a = eval(*e.args[0], scope);
        return a.truthy() ? eval(*e.args[1], scope) : a;
    }
    case Expr::Kind::Or: {
        Value a = eval(*e.args[0], scope);
        return a.truthy() ? a : eval(*e.args[1], scope);
    }
    case Expr::Kind::Binary: {
        Value a = eval(*e.args[0], scope);
        Value b = eval(*e.args[1], scope);
        return binary(e.name, a, b);
    }
    case Expr::Kind::Concat: {
        std::string out;
        for (const auto& a : e.args) {
            Value v = eval(*a, scope);
            out += v.str();
            checkSize(out.size());
        }
        return Value(std::move(out));
    }
    case Expr::Kind::Compare: {
        Value left = eval(*e.args[0], scope);
        // Chained comparisons test neighbouring pairs and stop at the first false one. For 1 < 3 <
        // 2, 1 < 3 holds, 3 becomes the left side, and 3 < 2 ends it. A middle operand is
        // evaluated once although it is used twice.
        for (size_t i = 0; i < e.ops.size(); ++i) {
            Value right = eval(*e.args[i + 1], scope);
            if (!compareOp(e.ops[i], left, right))
                return Value(false);
            left = std::move(right);
        }
        return Value(true);
    }
    case Expr::Kind::CondExpr: {
        if (eval(*e.args[0], scope).truthy())
            return eval(*e.args[1], scope);
        if (e.args[2])
            return eval(*e.args[2], scope);
        // With no else branch the result is an undefined value, which carries this text in case it
        // is used where a value is required.
        return Value(Undefined{"the conditional expression evaluated to false and had no else branch"});
    }
    }
    return Value();
}

bool Interpreter::compareOp(const std::string& op, const Value& a, const Value& b) {
    // Equality is tested before the checks for undefined operands further down, so comparing a
    // missing name with == or != does not raise an error, while ordering it does.
    if (op == "==")
        return a == b;
    if (op == "!=")
        return !(a == b);
    if (op == "in" || op == "not in") {
        bool found = false;
        if (b.isString()) {
            if (!a.isString()) {
                if (a.isUndefined())
                    undefinedError(a);
                typeError("'in <string>' requires string as left operand, not " + a.typeName());
            }
            // For strings this is a substring search, so 'b' in 'abc' holds and the empty string
            // is found in any string.
            found = b.asString().find(a.asString()) != std::string::npos;
        } else if (b.isList()) {
            for (const auto& item : b.asList()->items)
                if (item == a) {
                    found = true;
                    break;
                }
        } else if (b.isDict() && !b.asDict()->isNamespace) {
            found = b.asDict()->find(a) != nullptr;
        } else if (!b.isUndefined()) {
            typeError("argument of type " + typeLabel(b) + " is not iterable");
        }
        return op == "in" ? found : !found;
    }
    if (a.isUndefined())
        undefinedError(a);
    if (b.isUndefined())
        undefinedError(b);
    int c = compare(a, b);
    if (op == "<")
        return c < 0;
    if (op == "<=")
        return c <= 0;
    if (op == ">")
        return c > 0;
    return c >= 0;
}

Value Interpreter::binary(const std::string& op, const Value& a, const Value& b) {
    if (a.isUndefined())
        undefinedError(a);
    if (b.isUndefined())
        undefinedError(b);
    auto unsupported = [&]() -> Value {
        typeError("unsupported operand type(s) for " + op + ": " + typeLabel(a) + " and " + typeLabel(b));
    };
    // Bools count as numbers here, so true + 1 is 2. Two integers stay integers except for / and
    // negative powers; one float operand makes the operation a float one.
    if (a.isNumber() && b.isNumber()) {
        bool useFloat = a.isFloat() || b.isFloat();
        if (op == "/") {
            if (b.toDouble() == 0)
                typeError("division by zero");
            return Value(a.toDouble() / b.toDouble());
        }
        if (useFloat) {
            double x = a.toDouble(), y = b.toDouble();
            if (op == "+")
                return Value(x + y);
            if (op == "-")
                return Value(x - y);
            if (op == "*")
                return Value(x * y);
            if (op == "//") {
                if (y == 0)
                    typeError("float floor division by zero");
                return Value(std::floor(x / y));
            }
            if (op == "%") {
                if (y == 0)
                    typeError("float modulo");
                return Value(floatMod(x, y));
            }
            if (op == "**")
                return Value(std::pow(x, y));
            return unsupported();
        }
        int64_t x = a.toInt(), y = b.toInt(), r = 0;
        bool overflow = false;
        if (op == "+")
            overflow = __builtin_add_overflow(x, y, &r);
        else if (op == "-")
            overflow = __builtin_sub_overflow(x, y, &r);
        else if (op == "*")
            overflow = __builtin_mul_overflow(x, y, &r);
        if (op == "+" || op == "-" || op == "*")
            return Value(checkedInt(overflow, r));
        if (op == "//") {
            if (y == 0)
                typeError("integer division or modulo by zero");
            return Value(floorDiv(x, y));
        }
        if (op == "%") {
            if (y == 0)
                typeError("integer modulo by zero");
            return Value(floorMod(x, y));
        }
        if (op == "**") {
            // A negative exponent leaves the integers: 2 ** -1 is 0.5.
            if (y < 0)
                return Value(std::pow(double(x), double(y)));
            // Squares the base for each bit of the exponent and multiplies it in where the bit is
            // set. For 3 ** 5, result becomes 3, the base goes 9 then 81, and the last bit gives 3
            // * 81 = 243.
            int64_t result = 1, base = x;
            for (int64_t e = y; e > 0; e >>= 1) {
                if (e & 1)
                    checkedInt(__builtin_mul_overflow(result, base, &result), 0);
                // Skips the square that no further bit would use. For 2 ** 62 the base ends at
                // 2^32; squaring it once more would overflow and reject a result that fits.
                if (e > 1)
                    checkedInt(__builtin_mul_overflow(base, base, &base), 0);
            }
            return Value(result);
        }
        return unsupported();
    }
    if (op == "+") {
        if (a.isString() && b.isString()) {
            checkSize(a.asString().size() + b.asString().size());
            return Value(a.asString() + b.asString());
        }
        // Both sides must be of the same kind: a list and a tuple are not joined and end in the
        // error below. The limits are checked before the copy is made.
        if (a.isList() && b.isList() && a.asList()->tuple == b.asList()->tuple) {
            checkItems(a.asList()->items.size() + b.asList()->items.size());
            chargeItems(a.asList()->items.size() + b.asList()->items.size());
            std::vector<Value> items = a.asList()->items;
            items.insert(items.end(), b.asList()->items.begin(), b.asList()->items.end());
            return Value::list(std::move(items), a.asList()->tuple);
        }
        if (a.isString())
            typeError("can only concatenate str (not \"" + b.typeName() + "\") to str");
        if (a.isList())
            typeError("can only concatenate " + a.typeName() + " (not \"" + b.typeName() + "\") to " +
                      a.typeName());
        return unsupported();
    }
    if (op == "*") {
        // The count may stand on either side, so 3 * 'ab' and 'ab' * 3 give the same string.
        if ((a.isString() || a.isList()) && (b.isInt() || b.isBool()))
            return repeat(*this, a, b.toInt());
        if ((b.isString() || b.isList()) && (a.isInt() || a.isBool()))
            return repeat(*this, b, a.toInt());
        return unsupported();
    }
    // Reached only when the left side is a string, since two numbers were handled above, so %
    // means formatting here and the right side supplies the arguments.
    if (op == "%" && a.isString())
        return Value(percentFormat(*this, a.asString(), b));
    return unsupported();
}

} // namespace orvik::jinja
