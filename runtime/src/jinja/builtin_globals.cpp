// The functions every template sees: range, namespace, dict, raise_exception, strftime_now.
#include "jinja/builtin_support.h"
#include "jinja/builtins.h"

#include <ctime>

namespace orvik::jinja {

using namespace builtin;

// Fills a scope with callables that templates reach by name. Each body is wrapped in a shared
// Callable and later receives the interpreter and the call's arguments. The namespace and dict
// functions share one builder, captured by copy because the stored bodies outlive this call.
void installGlobals(Scope& scope) {
    auto fn = [&](const std::string& name, std::function<Value(Interpreter&, CallArgs&)> body) {
        auto c = std::make_shared<Callable>();
        c->name = name;
        c->call = std::move(body);
        scope.set(name, Value(std::move(c)));
    };
    fn("range", [](Interpreter& in, CallArgs& args) {
        int64_t start = 0, stop = 0, step = 1;
        const auto& p = args.positional;
        if (p.empty() || p.size() > 3)
            fail("range expected 1 to 3 arguments");
        if (p.size() == 1)
            stop = needInt(p[0], "range");
        else {
            start = needInt(p[0], "range");
            stop = needInt(p[1], "range");
            if (p.size() == 3)
                step = needInt(p[2], "range");
        }
        if (step == 0)
            fail("range() arg 3 must not be zero");
        // Counts the items by rounding up: range(0, 10, 3) gives (10 - 0 - 1) / 3 + 1 = 4, namely
        // 0, 3, 6, 9. A step pointing away from stop leaves 0 and so an empty list.
        int64_t count = 0;
        if (step > 0 && stop > start)
            count = (stop - start - 1) / step + 1;
        if (step < 0 && stop < start)
            count = (start - stop - 1) / (-step) + 1;
        // Tested before anything is reserved, since the list is built in full rather than lazily.
        if (count > 100000)
            fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
        in.checkItems(size_t(count));
        std::vector<Value> items;
        items.reserve(size_t(count));
        for (int64_t i = 0; i < count; ++i)
            items.emplace_back(start + i * step);
        return Value::list(std::move(items));
    });
    auto makeDict = [](CallArgs& args, bool isNamespace) {
        auto d = std::make_shared<DictData>();
        d->isNamespace = isNamespace;
        if (!args.positional.empty()) {
            const Value& init = args.positional[0];
            if (init.isDict()) {
                for (const auto& [k, v] : init.asDict()->items)
                    d->set(k, v);
            } else if (init.isList()) {
                for (const auto& pair : init.asList()->items) {
                    if (!pair.isList() || pair.asList()->items.size() != 2)
                        fail("dictionary update sequence element has the wrong length");
                    d->set(pair.asList()->items[0], pair.asList()->items[1]);
                }
            } else {
                fail("'" + init.typeName() + "' object is not iterable");
            }
        }
        // Keywords are set after the positional entries, so dict({"a": 1}, a=2) ends with a as 2.
        for (auto& [k, v] : args.keywords)
            d->set(Value(k), v);
        return Value(std::move(d));
    };
    fn("namespace", [makeDict](Interpreter& in, CallArgs& args) {
        Value ns = makeDict(args, true);
        in.adoptNamespace(ns.asDict());
        return ns;
    });
    fn("dict", [makeDict](Interpreter&, CallArgs& args) { return makeDict(args, false); });
    // The explicit return type is needed: a body that only throws would deduce void, which doesn't
    // fit the Callable's signature.
    fn("raise_exception", [](Interpreter&, CallArgs& args) -> Value {
        throw RaisedError(args.positional.empty() ? std::string() : args.positional[0].str());
    });
    fn("strftime_now", [](Interpreter& in, CallArgs& args) {
        std::string format =
            args.positional.empty() ? std::string() : needString(args.positional[0], "strftime_now");
        std::tm local = in.now();
        if (format.empty())
            return Value(std::string());
        // Sized from the format, so "%Y" gets 256 + 2 * 16 = 288 bytes. If the text doesn't fit,
        // strftime returns 0 and the result is an empty string.
        std::vector<char> buf(256 + format.size() * 16);
        size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &local);
        return Value(std::string(buf.data(), n));
    });
}

} // namespace orvik::jinja
