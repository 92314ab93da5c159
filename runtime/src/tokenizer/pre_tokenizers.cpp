/*
 * Cuts text into pieces and hands each to a sink, with a flag telling whether the piece opens the
 * input. Most splitters pair a match finder with cutAt, which feeds matches and the gaps between
 * them to a Cutter, and the behavior decides what comes out. A Chain nests the sinks, so one piece
 * passes through all later steps before the next is cut. Pieces are views, some into reused
 * buffers, so a sink must copy what it wants to keep after it returns.
 */
#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

#include <algorithm>

namespace orvik::tok {

namespace {

// One pool per thread, so buffers are taken and returned without a lock.
std::vector<std::string>& scratchPool() {
    thread_local std::vector<std::string> pool;
    return pool;
}

} // namespace

// Takes over a pooled buffer together with its capacity. If the pool is empty, the string starts
// without one and grows on use. Nested splitters each hold their own, so one cannot overwrite
// another's text.
ScratchString::ScratchString() {
    auto& pool = scratchPool();
    if (!pool.empty()) {
        s_.swap(pool.back());
        pool.pop_back();
    }
}

ScratchString::~ScratchString() {
    // Keep a few modest buffers; let big ones go back to the system.
    auto& pool = scratchPool();
    // At most 16 buffers of up to 1 MiB each stay behind, so a thread keeps no more than about 16
    // MiB. A buffer that is not pooled is freed with s_.
    if (pool.size() < 16 && s_.capacity() <= (1u << 20)) {
        // The next owner must find an empty string, since it may append straight away.
        s_.clear();
        pool.push_back(std::move(s_));
    }
}

namespace {

// For "a--b" with "-" as the match: Removed gives a, b; Isolated gives a, -, -, b;
// MergedWithPrevious gives a-, -, b; MergedWithNext gives a, -, -b; Contiguous gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behaviorFrom(std::string_view name) {
    if (name == "Removed")
        return Behavior::Removed;
    if (name == "Isolated")
        return Behavior::Isolated;
    if (name == "MergedWithPrevious")
        return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext")
        return Behavior::MergedWithNext;
    if (name == "Contiguous")
        return Behavior::Contiguous;
    jsonFail("pre_tokenizer.behavior", "unknown split behavior \"" + std::string(name) + "\"");
}

// Takes the parts of a piece (matches and the text between them) in order and hands on what the
// behavior makes of them, holding at most one part back.
class Cutter {
public:
    Cutter(std::string_view piece, Behavior behavior, bool atStart, PieceSink out)
        : piece_(piece), behavior_(behavior), atStart_(atStart), out_(out) {}

    // b and e are byte offsets into the piece. Parts must arrive in order and without gaps,
    // because merging only moves the held end to e and so takes in everything between.
    void part(size_t b, size_t e, bool match) {
        switch (behavior_) {
        case Behavior::Removed:
            if (!match)
                emit(b, e);
            break;
        case Behavior::Isolated:
            emit(b, e);
            break;
        case Behavior::MergedWithPrevious:
            // Only the first match after some text joins it. previousMatch_ makes a second match
            // in a row start a piece of its own, which is held in turn.
            if (match && !previousMatch_ && held_) {
                heldEnd_ = e;
            } else {
                flush();
                hold(b, e, match);
            }
            previousMatch_ = match;
            break;
        case Behavior::MergedWithNext:
            if (held_) {
                held_ = false;
                // Only matches are ever held under this behavior. Text after one completes the
                // piece, which runs from the start of the match to the end of the text; another
                // match sends the held one out alone and takes its place.
                if (!match) {
                    emit(heldBegin_, e);
                    break;
                }
                emit(heldBegin_, heldEnd_);
            }
            if (match)
                hold(b, e, match);
            else
                emit(b, e);
            break;
        case Behavior::Contiguous:
            // A part of the same kind as the held one extends it, so a run of matches leaves as
            // one piece.
            if (held_ && heldMatch_ == match) {
                heldEnd_ = e;
            } else {
                flush();
                hold(b, e, match);
            }
            break;
        }
    }
    // Must follow the last part, or a part still held back would be lost.
    void finish() { flush(); }

private:
    void emit(size_t b, size_t e) {
        // Empty parts are dropped. The start flag goes only to a piece at byte 0: if " a" loses
        // its space, "a" begins at byte 1 and is not marked as the start.
        if (e > b)
            out_(piece_.substr(b, e - b), atStart_ && b == 0);
    }
    void hold(size_t b, size_t e, bool match) {
        held_ = true;
        heldBegin_ = b;
        heldEnd_ = e;
        heldMatch_ = match;
    }
    void flush() {
        if (held_)
            emit(heldBegin_, heldEnd_);
        held_ = false;
    }

    std::string_view piece_;
    Behavior behavior_;
    bool atStart_;
    PieceSink out_;
    bool held_ = false, heldMatch_ = false, previousMatch_ = false;
    size_t heldBegin_ = 0, heldEnd_ = 0;
};

// Cuts piece at the matches that next(start, b, e) finds.
template <class Next>
void cutAt(std::string_view piece, Next next, Behavior behavior, bool invert, bool atStart, PieceSink out) {
    // invert swaps the roles of matches and gaps before the Cutter sees them, so Removed with
    // invert keeps the matches and drops the text between them.
    Cutter cutter(piece, behavior, atStart, out);
    size_t last = 0, b = 0, e = 0;
    // The next search begins where the last match ended, so a finder must set e past the start it
    // was given for the loop to advance.
    while (last < piece.size() && next(last, b, e)) {
        if (b > last)
            cutter.part(last, b, invert);
        cutter.part(b, e, !invert);
        last = e;
    }
    // Passes on the text after the last match, or the whole piece if nothing matched. An empty
    // piece produces no parts at all.
    if (last < piece.size())
        cutter.part(last, piece.size(), invert);
    cutter.finish();
}

// A match finder for single characters that satisfy pred.
template <class Pred> auto charFinder(std::string_view piece, Pred pred) {
    // Captures a view, not the text, so the bytes of piece must outlive the finder.
    return [piece, pred](size_t start, size_t& b, size_t& e) {
        const char* begin = piece.data();
        const char* end = begin + piece.size();
        const char* p = begin + start;
        while (p < end) {
            // Decoding moves p past the character, so its first byte is remembered here; the range
            // from at to p then covers all bytes of a multi-byte character.
            const char* at = p;
            if (pred(nextCodePoint(p, end))) {
                b = static_cast<size_t>(at - begin);
                e = static_cast<size_t>(p - begin);
                return true;
            }
        }
        return false;
    };
}

// The literal must not be empty, or a match would have no length. Pattern::fromJson and the
// Metaspace branch of makePreTokenizer reject empty strings for this reason.
auto literalFinder(std::string_view piece, std::string_view literal) {
    return [piece, literal](size_t start, size_t& b, size_t& e) {
        const size_t at = piece.find(literal, start);
        if (at == std::string_view::npos)
            return false;
        b = at;
        e = at + literal.size();
        return true;
    };
}

// Holds the regex by reference; the splitter that owns it stays alive for the whole split call.
auto regexFinder(std::string_view piece, const Regex& regex) {
    return [piece, &regex](size_t start, size_t& b, size_t& e) {
        return regex.find(piece, start, b, e);
    };
}

class Split final : public PreTokenizer {
public:
    Split(Pattern pattern, Behavior behavior, bool invert)
        : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // Each finder is a lambda with its own type, so the two cases need separate calls to
        // cutAt.
        if (pattern_.regex)
            cutAt(piece, regexFinder(piece, *pattern_.regex), behavior_, invert_, atStart, out);
        else
            cutAt(piece, literalFinder(piece, pattern_.literal), behavior_, invert_, atStart, out);
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

// Contractions come first, then runs of letters, of numbers or of other symbols, each with one
// optional leading space, then whitespace. The lookahead makes a run of spaces stop one short of
// the next word: "a  b" splits into "a", " " and " b".
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        if (useRegex)
            regex_ = std::make_unique<Regex>(kGpt2Pattern);
        // Works out the characters for all 256 byte values once, so that split needs only a table
        // lookup per byte.
        for (int b = 0; b < 256; ++b) {
            const auto c = byteToChars(static_cast<unsigned char>(b));
            chars_[b] = {{c[0], c.size() > 1 ? c[1] : '\0'}, c.size()};
        }
    }
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // Takes a scratch buffer only if a space has to be added. It is declared out here because
        // piece points into it for the rest of the call.
        std::optional<ScratchString> spaced;
        if (addPrefixSpace_ && !piece.starts_with(' ')) {
            spaced.emplace();
            (*spaced)->assign(1, ' ');
            (*spaced)->append(piece);
            piece = **spaced;
        }
        // One buffer per thread, unless the piece itself lives in it (a ByteLevel after a ByteLevel).
        thread_local std::string shared;
        std::optional<ScratchString> own;
        std::string* bytes = &shared;
        // mapped writes to its buffer while piece is still being read, so a piece lying inside
        // shared would be overwritten halfway. The range test spots this and switches to a
        // separate buffer.
        if (piece.data() >= shared.data() && piece.data() < shared.data() + shared.capacity())
            bytes = &*own.emplace();
        auto mapped = [this, out, bytes](std::string_view part, bool start) {
            // A byte maps to at most 2 bytes, so twice the size always fits. The loop writes both
            // bytes without testing and advances by the real length; an unused second byte is
            // overwritten by the next entry or left outside the final view.
            bytes->resize(part.size() * 2);
            char* w = bytes->data();
            for (const char c : part) {
                const auto& m = chars_[static_cast<unsigned char>(c)];
                w[0] = m.bytes[0];
                w[1] = m.bytes[1];
                w += m.length;
            }
            out(std::string_view(bytes->data(), static_cast<size_t>(w - bytes->data())), start);
        };
        // Isolated also passes on text between matches, so no byte of the piece is lost. Without a
        // regex the whole piece is mapped as one.
        if (regex_)
            cutAt(piece, regexFinder(piece, *regex_), Behavior::Isolated, false, atStart,
                  PieceSink::of(mapped));
        else
            mapped(piece, atStart);
        // Do not hold on to the buffer of one huge piece.
        if (bytes == &shared && shared.capacity() > (1u << 20))
            std::string().swap(shared);
    }

private:
    bool addPrefixSpace_;
    std::unique_ptr<Regex> regex_;
    struct Mapped {
        char bytes[2];
        size_t length; // 1 or 2
    };
    Mapped chars_[256];
};

class Metaspace final : public PreTokenizer {
public:
    enum class Prepend { Always, First, Never };
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        ScratchString text;
        // No prefix is added where the text already begins with a space or the replacement, so "
        // a" becomes "▁a" and not "▁▁a". First applies only to the piece that opens the input.
        const bool prepend = (prepend_ == Prepend::Always || (prepend_ == Prepend::First && atStart)) &&
                             !piece.starts_with(' ') && !piece.starts_with(replacement_);
        const size_t spaces =
            static_cast<size_t>(std::count(piece.begin(), piece.end(), ' ')) + (prepend ? 1 : 0);
        const size_t limit = growthLimit(piece.size());
        // Tests the size before building the text. It counts the full replacement for each space
        // without deducting the space itself, so the estimate is never too low: "a b" with a
        // prefix and a 3-byte replacement counts as 3 + 2 * 3 = 9 bytes and really takes 8.
        if (piece.size() > limit || spaces > (limit - piece.size()) / replacement_.size())
            grewTooMuch("pre-tokenizer");
        if (prepend)
            text->append(replacement_);
        for (const char c : piece) {
            if (c == ' ')
                text->append(replacement_);
            else
                text->push_back(c);
        }
        if (!split_) {
            out(*text, atStart);
            return;
        }
        const std::string_view view = *text;
        // Each replacement starts a new piece and joins the text after it, so "▁a▁b" gives "▁a"
        // and "▁b". The pieces point into text, which lives until split returns.
        cutAt(view, literalFinder(view, replacement_), Behavior::MergedWithNext, false, atStart, out);
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // Only ASCII digits count. "a12" gives "a" and "12" as one run, or "a", "1" and "2" when
        // digits are taken one by one.
        cutAt(piece, charFinder(piece, [](char32_t c) { return c >= '0' && c <= '9'; }),
              individual_ ? Behavior::Isolated : Behavior::Contiguous, false, atStart, out);
    }

private:
    bool individual_;
};

class Punctuation final : public PreTokenizer {
public:
    explicit Punctuation(Behavior behavior) : behavior_(behavior) {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        cutAt(piece, charFinder(piece, isPunctuation), behavior_, false, atStart, out);
    }

private:
    Behavior behavior_;
};

class WhitespaceSplit final : public PreTokenizer {
public:
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // Neighbouring whitespace leaves no empty pieces: "a  b" gives just "a" and "b".
        cutAt(piece, charFinder(piece, isWhitespace), Behavior::Removed, false, atStart, out);
    }
};

class CharDelimiter final : public PreTokenizer {
public:
    explicit CharDelimiter(char32_t delimiter) : delimiter_(delimiter) {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        const char32_t d = delimiter_;
        // Works like WhitespaceSplit for one chosen character: the delimiter is in no piece, and
        // two in a row yield nothing between them.
        cutAt(piece, charFinder(piece, [d](char32_t c) { return c == d; }), Behavior::Removed, false, atStart,
              out);
    }

private:
    char32_t delimiter_;
};

class Whitespace final : public PreTokenizer {
public:
    Whitespace() : regex_(R"(\w+|[^\w\s]+)") {}
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // The inverted roles keep what the regex matches and remove the gaps, which are
        // whitespace. "hi, you" gives "hi", "," and "you".
        cutAt(piece, regexFinder(piece, regex_), Behavior::Removed, true, atStart, out);
    }

private:
    Regex regex_;
};

class Chain final : public PreTokenizer {
public:
    // Nested chains are flattened, so that the growth of every step counts against one input.
    explicit Chain(std::vector<std::unique_ptr<PreTokenizer>> steps) {
        for (auto& step : steps) {
            // One level is enough, since an inner chain has already flattened itself in its own
            // constructor. Its steps are moved out, and the emptied chain is destroyed with the
            // argument.
            if (auto* chain = dynamic_cast<Chain*>(step.get()))
                for (auto& inner : chain->steps_)
                    steps_.push_back(std::move(inner));
            else
                steps_.push_back(std::move(step));
        }
    }
    void split(std::string_view piece, bool atStart, PieceSink out) const override {
        // The limit comes from the chain's own input and stays the same for all steps: 10 bytes
        // allow pieces of up to 1184. It bounds each single piece, not their sum.
        run(0, piece, atStart, out, growthLimit(piece.size()));
    }

private:
    // Calls itself once per step, depth first, so pieces reach the final sink in text order and
    // the nesting is as deep as the chain is long. Past the last step the piece goes to out; a
    // chain without steps passes its input on whole.
    void run(size_t step, std::string_view piece, bool atStart, PieceSink out, size_t limit) const {
        if (piece.size() > limit)
            grewTooMuch("pre-tokenizer");
        if (step == steps_.size()) {
            out(piece, atStart);
            return;
        }
        // Lives in this stack frame and so outlasts the split call that uses it.
        auto next = [this, step, out, limit](std::string_view p, bool s) {
            run(step + 1, p, s, out, limit);
        };
        steps_[step]->split(piece, atStart, PieceSink::of(next));
    }

    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

} // namespace

// A null JSON value gives a null pointer, meaning no pre-tokenizer. Unknown type names end in
// unknownType, and options left out take the defaults given here.
std::unique_ptr<PreTokenizer> makePreTokenizer(Json json) {
    if (isNull(json))
        return nullptr;
    const std::string_view where = "pre_tokenizer";
    const auto type = typeOf(json, where);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>(boolOr(json, "add_prefix_space", true, where),
                                           boolOr(json, "use_regex", true, where));
    if (type == "Split")
        return std::make_unique<Split>(
            Pattern::fromJson(requireMember(json, "pattern", where), "pre_tokenizer.pattern"),
            behaviorFrom(stringOr(json, "behavior", "Isolated", where)),
            boolOr(json, "invert", false, where));
    if (type == "Metaspace") {
        std::string replacement(stringOr(json, "replacement", "\xE2\x96\x81", where));
        // Metaspace::split divides by the length of the replacement and searches for it, so it
        // must not be empty.
        if (replacement.empty())
            jsonFail("pre_tokenizer.replacement", "empty replacement");
        auto prepend = Metaspace::Prepend::Always;
        // prepend_scheme takes precedence. add_prefix_space is read only when no scheme is
        // present, and can then only turn the default Always into Never.
        if (auto scheme = member(json, "prepend_scheme")) {
            const auto s = asString(*scheme, "pre_tokenizer.prepend_scheme");
            if (s == "always")
                prepend = Metaspace::Prepend::Always;
            else if (s == "first")
                prepend = Metaspace::Prepend::First;
            else if (s == "never")
                prepend = Metaspace::Prepend::Never;
            else
                jsonFail("pre_tokenizer.prepend_scheme", "unknown scheme \"" + std::string(s) + "\"");
        } else if (!boolOr(json, "add_prefix_space", true, where)) {
            prepend = Metaspace::Prepend::Never;
        }
        return std::make_unique<Metaspace>(std::move(replacement), prepend,
                                           boolOr(json, "split", true, where));
    }
    if (type == "Digits")
        return std::make_unique<Digits>(boolOr(json, "individual_digits", false, where));
    if (type == "Punctuation")
        return std::make_unique<Punctuation>(behaviorFrom(stringOr(json, "behavior", "Isolated", where)));
    if (type == "Whitespace")
        return std::make_unique<Whitespace>();
    if (type == "WhitespaceSplit")
        return std::make_unique<WhitespaceSplit>();
    if (type == "CharDelimiterSplit") {
        const auto d = asString(requireMember(json, "delimiter", where), "pre_tokenizer.delimiter");
        const char* p = d.data();
        if (d.empty())
            jsonFail("pre_tokenizer.delimiter", "empty delimiter");
        // Decodes a whole code point, so a delimiter of several bytes works. Only the first
        // character of the string is used.
        return std::make_unique<CharDelimiter>(nextCodePoint(p, d.data() + d.size()));
    }
    // Whitespace goes first, then each punctuation mark is cut out of what remains: "hi, you"
    // gives "hi", "," and "you".
    if (type == "BertPreTokenizer") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        steps.push_back(std::make_unique<WhitespaceSplit>());
        steps.push_back(std::make_unique<Punctuation>(Behavior::Isolated));
        return std::make_unique<Chain>(std::move(steps));
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        // Null entries yield no step and are skipped, because Chain calls its steps without
        // testing for null.
        for (Json step : asArray(requireMember(json, "pretokenizers", where), "pre_tokenizer.pretokenizers"))
            if (auto p = makePreTokenizer(step))
                steps.push_back(std::move(p));
        return std::make_unique<Chain>(std::move(steps));
    }
    unknownType("pre-tokenizer", type);
}

} // namespace orvik::tok
