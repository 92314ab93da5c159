// Feeds arbitrary bytes to the template parser and renders what parses. The input is the template,
// optionally followed by a NUL byte and JSON variables. Only ChatTemplateError may come out; the
// sanitizers catch the rest, and the tight limits keep every run short.
#include "../fuzz-stack.h"
#include "jinja/interpreter.h"
#include "jinja/parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

const char* kDefaultVariables = R"({
  "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi <think>x</think>"},
               {"role": "assistant", "content": "Hello", "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]},
               {"role": "user", "content": [{"type": "text", "text": "look"}, {"type": "image"}]}],
  "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
  "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": false
})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string_view source = input.substr(0, nul);
    auto body = [&] {
        try {
            orvik::jinja::Value variables = orvik::jinja::fromJson(
                nul == std::string_view::npos ? std::string_view(kDefaultVariables) : input.substr(nul + 1));
            orvik::jinja::RenderOptions options;
            options.limits.maxSteps = 20'000;
            options.limits.maxOutputBytes = 1 << 16;
            options.limits.maxItems = 1 << 12;
            options.limits.maxCallDepth = 16;
            orvik::jinja::Interpreter interpreter(orvik::jinja::parse(std::string(source)), options);
            interpreter.render(variables);
        } catch (const orvik::ChatTemplateError&) {
        }
    };
    runOnSmallStack(body);
    return 0;
}
