#pragma once

#include "jinja/interpreter.h"

namespace orvik::jinja {

Value applyFilter(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args);
bool applyTest(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args);

// Calls a method of a str, dict or list value; false when the type has no such method.
bool callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args, Value& result);
bool hasMethod(const Value& object, const std::string& name);

// range, namespace, dict, raise_exception, strftime_now.
void installGlobals(Scope& scope);

} // namespace orvik::jinja
