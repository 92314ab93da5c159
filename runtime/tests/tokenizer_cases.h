#pragma once
// Recorded tokenizer cases and the check of one case, shared by the tokenizer tests.

#include "orvik/tokenizer.h"
#include "tokenizer/unicode.h"

#include <simdjson.h>
#include <sstream>
#include <string>
#include <vector>

namespace tokenizer_cases {

inline std::string show(const std::vector<int32_t>& ids) {
    std::ostringstream out;
    for (size_t i = 0; i < ids.size(); ++i)
        out << (i ? "," : "") << ids[i];
    return out.str();
}

inline std::vector<int32_t> readIds(simdjson::dom::element list) {
    std::vector<int32_t> ids;
    simdjson::dom::array array;
    if (list.get(array) != simdjson::SUCCESS)
        return ids;
    for (simdjson::dom::element v : array) {
        int64_t id = -1;
        if (v.get(id) == simdjson::SUCCESS)
            ids.push_back(static_cast<int32_t>(id));
    }
    return ids;
}

// The text under key, or fallback when the case leaves it out.
inline std::string textOr(simdjson::dom::object c, std::string_view key, const std::string& fallback) {
    std::string_view s;
    return c[key].get(s) == simdjson::SUCCESS ? std::string(s) : fallback;
}

struct Case {
    std::string text;
    std::vector<int32_t> ids;   // with special tokens
    std::vector<int32_t> plain; // without
    std::string kept;           // decode of ids
    std::string skipped;        // decode of ids skipping special tokens
};

// {"t": text, "i": ids, "p": plain ids, "d": decode, "s": decode skipping}; p, d and s default to i and t.
inline Case readCase(simdjson::dom::object c) {
    Case out;
    out.text = textOr(c, "t", "");
    simdjson::dom::element ids, plain;
    if (c["i"].get(ids) == simdjson::SUCCESS)
        out.ids = readIds(ids);
    out.plain = c["p"].get(plain) == simdjson::SUCCESS ? readIds(plain) : out.ids;
    out.kept = textOr(c, "d", out.text);
    out.skipped = textOr(c, "s", out.text);
    return out;
}

// Everything that differs from the recorded case, one line each.
inline std::vector<std::string> check(const std::shared_ptr<orvik::Tokenizer>& tokenizer, const Case& c) {
    std::vector<std::string> problems;
    const auto got = tokenizer->encode(c.text, true);
    if (got != c.ids)
        problems.push_back("encode with special tokens: " + show(got) + " expected " + show(c.ids));
    const auto plain = tokenizer->encode(c.text, false);
    if (plain != c.plain)
        problems.push_back("encode without: " + show(plain) + " expected " + show(c.plain));
    if (const auto d = tokenizer->decode(c.ids, false); d != c.kept)
        problems.push_back("decode: \"" + d + "\"");
    if (const auto d = tokenizer->decode(c.ids, true); d != c.skipped)
        problems.push_back("decode skipping special: \"" + d + "\"");
    for (const bool skip : {false, true}) {
        orvik::Tokenizer::StreamingDecoder stream(tokenizer, skip);
        std::string joined;
        for (const int32_t id : c.ids) {
            const std::string chunk = stream.push(id);
            if (!orvik::tok::isValidUtf8(chunk))
                problems.push_back("streamed a broken character after id " + std::to_string(id));
            joined += chunk;
        }
        joined += stream.flush();
        if (joined != (skip ? c.skipped : c.kept))
            problems.push_back("streamed: \"" + joined + "\"");
    }
    return problems;
}

inline std::string describe(const std::string& name, const Case& c,
                            const std::vector<std::string>& problems) {
    std::string all = name + " \"" + c.text + "\":";
    for (const auto& p : problems)
        all += "\n  " + p;
    return all;
}

} // namespace tokenizer_cases
