// Feeds arbitrary bytes to the tokenizer loader: the input up to the first NUL byte is
// tokenizer.json, the rest a text to encode. Whatever loads must encode, decode and stream
// without fault, and the streamed chunks must join to the full decode.
#include "../fuzz-stack.h"
#include "orvik/tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string_view json = input.substr(0, cut);
    const std::string_view text =
        cut == std::string_view::npos ? std::string_view("Hello, wörld 123 😀") : input.substr(cut + 1);
    auto body = [&] {
        try {
            const std::shared_ptr<const orvik::Tokenizer> tokenizer =
                orvik::Tokenizer::fromJsonText(json, "");
            for (const bool special : {false, true}) {
                const auto ids = tokenizer->encode(text, special);
                const std::string full = tokenizer->decode(ids, special);
                orvik::Tokenizer::StreamingDecoder stream(tokenizer, special);
                std::string joined;
                for (const int32_t id : ids)
                    joined += stream.push(id);
                joined += stream.flush();
                if (joined != full)
                    __builtin_trap();
                (void)tokenizer->idToToken(ids.empty() ? 0 : ids.back());
            }
        } catch (const orvik::TokenizerError&) {
        }
    };
    runOnSmallStack(body);
    return 0;
}
