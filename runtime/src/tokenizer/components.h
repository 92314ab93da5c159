#pragma once

#include "tokenizer/hash_tables.h"
#include "tokenizer/json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tok {

// Receives the pieces a pre-tokenizer cuts, in order; atStart marks a piece that begins the input.
struct PieceSink {
    void* context;
    void (*call)(void* context, std::string_view piece, bool atStart);
    void operator()(std::string_view piece, bool atStart) const { call(context, piece, atStart); }
    template <class F> static PieceSink of(F& f) {
        return {&f, [](void* c, std::string_view piece, bool atStart) {
                    (*static_cast<F*>(c))(piece, atStart);
                }};
    }
};

// A string buffer borrowed from a per-thread pool, so hot paths do not allocate.
class ScratchString {
public:
    ScratchString();
    ~ScratchString();
    ScratchString(const ScratchString&) = delete;
    ScratchString& operator=(const ScratchString&) = delete;
    std::string& operator*() { return s_; }
    std::string* operator->() { return &s_; }

private:
    std::string s_;
};

// Tables are indexed by token id, so an id is kept far below what would exhaust memory; the
// largest vocabularies hold a few hundred thousand tokens.
constexpr int64_t kMaxTokenId = (int64_t(1) << 24) - 1;

// What a normalizer or pre-tokenizer may grow a text of `bytes` to. Real ones at most triple a
// text; a chain of growing steps could otherwise take a prompt past any memory.
size_t growthLimit(size_t bytes);
[[noreturn]] void grewTooMuch(std::string_view component);

class Normalizer {
public:
    virtual ~Normalizer() = default;
    // Fails with TokenizerError when the result would pass growthLimit of the text.
    std::string normalize(std::string_view text) const { return normalize(text, growthLimit(text.size())); }
    // The same with an explicit bound on the result's bytes.
    virtual std::string normalize(std::string_view text, size_t maxBytes) const = 0;
};

class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    virtual void split(std::string_view piece, bool atStart, PieceSink out) const = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(std::string_view word, std::vector<int32_t>& out) const = 0;
    const Vocabulary& vocabulary() const { return vocab_; }
    std::optional<int32_t> unknownId() const { return unk_; }

protected:
    Vocabulary vocab_;
    std::optional<int32_t> unk_;
};

// Adds the special tokens of a single sequence.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void process(std::vector<int32_t>& ids) const = 0;
};

// One step of the decoder chain over token texts.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual void decode(std::vector<std::string>& tokens) const = 0;
};

// Each takes its component's JSON; null JSON gives nullptr.
std::unique_ptr<Normalizer> makeNormalizer(Json json);
std::unique_ptr<PreTokenizer> makePreTokenizer(Json json);
std::unique_ptr<Model> makeModel(Json json);
std::unique_ptr<PostProcessor> makePostProcessor(Json json);
std::unique_ptr<Decoder> makeDecoder(Json json);

// A "pattern" of Split, Replace: {"String": ...} or {"Regex": ...}.
class Regex;
struct Pattern {
    std::string literal;
    std::shared_ptr<Regex> regex;
    static Pattern fromJson(Json json, std::string_view where);
    void findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;
    // Fails with TokenizerError, before building it, when the result would pass maxBytes.
    std::string replaceAll(std::string_view text, std::string_view content, size_t maxBytes,
                           std::string_view component) const;
};

} // namespace orvik::tok
