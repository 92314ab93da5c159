/*
 * Rewrites UTF-8 text through steps built from the tokenizer's JSON. makeNormalizer maps a type
 * name to one step, and a Sequence to a Chain that feeds each step the output of the one before.
 * The caller sets a byte limit for the result; a chain hands the same limit to all its steps, so
 * it does not widen as steps are added. A step whose output would pass the limit ends in
 * grewTooMuch, which throws. The steps keep nothing between calls except settings fixed at
 * construction.
 */
#include "tokenizer/components.h"
#include "tokenizer/unicode.h"

#include <cstdint>

namespace orvik::tok {

namespace {

class UnicodeForm final : public Normalizer {
public:
    explicit UnicodeForm(NormalForm form) : form_(form) {}
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        // A character expands to at most 18 under NFKC; the check follows the fact.
        std::string out = normalizeUnicode(text, form_);
        if (out.size() > maxBytes)
            grewTooMuch("normalizer");
        return out;
    }

private:
    NormalForm form_;
};

// Full lowercasing: İ becomes i with a dot above, and a capital sigma that ends a word becomes ς.
class Lowercase final : public Normalizer {
public:
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        std::string out;
        out.reserve(text.size());
        const char* begin = text.data();
        const char* p = begin;
        const char* end = p + text.size();
        char32_t previousCased = 0; // the last character that was not a mark
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            // In UTF-8 a byte below 0x80 is a whole character, so ASCII skips the decoder. Upper
            // case moves up by 32: 'A' is 65 and becomes 97, 'a'.
            if (c < 0x80) {
                out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
                // Zero means the last character that was not a mark was not cased, so a sigma
                // right after a space or a digit is not taken for the end of a word.
                previousCased = isCased(c) ? c : 0;
                ++p;
                continue;
            }
            const char32_t cp = nextCodePoint(p, end);
            if (cp == 0x130) {
                // One character becomes two here, i and U+0307, so 2 bytes grow to 3. The result
                // can thus be longer than the reserved size.
                out.append("i\xCC\x87");
            } else if (cp == 0x3A3 && previousCased && !casedFollows(p, end)) {
                // The final form needs a cased letter before the sigma and none after it. In ΟΔΟΣ
                // the last Σ follows Ο and ends the text, so it becomes ς; a Σ standing alone has
                // nothing cased before it and goes through toLower.
                appendUtf8(out, 0x3C2);
            } else {
                appendUtf8(out, toLower(cp));
            }
            // A mark leaves previousCased as it was, so a letter, its accent and then Σ still
            // count as a sigma after a cased letter.
            if (!isCombiningMark(cp))
                previousCased = isCased(cp) ? cp : 0;
        }
        if (out.size() > maxBytes)
            grewTooMuch("normalizer");
        return out;
    }

private:
    // Looks past marks to the next real character. p is a copy, so the caller's position does not
    // move. Text that ends, or holds only marks from here on, counts as no cased letter.
    static bool casedFollows(const char* p, const char* end) {
        while (p < end) {
            const char32_t cp = nextCodePoint(p, end);
            if (!isCombiningMark(cp))
                return isCased(cp);
        }
        return false;
    }
};

class Strip final : public Normalizer {
public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        const char* p = text.data();
        const char* end = p + text.size();
        if (left_) {
            while (p < end) {
                // Decodes through a copy, so that p moves on only once the character is known to
                // be whitespace.
                const char* q = p;
                if (!isWhitespace(nextCodePoint(q, end)))
                    break;
                p = q;
            }
        }
        // If the left pass consumed everything, p equals end, rest is empty and the right pass
        // does not run.
        std::string_view rest(p, static_cast<size_t>(end - p));
        if (right_) {
            while (!rest.empty()) {
                // The decoder only reads forwards, so this steps back over continuation bytes
                // (10xxxxxx) to the first byte of the last character. For U+3000, stored as E3 80
                // 80, start moves from the last 80 to E3. The start > 0 test ends the walk at the
                // front of the text.
                size_t start = rest.size() - 1;
                while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80)
                    --start;
                const char* q = rest.data() + start;
                if (!isWhitespace(nextCodePoint(q, rest.data() + rest.size())))
                    break;
                rest = rest.substr(0, start);
            }
        }
        (void)maxBytes;
        // Stripping only takes bytes away, so the result is never longer than the input and no
        // size test is made.
        return std::string(rest);
    }

private:
    bool left_, right_;
};

// Drops combining marks that stand as characters of their own. A precomposed é is one character
// and passes through, so the text must be decomposed first if such accents are to go, as Bert
// does.
class StripAccents final : public Normalizer {
public:
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        std::string out;
        out.reserve(text.size());
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const char32_t cp = nextCodePoint(p, end);
            if (!isCombiningMark(cp))
                appendUtf8(out, cp);
        }
        if (out.size() > maxBytes)
            grewTooMuch("normalizer");
        return out;
    }
};

class Replace final : public Normalizer {
public:
    Replace(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        // replaceAll works out the final size from its matches and throws before it builds the
        // result.
        return pattern_.replaceAll(text, content_, maxBytes, "normalizer");
    }

private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        // Empty text stays empty and does not become a lone prefix.
        if (text.empty())
            return {};
        // The first test keeps the subtraction from wrapping, and subtracting instead of adding
        // avoids overflow. With a limit of 100 and 90 bytes of text, a prefix of 10 passes and one
        // of 11 throws.
        if (text.size() > maxBytes || prefix_.size() > maxBytes - text.size())
            grewTooMuch("normalizer");
        return prefix_ + std::string(text);
    }

private:
    std::string prefix_;
};

class Bert final : public Normalizer {
public:
    Bert(bool cleanText, bool chineseChars, bool stripAccents, bool lowercase)
        : clean_(cleanText), chinese_(chineseChars), stripAccents_(stripAccents), lowercase_(lowercase) {}
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        std::string out;
        out.reserve(text.size());
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const char32_t cp = nextCodePoint(p, end);
            if (clean_) {
                // This runs before the whitespace test, so a character that both isControl and
                // isWhitespace accept is dropped, not turned into a space.
                if (cp == 0 || cp == kReplacementChar || isControl(cp))
                    continue;
                if (isWhitespace(cp)) {
                    out.push_back(' ');
                    continue;
                }
            }
            // A space on both sides makes each such character a word of its own. Neighbours get
            // two spaces between them: 中文 becomes " 中  文 ", 6 bytes grown to 10.
            if (chinese_ && isCjk(cp)) {
                out.push_back(' ');
                appendUtf8(out, cp);
                out.push_back(' ');
                continue;
            }
            appendUtf8(out, cp);
        }
        if (out.size() > maxBytes)
            grewTooMuch("normalizer");
        // NFD parts a letter from its accent, é into e and U+0301, so that StripAccents can drop
        // the accent. The text is not composed again and stays in its decomposed form.
        if (stripAccents_)
            out = StripAccents().normalize(normalizeUnicode(out, NormalForm::NFD), maxBytes);
        if (lowercase_)
            out = Lowercase().normalize(out, maxBytes);
        return out;
    }

private:
    bool clean_, chinese_, stripAccents_, lowercase_;
};

class Chain final : public Normalizer {
public:
    explicit Chain(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    // With no steps the text comes back as a plain copy.
    std::string normalize(std::string_view text, size_t maxBytes) const override {
        std::string s(text);
        // Each step returns a new string before s is overwritten, so the view it reads stays valid
        // for the whole call.
        for (const auto& step : steps_)
            s = step->normalize(s, maxBytes);
        return s;
    }

private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

} // namespace

// Gives 16 times the input plus 1024 bytes, so 10 bytes allow 1184 and even empty input leaves
// room for a prefix. The test divides rather than multiplies, so a huge input yields SIZE_MAX
// instead of a wrapped, tiny limit.
size_t growthLimit(size_t bytes) {
    constexpr size_t kFactor = 16, kSlack = 1024;
    return bytes > (SIZE_MAX - kSlack) / kFactor ? SIZE_MAX : bytes * kFactor + kSlack;
}

// Always throws, so callers need no return after it. The 16 in the message is kFactor from
// growthLimit; the two must change together.
void grewTooMuch(std::string_view component) {
    throw TokenizerError("tokenizer.json: the " + std::string(component) +
                         " makes the text more than 16 times longer");
}

// A null JSON value gives a null pointer, which stands for no normalizer at all. Options that are
// left out take the defaults given here.
std::unique_ptr<Normalizer> makeNormalizer(Json json) {
    if (isNull(json))
        return nullptr;
    const std::string_view where = "normalizer";
    const auto type = typeOf(json, where);
    if (type == "NFC")
        return std::make_unique<UnicodeForm>(NormalForm::NFC);
    if (type == "NFD")
        return std::make_unique<UnicodeForm>(NormalForm::NFD);
    if (type == "NFKC")
        return std::make_unique<UnicodeForm>(NormalForm::NFKC);
    if (type == "NFKD")
        return std::make_unique<UnicodeForm>(NormalForm::NFKD);
    if (type == "Lowercase")
        return std::make_unique<Lowercase>();
    if (type == "StripAccents")
        return std::make_unique<StripAccents>();
    if (type == "Strip")
        return std::make_unique<Strip>(boolOr(json, "strip_left", true, where),
                                       boolOr(json, "strip_right", true, where));
    if (type == "Replace")
        return std::make_unique<Replace>(
            Pattern::fromJson(requireMember(json, "pattern", where), "normalizer.pattern"),
            std::string(asString(requireMember(json, "content", where), "normalizer.content")));
    if (type == "Prepend")
        return std::make_unique<Prepend>(
            std::string(asString(requireMember(json, "prepend", where), "normalizer.prepend")));
    if (type == "BertNormalizer") {
        const bool lowercase = boolOr(json, "lowercase", true, where);
        // When strip_accents is left out it follows lowercase, so setting only lowercase to false
        // also keeps the accents.
        auto accents = member(json, "strip_accents");
        const bool strip = accents ? asBool(*accents, "normalizer.strip_accents") : lowercase;
        return std::make_unique<Bert>(boolOr(json, "clean_text", true, where),
                                      boolOr(json, "handle_chinese_chars", true, where), strip, lowercase);
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> steps;
        // A null entry yields no step and is skipped, because Chain calls through each pointer
        // without testing it.
        for (Json step : asArray(requireMember(json, "normalizers", where), "normalizer.normalizers"))
            if (auto n = makeNormalizer(step))
                steps.push_back(std::move(n));
        return std::make_unique<Chain>(std::move(steps));
    }
    unknownType("normalizer", type);
}

} // namespace orvik::tok
