/*
 * Finds and replaces the matches of a pattern that is either a fixed string or a regular
 * expression. Loading sets one of the two, and a non-null regex decides which search runs.
 * replaceAll builds on the byte ranges that findAll collects.
 */
#include "tokenizer/components.h"
#include "tokenizer/regex.h"

namespace orvik::tok {

Pattern Pattern::fromJson(Json json, std::string_view where) {
    Pattern p;
    if (auto s = member(json, "String")) {
        p.literal = std::string(asString(*s, std::string(where) + ".String"));
        // An empty literal would match without moving the search in findAll forward, and its loop
        // would not end.
        if (p.literal.empty())
            jsonFail(where, "empty pattern");
    } else if (auto r = member(json, "Regex")) {
        p.regex = std::make_shared<Regex>(std::string(asString(*r, std::string(where) + ".Regex")));
    } else {
        jsonFail(where, "expected a String or Regex pattern");
    }
    return p;
}

void Pattern::findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    if (regex) {
        regex->findAll(text, out);
        return;
    }
    size_t at = 0;
    // Matches do not overlap: "aa" in "aaa" gives only the range 0 to 2.
    while ((at = text.find(literal, at)) != std::string_view::npos) {
        out.emplace_back(at, at + literal.size());
        at += literal.size();
    }
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content, size_t maxBytes,
                                std::string_view component) const {
    std::vector<std::pair<size_t, size_t>> matches;
    findAll(text, matches);
    size_t removed = 0;
    for (const auto& [b, e] : matches)
        removed += e - b;
    const size_t kept = text.size() - removed;
    // Tests the final size before building it, dividing so that no product can overflow; the empty
    // test prevents division by zero. Take 10 bytes of text, 3 one-byte matches and 4 bytes of
    // content: 7 are kept and the result is 19. With a limit of 18, (18 - 7) / 4 is 2, less than
    // 3, so it throws.
    if (kept > maxBytes || (!content.empty() && matches.size() > (maxBytes - kept) / content.size()))
        grewTooMuch(component);
    if (matches.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (const auto& [b, e] : matches) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

} // namespace orvik::tok
