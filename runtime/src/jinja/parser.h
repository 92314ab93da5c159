#pragma once

#include "jinja/ast.h"

#include <memory>
#include <string>

namespace orvik::jinja {

// Parses a template; throws ChatTemplateError naming the problem and its line.
std::shared_ptr<Program> parse(std::string source);

} // namespace orvik::jinja
