#include "tokenizer/components.h"
#include "tokenizer/regex.h"
#include "tokenizer/unicode.h"

#include <algorithm>

namespace orvik::tok {

namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior behaviorFrom(std::string_view name) {
    if (name == "Removed") return Behavior::Removed;
    if (name == "Isolated") return Behavior::Isolated;
    if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::MergedWithNext;
    if (name == "Contiguous") return Behavior::Contiguous;
    jsonFail("pre_tokenizer.behavior", "unknown split behavior \"" + std::string(name) + "\"");
}

using Matches = std::vector<std::pair<size_t, size_t>>;

// Cuts piece at the matches and hands the parts to out as behavior says.
void splitAt(std::string_view piece, const Matches& matches, Behavior behavior, bool invert, bool atStart, Pieces& out) {
    struct Part {
        size_t b, e;
        bool match;
    };
    thread_local std::vector<Part> parts;
    thread_local std::vector<Part> merged;
    parts.clear();
    size_t last = 0;
    for (const auto& [b, e] : matches) {
        if (b > last) parts.push_back({last, b, invert});
        parts.push_back({b, e, !invert});
        last = e;
    }
    if (last < piece.size()) parts.push_back({last, piece.size(), invert});

    merged.clear();
    switch (behavior) {
    case Behavior::Removed:
        for (const auto& p : parts)
            if (!p.match) merged.push_back(p);
        break;
    case Behavior::Isolated:
        merged = parts;
        break;
    case Behavior::MergedWithPrevious: {
        bool previousMatch = false;
        for (const auto& p : parts) {
            if (p.match && !previousMatch && !merged.empty()) merged.back().e = p.e;
            else merged.push_back(p);
            previousMatch = p.match;
        }
        break;
    }
    case Behavior::MergedWithNext: {
        bool previousMatch = false;
        for (size_t i = parts.size(); i-- > 0;) {
            const auto& p = parts[i];
            if (p.match && !previousMatch && !merged.empty()) merged.back().b = p.b;
            else merged.push_back(p);
            previousMatch = p.match;
        }
        std::reverse(merged.begin(), merged.end());
        break;
    }
    case Behavior::Contiguous:
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0 && parts[i].match == parts[i - 1].match && !merged.empty()) merged.back().e = parts[i].e;
            else merged.push_back(parts[i]);
        }
        break;
    }
    for (const auto& p : merged) out.add(piece.substr(p.b, p.e - p.b), atStart && p.b == 0);
}

template <class Pred>
void charMatches(std::string_view piece, Pred pred, Matches& out) {
    const char* begin = piece.data();
    const char* p = begin;
    const char* end = begin + piece.size();
    while (p < end) {
        const char* start = p;
        const char32_t cp = nextCodePoint(p, end);
        if (pred(cp)) out.emplace_back(static_cast<size_t>(start - begin), static_cast<size_t>(p - begin));
    }
}

Matches& scratchMatches() {
    thread_local Matches matches;
    matches.clear();
    return matches;
}

class Split final : public PreTokenizer {
public:
    Split(Pattern pattern, Behavior behavior, bool invert) : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        pattern_.findAll(piece, matches);
        splitAt(piece, matches, behavior_, invert_, atStart, out);
    }

private:
    Pattern pattern_;
    Behavior behavior_;
    bool invert_;
};

constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
public:
    ByteLevel(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
        if (useRegex) regex_ = std::make_unique<Regex>(kGpt2Pattern);
    }
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        thread_local std::string spaced;
        if (addPrefixSpace_ && !piece.starts_with(' ')) {
            spaced.assign(1, ' ');
            spaced.append(piece);
            piece = spaced;
        }
        if (!regex_) {
            addMapped(piece, atStart, out);
            return;
        }
        auto& matches = scratchMatches();
        regex_->findAll(piece, matches);
        size_t last = 0;
        for (const auto& [b, e] : matches) {
            if (b > last) addMapped(piece.substr(last, b - last), atStart && last == 0, out);
            addMapped(piece.substr(b, e - b), atStart && b == 0, out);
            last = e;
        }
        if (last < piece.size()) addMapped(piece.substr(last), atStart && last == 0, out);
    }

private:
    static void addMapped(std::string_view text, bool atStart, Pieces& out) {
        if (text.empty()) return;
        const auto begin = static_cast<uint32_t>(out.buffer.size());
        for (const char c : text) out.buffer.append(byteToChars(static_cast<unsigned char>(c)));
        out.spans.push_back({begin, static_cast<uint32_t>(out.buffer.size()), atStart});
    }

    bool addPrefixSpace_;
    std::unique_ptr<Regex> regex_;
};

class Metaspace final : public PreTokenizer {
public:
    enum class Prepend { Always, First, Never };
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        thread_local std::string text;
        text.clear();
        const bool prepend = (prepend_ == Prepend::Always || (prepend_ == Prepend::First && atStart)) &&
                             !piece.starts_with(' ') && !piece.starts_with(replacement_);
        if (prepend) text.append(replacement_);
        for (const char c : piece) {
            if (c == ' ') text.append(replacement_);
            else text.push_back(c);
        }
        if (!split_) {
            out.add(text, atStart);
            return;
        }
        auto& matches = scratchMatches();
        size_t at = 0;
        while ((at = text.find(replacement_, at)) != std::string::npos) {
            matches.emplace_back(at, at + replacement_.size());
            at += replacement_.size();
        }
        splitAt(text, matches, Behavior::MergedWithNext, false, atStart, out);
    }

private:
    std::string replacement_;
    Prepend prepend_;
    bool split_;
};

class Digits final : public PreTokenizer {
public:
    explicit Digits(bool individual) : individual_(individual) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        charMatches(piece, [](char32_t c) { return c >= '0' && c <= '9'; }, matches);
        splitAt(piece, matches, individual_ ? Behavior::Isolated : Behavior::Contiguous, false, atStart, out);
    }

private:
    bool individual_;
};

class Punctuation final : public PreTokenizer {
public:
    explicit Punctuation(Behavior behavior) : behavior_(behavior) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        charMatches(piece, isPunctuation, matches);
        splitAt(piece, matches, behavior_, false, atStart, out);
    }

private:
    Behavior behavior_;
};

class WhitespaceSplit final : public PreTokenizer {
public:
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        charMatches(piece, isWhitespace, matches);
        splitAt(piece, matches, Behavior::Removed, false, atStart, out);
    }
};

class CharDelimiter final : public PreTokenizer {
public:
    explicit CharDelimiter(char32_t delimiter) : delimiter_(delimiter) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        charMatches(piece, [this](char32_t c) { return c == delimiter_; }, matches);
        splitAt(piece, matches, Behavior::Removed, false, atStart, out);
    }

private:
    char32_t delimiter_;
};

class Whitespace final : public PreTokenizer {
public:
    Whitespace() : regex_(R"(\w+|[^\w\s]+)") {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        auto& matches = scratchMatches();
        regex_.findAll(piece, matches);
        splitAt(piece, matches, Behavior::Removed, true, atStart, out);
    }

private:
    Regex regex_;
};

class Chain final : public PreTokenizer {
public:
    explicit Chain(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void split(std::string_view piece, bool atStart, Pieces& out) const override {
        if (steps_.empty()) {
            out.add(piece, atStart);
            return;
        }
        Pieces stages[2];
        Pieces* current = &stages[0];
        current->clear();
        current->add(piece, atStart);
        for (size_t i = 0; i < steps_.size(); ++i) {
            Pieces* next = i + 1 == steps_.size() ? &out : &stages[(i + 1) % 2];
            if (next != &out) next->clear();
            for (const auto& span : current->spans) steps_[i]->split(current->text(span), span.atStart, *next);
            current = next;
        }
    }

private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

} // namespace

std::unique_ptr<PreTokenizer> makePreTokenizer(Json json) {
    if (isNull(json)) return nullptr;
    const std::string_view where = "pre_tokenizer";
    const auto type = typeOf(json, where);
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>(boolOr(json, "add_prefix_space", true, where), boolOr(json, "use_regex", true, where));
    if (type == "Split")
        return std::make_unique<Split>(Pattern::fromJson(requireMember(json, "pattern", where), "pre_tokenizer.pattern"),
                                       behaviorFrom(stringOr(json, "behavior", "Isolated", where)), boolOr(json, "invert", false, where));
    if (type == "Metaspace") {
        std::string replacement(stringOr(json, "replacement", "\xE2\x96\x81", where));
        if (replacement.empty()) jsonFail("pre_tokenizer.replacement", "empty replacement");
        auto prepend = Metaspace::Prepend::Always;
        if (auto scheme = member(json, "prepend_scheme")) {
            const auto s = asString(*scheme, "pre_tokenizer.prepend_scheme");
            if (s == "always") prepend = Metaspace::Prepend::Always;
            else if (s == "first") prepend = Metaspace::Prepend::First;
            else if (s == "never") prepend = Metaspace::Prepend::Never;
            else jsonFail("pre_tokenizer.prepend_scheme", "unknown scheme \"" + std::string(s) + "\"");
        } else if (!boolOr(json, "add_prefix_space", true, where)) {
            prepend = Metaspace::Prepend::Never;
        }
        return std::make_unique<Metaspace>(std::move(replacement), prepend, boolOr(json, "split", true, where));
    }
    if (type == "Digits") return std::make_unique<Digits>(boolOr(json, "individual_digits", false, where));
    if (type == "Punctuation") return std::make_unique<Punctuation>(behaviorFrom(stringOr(json, "behavior", "Isolated", where)));
    if (type == "Whitespace") return std::make_unique<Whitespace>();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (type == "CharDelimiterSplit") {
        const auto d = asString(requireMember(json, "delimiter", where), "pre_tokenizer.delimiter");
        const char* p = d.data();
        if (d.empty()) jsonFail("pre_tokenizer.delimiter", "empty delimiter");
        return std::make_unique<CharDelimiter>(nextCodePoint(p, d.data() + d.size()));
    }
    if (type == "BertPreTokenizer") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        steps.push_back(std::make_unique<WhitespaceSplit>());
        steps.push_back(std::make_unique<Punctuation>(Behavior::Isolated));
        return std::make_unique<Chain>(std::move(steps));
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (Json step : asArray(requireMember(json, "pretokenizers", where), "pre_tokenizer.pretokenizers"))
            if (auto p = makePreTokenizer(step)) steps.push_back(std::move(p));
        return std::make_unique<Chain>(std::move(steps));
    }
    unknownType("pre-tokenizer", type);
}

} // namespace orvik::tok
