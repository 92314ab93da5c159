#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::jinja {

struct Token {
    enum class Type {
        Text,
        VarBegin,
        VarEnd,
        BlockBegin,
        BlockEnd,
        Name,
        String,
        Integer,
        Float,
        Operator,
        End
    };
    Type type;
    std::string text;
    int line = 1;
};

// Splits a template into tokens the way Jinja does with trim_blocks and lstrip_blocks on and
// the trailing newline dropped. Throws ChatTemplateError naming the line of a lexical fault.
std::vector<Token> tokenize(std::string_view source);

// Python's splitlines() + "\n".join(): every line break becomes "\n".
std::string normalizeNewlines(std::string_view source);

} // namespace orvik::jinja
