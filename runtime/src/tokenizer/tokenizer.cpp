/*
 * Turns text into token ids and back, from the settings in tokenizer.json and the optional
 * tokenizer_config.json. Encoding repairs invalid UTF-8, cuts the text at the added tokens matched
 * as given, normalizes each remaining part, cuts again at the tokens matched after normalization,
 * and sends what is left through the pre-tokenizer to the model; the post-processor then works on
 * the whole id list. Decoding looks up the text of each id and lets the decoder rewrite the list
 * before it is joined. Impl is filled once by load, and the encoding and decoding methods are
 * const. StreamingDecoder adds state on top, decoding a short window of ids again on each push and
 * returning just the new text.
 */
#include "orvik/tokenizer.h"

#include "orvik/model_files.h"
#include "tokenizer/components.h"
#include "tokenizer/unicode.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unordered_map>

namespace orvik {

using namespace tok;

namespace {

struct AddedToken {
    std::string content;
    int32_t id = 0;
    bool special = false;
    // lstrip and rstrip make a match swallow the whitespace next to it. singleWord rejects a match
    // that touches a letter, digit or underscore.
    bool lstrip = false;
    bool rstrip = false;
    bool singleWord = false;
    // Chooses the trie: true means the token is searched for in normalized text, false in the
    // input as given.
    bool normalized = false;
};

// Finds the longest added token starting at a position.
class TokenTrie {
public:
    // Walks the text byte by byte from the root, adding nodes where the path ends. Empty text is
    // ignored, since it would otherwise match everywhere.
    void add(std::string_view text, int32_t index) {
        if (text.empty())
            return;
        int32_t node = 0;
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            auto& kids = nodes_[node].next;
            auto it = std::find_if(kids.begin(), kids.end(), [b](const auto& k) { return k.first == b; });
            if (it == kids.end()) {
                // The link is stored before nodes_ grows, because growing may move the nodes and
                // leave kids dangling. The size before growth is the index the new node will get.
                kids.emplace_back(b, static_cast<int32_t>(nodes_.size()));
                node = static_cast<int32_t>(nodes_.size());
                nodes_.emplace_back();
            } else {
                node = it->second;
            }
        }
        // With duplicate texts the first one added keeps the node.
        if (nodes_[node].token < 0)
            nodes_[node].token = index;
        first_[static_cast<unsigned char>(text[0])] = true;
    }
    // The root exists from the start, so a single node means no token was added.
    bool empty() const { return nodes_.size() == 1; }
    bool mayStart(unsigned char b) const { return first_[b]; }
    // (length, token index) of the longest match at pos, or index -1.
    std::pair<size_t, int32_t> longest(std::string_view text, size_t pos) const {
        std::pair<size_t, int32_t> best{0, -1};
        int32_t node = 0;
        for (size_t i = pos; i < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            const auto& kids = nodes_[node].next;
            auto it = std::find_if(kids.begin(), kids.end(), [b](const auto& k) { return k.first == b; });
            if (it == kids.end())
                break;
            node = it->second;
            // A hit does not end the walk, as a longer token may follow. With "<a>" and "<a>bc"
            // stored, the text "<a>bd" walks on to "b", fails at "d" and still returns length 3
            // for "<a>".
            if (nodes_[node].token >= 0)
                best = {i + 1 - pos, nodes_[node].token};
        }
        return best;
    }

private:
    struct Node {
        int32_t token = -1;
        std::vector<std::pair<unsigned char, int32_t>> next;
    };
    std::vector<Node> nodes_{1};
    // Marks the first bytes of the stored tokens, so that a scan can reject most positions without
    // walking the trie.
    bool first_[256] = {};
};

bool isWordChar(char32_t cp) {
    return cp == '_' || isAlphanumeric(cp);
}

// Decodes the character that ends at pos and sets start to its first byte, by stepping back over
// continuation bytes. At pos 0 it returns 0 and leaves start at 0.
char32_t charBefore(std::string_view text, size_t pos, size_t& start) {
    start = pos;
    if (pos == 0)
        return 0;
    do
        --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
    const char* p = text.data() + start;
    return nextCodePoint(p, text.data() + pos);
}

// Decodes the character at pos and sets next to the offset behind it. pos must be inside the text;
// the callers compare it with the size first.
char32_t charAt(std::string_view text, size_t pos, size_t& next) {
    const char* p = text.data() + pos;
    const char32_t cp = nextCodePoint(p, text.data() + text.size());
    next = static_cast<size_t>(p - text.data());
    return cp;
}

// Loading fills tens of megabytes of fresh memory once and frees it (the file's padded copy,
// the parser's tape): in huge pages that is a few faults instead of thousands, which would
// dominate loading. The tables the tokenizer keeps stay on ordinary pages.
void preferHugePages(const void* p, size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // Rounds inward to 2 MiB borders, so that memory shared with neighbours is left alone. For 6
    // MiB starting at 3 MiB, begin is 4 MiB and end is 8 MiB; a small block may leave nothing to
    // advise.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    // The result is ignored because this is a hint: loading works the same on ordinary pages.
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

std::optional<std::string> readFile(const std::string& folder, const std::string& name, size_t maxBytes) {
    // File errors are rethrown as TokenizerError, so callers of the tokenizer meet one type for
    // them.
    try {
        return readModelFile(folder, name, maxBytes);
    } catch (const ModelFileError& e) {
        throw TokenizerError(e.what());
    }
}

// tokenizer.json straight into the parser's padded buffer; nullopt when there is none.
std::optional<size_t> readPadded(const std::string& folder, simdjson::padded_string& text) {
    try {
        return readModelFileInto(folder, "tokenizer.json", kMaxTokenizerFileBytes, [&](size_t size) {
            text = simdjson::padded_string(size);
            // The advice must come before the contents are read in, since it is the first touch of
            // a page that decides how it is backed.
            preferHugePages(text.data(), size);
            return text.data();
        });
    } catch (const ModelFileError& e) {
        throw TokenizerError(e.what());
    }
}

// bos_token and friends: a text, null, or an object with "content".
std::string specialText(simdjson::ondemand::value value, std::string_view key) {
    // Always throws; the return type is there so that it can stand in a return statement.
    const auto fail = [&]() -> std::string {
        throw TokenizerError("tokenizer_config.json: \"" + std::string(key) +
                             "\" must be a text or an object with \"content\"");
    };
    simdjson::ondemand::json_type type;
    if (value.type().get(type))
        fail();
    std::string_view text;
    switch (type) {
    case simdjson::ondemand::json_type::null:
        // null gives the same empty text as a missing key, which load takes as not set.
        return {};
    case simdjson::ondemand::json_type::string:
        if (value.get_string().get(text))
            fail();
        return std::string(text);
    case simdjson::ondemand::json_type::object: {
        simdjson::ondemand::object object;
        if (value.get_object().get(object))
            fail();
        // Other fields are passed over, and an object that has no "content" ends in fail.
        for (auto field : object) {
            std::string_view name;
            if (field.unescaped_key().get(name))
                fail();
            if (name == "content") {
                if (field.value().get_string().get(text))
                    fail();
                return std::string(text);
            }
        }
        return fail();
    }
    default:
        return fail();
    }
}

// Read lazily: these files hold numbers too big for 64 bits, which only matter when parsed.
void readConfig(std::string_view json, std::string& bos, std::string& eos, std::string& unk) {
    // The parser reads a little past the end of its input, so the text is copied into a buffer
    // with padding.
    simdjson::padded_string text(json);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    auto error = parser.iterate(text).get(doc);
    if (!error)
        error = doc.get_object().get(object);
    if (!error) {
        // Only the three wanted values are converted. An error leaves the loop and is reported
        // below together with those from opening the document.
        for (auto field : object) {
            std::string_view key;
            if ((error = field.unescaped_key().get(key)))
                break;
            simdjson::ondemand::value value;
            if ((error = field.value().get(value)))
                break;
            if (key == "bos_token")
                bos = specialText(value, key);
            else if (key == "eos_token")
                eos = specialText(value, key);
            else if (key == "unk_token")
                unk = specialText(value, key);
        }
    }
    if (error)
        throw TokenizerError(std::string("tokenizer_config.json is not valid JSON: ") +
                             simdjson::error_message(error));
}

bool usesByteFallback(Json decoder) {
    auto type = member(decoder, "type");
    std::string_view name;
    if (!type || type->get(name) != simdjson::SUCCESS)
        return false;
    if (name == "ByteFallback")
        return true;
    // A decoder may be a sequence of others, which can be sequences themselves, so the search is
    // recursive and stops at the first hit.
    if (auto steps = member(decoder, "decoders")) {
        simdjson::dom::array list;
        if (steps->get(list) == simdjson::SUCCESS)
            for (Json step : list)
                if (usesByteFallback(step))
                    return true;
    }
    return false;
}

bool isByteToken(std::string_view t) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    };
    // Accepts exactly six characters, such as "<0x0A>", with the two hex digits at positions 3 and
    // 4. The size test comes first and keeps the indexing in range.
    return t.size() == 6 && t.starts_with("<0x") && t[5] == '>' && hex(t[3]) && hex(t[4]);
}

} // namespace

struct Tokenizer::Impl {
    std::unique_ptr<Normalizer> normalizer;
    std::unique_ptr<PreTokenizer> preTokenizer;
    std::unique_ptr<Model> model;
    std::unique_ptr<PostProcessor> postProcessor;
    std::unique_ptr<Decoder> decoder;

    std::vector<AddedToken> added;
    std::unordered_map<std::string, int32_t> addedByText;
    // Indexed by token id; the value is a position in added. Its size is vocabBound, so ids need a
    // range check before use.
    std::vector<int32_t> addedIndexById; // -1: not an added token
    TokenTrie rawTrie;                   // matched on the input as given
    TokenTrie normalizedTrie;            // matched after normalization
    // One past the highest id of the vocabulary and the added tokens, not a count of tokens.
    size_t vocabBound = 0;
    bool byteFallbackDecoder = false; // byte tokens decode as a group, so the last one may be incomplete

    std::string bos, eos, unk;
    // An id stays empty when its text is not set or is no known token, so a bos text can exist
    // without a bosId.
    std::optional<int32_t> bosId, eosId, unkId;

    void load(simdjson::padded_string_view tokenizerJson, std::string_view configJson);
    void encodeInto(std::string_view text, std::vector<int32_t>& ids) const;
    void encodeSegment(std::string_view text, bool atStart, std::vector<int32_t>& ids) const;
    void encodeNormalized(std::string_view text, bool atStart, std::vector<int32_t>& ids) const;
    std::string decode(const int32_t* ids, size_t n, bool skipSpecial) const;

    const AddedToken* addedById(int32_t id) const {
        if (id < 0 || static_cast<size_t>(id) >= addedIndexById.size() || addedIndexById[id] < 0)
            return nullptr;
        return &added[addedIndexById[id]];
    }
    // Added tokens come before the vocabulary, so an added token's id wins when both hold the same
    // text.
    std::optional<int32_t> find(std::string_view token) const {
        if (auto it = addedByText.find(std::string(token)); it != addedByText.end())
            return it->second;
        return model->vocabulary().find(token);
    }

    // Cuts text at the added tokens of trie; text parts go to onText(part, offset), tokens to ids.
    template <class OnText>
    void splitOnAdded(const TokenTrie& trie, std::string_view text, std::vector<int32_t>& ids,
                      OnText onText) const {
        // This path hands over the text even when it is empty, while the scan below passes on
        // non-empty parts alone.
        if (trie.empty()) {
            onText(text, 0);
            return;
        }
        // Everything before textStart has been handed out already; i is where the next token is
        // looked for.
        size_t textStart = 0;
        size_t i = 0;
        while (i < text.size()) {
            if (!trie.mayStart(static_cast<unsigned char>(text[i]))) {
                ++i;
                continue;
            }
            const auto [length, index] = trie.longest(text, i);
            if (index < 0) {
                ++i;
                continue;
            }
            const AddedToken& token = added[index];
            size_t start = i, end = i + length, step = 0;
            if (token.singleWord) {
                // The neighbours of the bare match are tested, before any whitespace is swallowed.
                // A single-word "cat" is rejected in "concat" because of the "n", and accepted
                // where it begins or ends the text. step is needed only as an output argument.
                const bool before = start == 0 || !isWordChar(charBefore(text, start, step));
                const bool after = end == text.size() || !isWordChar(charAt(text, end, step));
                if (!before || !after) {
                    ++i;
                    continue;
                }
            }
            if (token.lstrip) {
                size_t prev = 0;
                // Stops at textStart, so whitespace that an earlier token took with rstrip is not
                // claimed twice.
                while (start > textStart && isWhitespace(charBefore(text, start, prev)))
                    start = prev;
            }
            if (token.rstrip) {
                size_t next = 0;
                while (end < text.size() && isWhitespace(charAt(text, end, next)))
                    end = next;
            }
            if (start > textStart)
                onText(text.substr(textStart, start - textStart), textStart);
            ids.push_back(token.id);
            // In "hi  <s> x" with an lstrip token "<s>", the match is at 4 and start moves back to
            // 2. "hi" goes out with offset 0, then the id, and the scan resumes at 7, leaving " x"
            // with offset 7.
            textStart = i = end;
        }
        if (textStart < text.size())
            onText(text.substr(textStart), textStart);
    }
};

// Builds the model and its companions first, then the added tokens, and reads the configuration
// last, because looking up bos, eos and unk needs both the added tokens and the vocabulary.
void Tokenizer::Impl::load(simdjson::padded_string_view tokenizerJson, std::string_view configJson) {
    simdjson::dom::parser parser;
    // Allocating ahead of parse makes the buffers exist while still untouched, which is when the
    // huge page advice helps. If this fails just the advice is skipped; parse runs either way and
    // has its error checked.
    if (parser.allocate(tokenizerJson.size()) == simdjson::SUCCESS &&
        parser.doc.allocate(tokenizerJson.size()) == simdjson::SUCCESS) {
        const size_t capacity = tokenizerJson.size();
        preferHugePages(parser.doc.tape.get(), capacity * sizeof(uint64_t));
        preferHugePages(parser.doc.string_buf.get(), capacity * 5 / 3);
        preferHugePages(parser.implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
    }
    simdjson::dom::element root;
    if (auto error = parser.parse(tokenizerJson).get(root))
        throw TokenizerError(std::string("tokenizer.json is not valid JSON: ") +
                             simdjson::error_message(error));
    if (root.type() != simdjson::dom::element_type::OBJECT)
        throw TokenizerError("tokenizer.json: expected an object");

    auto component = [&](std::string_view key) {
        simdjson::dom::element value;
        // Only a missing key gives nullopt. A key with the value null is passed on to the function
        // that builds the component.
        if (root.at_key(key).get(value) != simdjson::SUCCESS)
            return std::optional<simdjson::dom::element>();
        return std::optional<simdjson::dom::element>(value);
    };
    auto model = component("model");
    if (!model)
        throw TokenizerError("tokenizer.json: missing \"model\"");
    // The local variable model hides the member, hence this-> here and below.
    this->model = makeModel(*model);
    if (auto n = component("normalizer"))
        normalizer = makeNormalizer(*n);
    if (auto p = component("pre_tokenizer"))
        preTokenizer = makePreTokenizer(*p);
    if (auto p = component("post_processor"))
        postProcessor = makePostProcessor(*p);
    if (auto d = component("decoder")) {
        decoder = makeDecoder(*d);
        byteFallbackDecoder = usesByteFallback(*d);
    }

    vocabBound = this->model->vocabulary().idBound();
    if (auto list = member(root, "added_tokens")) {
        for (Json entry : asArray(*list, "added_tokens")) {
            AddedToken t;
            const std::string_view where = "added_tokens";
            const int64_t id = asInt(requireMember(entry, "id", where), "added_tokens.id");
            // The check precedes the narrowing to 32 bits and also bounds addedIndexById, which is
            // sized by the highest id.
            if (id < 0 || id > kMaxTokenId)
                jsonFail(where, "id out of range");
            t.id = static_cast<int32_t>(id);
            t.content = std::string(asString(requireMember(entry, "content", where), "added_tokens.content"));
            if (t.content.empty())
                jsonFail(where, "empty content");
            t.special = boolOr(entry, "special", false, where);
            t.lstrip = boolOr(entry, "lstrip", false, where);
            t.rstrip = boolOr(entry, "rstrip", false, where);
            t.singleWord = boolOr(entry, "single_word", false, where);
            // Unless the file says otherwise, special tokens are matched in the raw input and
            // others after normalization. special must therefore be read first.
            t.normalized = boolOr(entry, "normalized", !t.special, where);
            added.push_back(std::move(t));
        }
    }
    // A pass of its own, since vocabBound must be final before the index table is sized. With a
    // vocabulary bound of 32000 and an added id of 32005 it becomes 32006.
    for (size_t i = 0; i < added.size(); ++i) {
        const auto& t = added[i];
        // emplace keeps the first id when two entries have the same text.
        addedByText.emplace(t.content, t.id);
        vocabBound = std::max(vocabBound, static_cast<size_t>(t.id) + 1);
    }
    addedIndexById.assign(vocabBound, -1);
    for (size_t i = 0; i < added.size(); ++i) {
        const auto& t = added[i];
        // Entries that share an id resolve to the first of them when decoding, yet each text still
        // goes into a trie and encodes to that id.
        if (addedIndexById[t.id] < 0)
            addedIndexById[t.id] = static_cast<int32_t>(i);
        // The token's own text is normalized like the input will be, or it could not match: under
        // a lowercasing normalizer "Foo" has to be stored as "foo". The stored index still leads
        // to the original content.
        if (t.normalized && normalizer)
            normalizedTrie.add(normalizer->normalize(t.content), static_cast<int32_t>(i));
        else if (t.normalized)
            normalizedTrie.add(t.content, static_cast<int32_t>(i));
        else
            rawTrie.add(t.content, static_cast<int32_t>(i));
    }

    if (!configJson.empty())
        readConfig(configJson, bos, eos, unk);
    if (!bos.empty())
        bosId = find(bos);
    if (!eos.empty())
        eosId = find(eos);
    // A configured unk text decides the id. Without one the model names the id, and the text is
    // then taken from the vocabulary.
    unkId = unk.empty() ? this->model->unknownId() : find(unk);
    if (unk.empty() && unkId)
        unk = std::string(*this->model->vocabulary().text(*unkId));
}

void Tokenizer::Impl::encodeInto(std::string_view text, std::vector<int32_t>& ids) const {
    // Offset 0 tells a part that opens the input from one that follows an added token: in "<s>hi"
    // the part "hi" has offset 3 and does not count as the start.
    splitOnAdded(rawTrie, text, ids,
                 [&](std::string_view part, size_t offset) { encodeSegment(part, offset == 0, ids); });
}

void Tokenizer::Impl::encodeSegment(std::string_view text, bool atStart, std::vector<int32_t>& ids) const {
    // Declared out here because text is pointed at it and must stay valid until the end of the
    // method.
    std::string normalized;
    if (normalizer) {
        normalized = normalizer->normalize(text);
        text = normalized;
    }
    // Without such tokens the segment goes on whole.
    if (normalizedTrie.empty()) {
        encodeNormalized(text, atStart, ids);
        return;
    }
    // Both conditions are needed, since offsets here count from the segment: a later segment also
    // has a part at offset 0, but it does not open the input.
    splitOnAdded(normalizedTrie, text, ids, [&](std::string_view part, size_t offset) {
        encodeNormalized(part, atStart && offset == 0, ids);
    });
}

void Tokenizer::Impl::encodeNormalized(std::string_view text, bool atStart, std::vector<int32_t>& ids) const {
    // Normalization can leave nothing of a segment that had text.
    if (text.empty())
        return;
    // Without a pre-tokenizer the whole part reaches the model as one piece.
    if (!preTokenizer) {
        model->tokenize(text, ids);
        return;
    }
    auto toModel = [this, &ids](std::string_view word, bool) {
        model->tokenize(word, ids);
    };
    preTokenizer->split(text, atStart, PieceSink::of(toModel));
}

// Ids known to neither the added tokens nor the vocabulary are dropped without an error, so the
// list may be shorter than n.
std::string Tokenizer::Impl::decode(const int32_t* ids, size_t n, bool skipSpecial) const {
    std::vector<std::string> tokens;
    tokens.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (const AddedToken* t = addedById(ids[i])) {
            // Special tokens are removed before the decoder runs, so it treats the first token
            // that remains as the first of the text.
            if (!(skipSpecial && t->special))
                tokens.push_back(t->content);
        } else if (auto text = model->vocabulary().text(ids[i])) {
            tokens.emplace_back(*text);
        }
    }
    // The decoder changes the list in place. Without one, tokens are joined by single spaces: "a",
    // "b" gives "a b".
    if (decoder)
        decoder->decode(tokens);
    else if (tokens.size() > 1)
        for (size_t i = 1; i < tokens.size(); ++i)
            tokens[i] = " " + tokens[i];
    std::string out;
    for (const auto& t : tokens)
        out.append(t);
    return out;
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::shared_ptr<Tokenizer> Tokenizer::fromJsonText(std::string_view tokenizerJson,
                                                   std::string_view configJson) {
    auto impl = std::make_unique<Impl>();
    // The parser needs padding behind the text, which a plain view cannot promise, so a padded
    // copy is made that lives until load returns.
    impl->load(simdjson::padded_string(tokenizerJson), configJson);
    return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::shared_ptr<Tokenizer> Tokenizer::fromFolder(const std::string& folder) {
    simdjson::padded_string padded;
    const auto size = readPadded(folder, padded);
    if (!size)
        throw TokenizerError("tokenizer.json is missing or unreadable");
    // The configuration is optional; without it there are no bos and eos texts.
    const auto configJson = readFile(folder, "tokenizer_config.json", kMaxConfigFileBytes);
    auto impl = std::make_unique<Impl>();
    // A file that shrank while being read ends where the reading did.
    impl->load(simdjson::padded_string_view(padded.data(), *size, padded.size() + simdjson::SIMDJSON_PADDING),
               configJson ? std::string_view(*configJson) : std::string_view());
    return std::shared_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<int32_t> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    // Holds the repaired copy that text may point to, so it must outlive the encoding. Valid input
    // is not copied.
    std::string valid;
    if (!isValidUtf8(text)) {
        valid = toValidUtf8(text);
        text = valid;
    }
    std::vector<int32_t> ids;
    // A guess of one token per three bytes, so 300 bytes reserve 104 places; the list grows if
    // more are needed.
    ids.reserve(text.size() / 3 + 4);
    impl_->encodeInto(text, ids);
    // Runs on the finished list, after the ids of all parts have been joined.
    if (addSpecialTokens && impl_->postProcessor)
        impl_->postProcessor->process(ids);
    return ids;
}

std::string Tokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    return impl_->decode(ids.data(), ids.size(), skipSpecialTokens);
}

std::optional<int32_t> Tokenizer::tokenToId(std::string_view token) const {
    return impl_->find(token);
}

// Gives the stored form of one token without running the decoder, so it can differ from what
// decode returns for the same id.
std::optional<std::string> Tokenizer::idToToken(int32_t id) const {
    if (const AddedToken* t = impl_->addedById(id))
        return t->content;
    if (auto text = impl_->model->vocabulary().text(id))
        return std::string(*text);
    return std::nullopt;
}

std::optional<int32_t> Tokenizer::bosTokenId() const {
    return impl_->bosId;
}
std::optional<int32_t> Tokenizer::eosTokenId() const {
    return impl_->eosId;
}
std::optional<int32_t> Tokenizer::unkTokenId() const {
    return impl_->unkId;
}
std::string Tokenizer::bosToken() const {
    return impl_->bos;
}
std::string Tokenizer::eosToken() const {
    return impl_->eos;
}
// Ids below this bound may be unused, so idToToken can still return nothing for one of them.
size_t Tokenizer::vocabSize() const {
    return impl_->vocabBound;
}

// Only added tokens carry the flag; an id found in the vocabulary alone is never special.
bool Tokenizer::isSpecial(int32_t id) const {
    const AddedToken* t = impl_->addedById(id);
    return t && t->special;
}

Tokenizer::StreamingDecoder::StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                              bool skipSpecialTokens)
    : tokenizer_(std::move(tokenizer)), skipSpecial_(skipSpecialTokens) {}

// Between calls, prefixText_ is the decoding of the ids from prefixStart_ up to readOffset_, whose
// text has been returned already. The ids from readOffset_ on are still held back.
std::string Tokenizer::StreamingDecoder::push(int32_t id) {
    ids_.push_back(id);
    // Decoding from one id back keeps what decoders do to a first token out of the new text.
    std::string text =
        tokenizer_->impl_->decode(ids_.data() + prefixStart_, ids_.size() - prefixStart_, skipSpecial_);
    // No new text, as after a skipped special token, or text that no longer extends the prefix.
    // The offsets stay put, so the id is decoded again with the next one.
    if (text.size() <= prefixText_.size() || !text.starts_with(prefixText_))
        return {};
    // Hold back a character that may still be completing; a long run of them cannot be.
    constexpr size_t kMaxHeld = 16;
    // The difference counts the pending ids including this one, so up to 15 are held and the
    // sixteenth is let through.
    if (ids_.size() - readOffset_ < kMaxHeld) {
        // These bytes are U+FFFD, the replacement character, taken here as the sign of a character
        // whose bytes have not all arrived.
        if (text.ends_with("\xEF\xBF\xBD"))
            return {};
        // A byte token is held even if the text looks complete, because the next one may join its
        // group and change the result. "<0x0A>" thus waits for a token of another kind, the limit
        // above or flush.
        if (tokenizer_->impl_->byteFallbackDecoder && !tokenizer_->impl_->addedById(id)) {
            auto token = tokenizer_->impl_->model->vocabulary().text(id);
            if (token && isByteToken(*token))
                return {};
        }
    }
    std::string chunk = text.substr(prefixText_.size());
    // The window moves on to the ids that produced this chunk. With no decoder and the tokens "a",
    // "b", "c", the second push decodes "a b" and returns " b"; the third starts from "b", decodes
    // "b c" and returns " c".
    prefixStart_ = readOffset_;
    readOffset_ = ids_.size();
    // Decoded afresh rather than cut from text, since these ids now come first and a decoder may
    // treat a first token differently.
    prefixText_ =
        tokenizer_->impl_->decode(ids_.data() + prefixStart_, readOffset_ - prefixStart_, skipSpecial_);
    // Ids before the window are no longer needed.
    if (prefixStart_ > 4096) {
        // Erasing in large batches avoids shifting the list on each push while still bounding its
        // length.
        ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(prefixStart_));
        // Both offsets move by the same amount and so keep pointing at the same ids; prefixText_
        // remains valid.
        readOffset_ -= prefixStart_;
        prefixStart_ = 0;
    }
    return chunk;
}

// Returns whatever push was holding, complete or not, since no further id will finish it.
std::string Tokenizer::StreamingDecoder::flush() {
    std::string text =
        tokenizer_->impl_->decode(ids_.data() + prefixStart_, ids_.size() - prefixStart_, skipSpecial_);
    std::string chunk = text.starts_with(prefixText_) ? text.substr(prefixText_.size()) : std::string();
    // The full reset lets the same object start on a new sequence with the same tokenizer and
    // settings.
    ids_.clear();
    prefixStart_ = readOffset_ = 0;
    prefixText_.clear();
    return chunk;
}

} // namespace orvik
