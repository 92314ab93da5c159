/*
 * Rebuilds text from token strings by rewriting one vector in place. makeDecoder reads the type
 * named in the JSON and builds the matching step; a sequence builds its steps recursively and runs
 * them in the listed order over the same vector. Some steps keep one entry per token while others
 * merge entries, so what a later step sees as first, last or adjacent depends on those before it.
 * Settings are fixed at construction, and no text carries over from one decode call to the next.
 */
#include "tokenizer/components.h"
#include "tokenizer/unicode.h"

namespace orvik::tok {

namespace {

// Maps each character of a token back to the byte it stands for and joins everything into a single
// entry, even when the list is empty.
class ByteLevel final : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (const auto& token : tokens) {
            // Remembers where this token's bytes begin, so that a token failing halfway can be
            // undone without touching earlier ones.
            const size_t mark = bytes.size();
            const char* p = token.data();
            const char* end = p + token.size();
            bool mapped = true;
            while (p < end) {
                const int b = charToByte(nextCodePoint(p, end));
                if (b < 0) {
                    mapped = false;
                    break;
                }
                bytes.push_back(static_cast<char>(b));
            }
            // A token outside the byte alphabet (an added token) stands for itself.
            if (!mapped) {
                // Drops the bytes already mapped from this token. If two characters mapped and the
                // third did not, those two bytes go and the whole token text is appended instead.
                bytes.resize(mark);
                bytes.append(token);
            }
        }
        // Validity is checked only after joining, because the bytes of one character may be spread
        // over several tokens; checking each token alone would damage such characters.
        tokens.assign(1, isValidUtf8(bytes) ? std::move(bytes) : toValidUtf8(bytes));
    }
};

class Metaspace final : public Decoder {
public:
    Metaspace(std::string replacement, bool stripFirst)
        : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
    void decode(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            std::string out;
            out.reserve(t.size());
            size_t at = 0;
            while (at < t.size()) {
                // Near the end of the token, compare looks at just the bytes that remain, so a
                // partial replacement counts as different and is copied unchanged.
                if (t.compare(at, replacement_.size(), replacement_) == 0) {
                    out.push_back(' ');
                    at += replacement_.size();
                } else {
                    out.push_back(t[at++]);
                }
            }
            // Only the first entry loses a space, and just one; on later entries the leading space
            // separates words. With stripping on, two tokens that each start with the replacement
            // become "Hello" and " world".
            if (i == 0 && stripFirst_ && out.starts_with(' '))
                out.erase(0, 1);
            t.swap(out);
        }
    }

private:
    std::string replacement_;
    bool stripFirst_;
};

// Gives the value of a hex digit in either case, or -1 for other characters, which callers use as
// the test for a digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Collects runs of neighbouring tokens written like "<0x4A>" and turns each run into text, passing
// other tokens through in place.
class ByteFallback final : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string pending;
        size_t pendingCount = 0;
        auto flush = [&] {
            if (!pendingCount)
                return;
            // A run is judged as a whole: valid UTF-8 becomes one entry, otherwise each byte
            // becomes its own U+FFFD entry. "<0x41>" followed by "<0xFF>" therefore gives two
            // replacement characters, and the valid "A" is not kept.
            if (isValidUtf8(pending)) {
                out.push_back(pending);
            } else {
                for (size_t i = 0; i < pendingCount; ++i)
                    out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
            pendingCount = 0;
        };
        for (auto& t : tokens) {
            if (t.size() == 6 && t.starts_with("<0x") && t[5] == '>' && hexDigit(t[3]) >= 0 &&
                hexDigit(t[4]) >= 0) {
                // For "<0x4A>" this is 4 * 16 + 10 = 74, the byte for "J".
                pending.push_back(static_cast<char>(hexDigit(t[3]) * 16 + hexDigit(t[4])));
                ++pendingCount;
                continue;
            }
            // An ordinary token ends the run, so the pending bytes must be written first to keep
            // the order.
            flush();
            out.push_back(std::move(t));
        }
        // Writes a run that reaches the end of the list, which no later token would flush.
        flush();
        tokens.swap(out);
    }
};

class Fuse final : public Decoder {
public:
    void decode(std::vector<std::string>& tokens) const override {
        std::string joined;
        for (const auto& t : tokens)
            joined.append(t);
        tokens.assign(1, std::move(joined));
    }
};

// Removes up to start_ copies of the content from the front of each token and up to stop_ copies
// from its end.
class Strip final : public Decoder {
public:
    Strip(std::string content, size_t start, size_t stop)
        : content_(std::move(content)), start_(start), stop_(stop) {}
    void decode(std::vector<std::string>& tokens) const override {
        if (content_.empty())
            return;
        for (auto& t : tokens) {
            size_t head = 0;
            for (size_t i = 0; i < start_ && t.compare(head, content_.size(), content_) == 0; ++i)
                head += content_.size();
            size_t tail = t.size();
            // The tail may not move past the head, so no copy is counted twice. With content "a",
            // start 2 and stop 2, "aa" gives head 2 and tail 2, and the result is empty.
            for (size_t i = 0; i < stop_ && tail >= head + content_.size() &&
                               t.compare(tail - content_.size(), content_.size(), content_) == 0;
                 ++i)
                tail -= content_.size();
            t = t.substr(head, tail - head);
        }
    }

private:
    std::string content_;
    size_t start_, stop_;
};

class Replace final : public Decoder {
public:
    Replace(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void decode(std::vector<std::string>& tokens) const override {
        // Tokens are matched one by one, so a match cannot span two entries unless an earlier step
        // joined them. The limit follows from each token's own size.
        for (auto& t : tokens)
            t = pattern_.replaceAll(t, content_, growthLimit(t.size()), "decoder");
    }

private:
    Pattern pattern_;
    std::string content_;
};

std::string cleanupSpaces(std::string s) {
    static const std::pair<std::string_view, std::string_view> rules[] = {
        {" .", "."},   {" ?", "?"},           {" !", "!"},   {" ,", ","},     {" ' ", "'"},   {" n't", "n't"},
        {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
    for (const auto& [from, to] : rules) {
        size_t at = 0;
        while ((at = s.find(from, at)) != std::string::npos) {
            s.replace(at, from.size(), to);
            // Continues after the inserted text, so a rule never rescans its own output: "a  ."
            // with two spaces becomes "a ." and keeps one. Later rules do see the result of
            // earlier ones.
            at += to.size();
        }
    }
    return s;
}

class WordPiece final : public Decoder {
public:
    WordPiece(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    void decode(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            auto& t = tokens[i];
            // The first token is left unprefixed. After that, a token with the prefix is glued to
            // the one before and others get a space: "play", "##ing", "now" become "play", "ing",
            // " now".
            if (i > 0) {
                if (!prefix_.empty() && t.starts_with(prefix_))
                    t.erase(0, prefix_.size());
                else
                    t = " " + t;
            }
            // Runs after the space is added, since the rules look for it: a later "." becomes " ."
            // and then "." again. Patterns are found only within one token.
            if (cleanup_)
                t = cleanupSpaces(t);
        }
    }

private:
    std::string prefix_;
    bool cleanup_;
};

class BpeSuffix final : public Decoder {
public:
    explicit BpeSuffix(std::string suffix) : suffix_(std::move(suffix)) {}
    void decode(std::vector<std::string>& tokens) const override {
        if (suffix_.empty())
            return;
        for (size_t i = 0; i < tokens.size(); ++i) {
            // The suffix marks a word end, so it turns into a space except in the last token:
            // "lo", "w</w>", "er</w>" become "lo", "w ", "er".
            const std::string_view with = i + 1 == tokens.size() ? "" : " ";
            std::string out;
            size_t last = 0, at = 0;
            while ((at = tokens[i].find(suffix_, last)) != std::string::npos) {
                out.append(tokens[i], last, at - last);
                out.append(with);
                last = at + suffix_.size();
            }
            out.append(tokens[i], last);
            tokens[i].swap(out);
        }
    }

private:
    std::string suffix_;
};

size_t totalBytes(const std::vector<std::string>& tokens) {
    size_t n = 0;
    for (const auto& t : tokens)
        n += t.size();
    return n;
}

class Chain final : public Decoder {
public:
    // Nested chains are flattened, so that the growth of every step counts against one input.
    explicit Chain(std::vector<std::unique_ptr<Decoder>> steps) {
        // One level of unpacking is enough, because a nested chain already flattened its own steps
        // when it was constructed.
        for (auto& step : steps) {
            if (auto* chain = dynamic_cast<Chain*>(step.get()))
                for (auto& inner : chain->steps_)
                    steps_.push_back(std::move(inner));
            else
                steps_.push_back(std::move(step));
        }
    }
    void decode(std::vector<std::string>& tokens) const override {
        // Taken once from the input, before any step runs; recomputing it between steps would let
        // the allowance grow along with the text.
        const size_t limit = growthLimit(totalBytes(tokens));
        for (const auto& s : steps_) {
            s->decode(tokens);
            if (totalBytes(tokens) > limit)
                grewTooMuch("decoder");
        }
    }

private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

} // namespace

std::unique_ptr<Decoder> makeDecoder(Json json) {
    if (isNull(json))
        return nullptr;
    const std::string_view where = "decoder";
    const auto type = typeOf(json, where);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>();
    if (type == "Metaspace") {
        bool strip = boolOr(json, "add_prefix_space", true, where);
        // When present, prepend_scheme overrides add_prefix_space, and every value but "never"
        // turns stripping on.
        if (auto scheme = member(json, "prepend_scheme"))
            strip = asString(*scheme, "decoder.prepend_scheme") != "never";
        return std::make_unique<Metaspace>(std::string(stringOr(json, "replacement", "\xE2\x96\x81", where)),
                                           strip);
    }
    if (type == "ByteFallback")
        return std::make_unique<ByteFallback>();
    if (type == "Fuse")
        return std::make_unique<Fuse>();
    if (type == "Strip")
        return std::make_unique<Strip>(
            std::string(asString(requireMember(json, "content", where), "decoder.content")),
            static_cast<size_t>(intOr(json, "start", 0, where)),
            static_cast<size_t>(intOr(json, "stop", 0, where)));
    if (type == "Replace")
        return std::make_unique<Replace>(
            Pattern::fromJson(requireMember(json, "pattern", where), "decoder.pattern"),
            std::string(asString(requireMember(json, "content", where), "decoder.content")));
    if (type == "WordPiece")
        return std::make_unique<WordPiece>(std::string(stringOr(json, "prefix", "##", where)),
                                           boolOr(json, "cleanup", true, where));
    if (type == "BPEDecoder")
        return std::make_unique<BpeSuffix>(std::string(stringOr(json, "suffix", "</w>", where)));
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Decoder>> steps;
        // Null entries yield nullptr and are left out, so the chain never holds a null step.
        for (Json step : asArray(requireMember(json, "decoders", where), "decoder.decoders"))
            if (auto d = makeDecoder(step))
                steps.push_back(std::move(d));
        return std::make_unique<Chain>(std::move(steps));
    }
    unknownType("decoder", type);
}

} // namespace orvik::tok
