/*
 * Turns words into token ids by one of four models, which makeModel picks from the JSON: merging
 * neighbouring symbols by rank, finding the best-scoring split, taking the longest matching piece,
 * or looking up the whole word. Each constructor loads the vocabulary before anything that refers
 * to it and throws on bad input. After that, tokenize appends ids to out and leaves what is
 * already there. The first two models put a WordCache in front of their work; its shared map is
 * the state that threads change while tokenizing, guarded by a mutex.
 */
#include "tokenizer/components.h"
#include "tokenizer/unicode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>

namespace orvik::tok {

namespace {

// Being transparent, together with std::equal_to<>, lets shared_ be searched with a string_view
// without building a std::string.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return static_cast<size_t>(hashBytes(s)); }
};

// Ids of words seen before: a small direct-mapped cache per thread in front of one shared by all
// threads, which is cleared when it grows too big.
class WordCache {
public:
    // Numbers start at 1 while a fresh Local has owner 0, so a thread's first use fills its
    // entries. A number is not reused, so a new cache can't inherit entries from a destroyed one.
    WordCache() : owner_(nextOwner_.fetch_add(1)) {}

    // Tries the thread's own entry without a lock, then the shared map; a hit there is copied into
    // the local entry, so the next lookup of the word on this thread can do without the lock.
    bool find(std::string_view word, std::vector<int32_t>& out) const {
        const uint64_t h = hashBytes(word);
        Local& local = localFor(owner_);
        Local::Entry& e = local.entries[h & (Local::kSize - 1)];
        if (e.used && e.hash == h && e.key == word) {
            out.insert(out.end(), e.ids.begin(), e.ids.end());
            return true;
        }
        // Held through the copying, since another thread's insert may clear the map and destroy
        // the ids being read.
        std::lock_guard lock(mutex_);
        auto it = shared_.find(word);
        if (it == shared_.end())
            return false;
        out.insert(out.end(), it->second.begin(), it->second.end());
        remember(e, h, word, it->second.data(), it->second.size());
        return true;
    }
    void insert(std::string_view word, const int32_t* ids, size_t n) const {
        const uint64_t h = hashBytes(word);
        remember(localFor(owner_).entries[h & (Local::kSize - 1)], h, word, ids, n);
        std::lock_guard lock(mutex_);
        // Dropping everything only costs working words out again; no result depends on an entry
        // being present.
        if (shared_.size() >= kMaxEntries)
            shared_.clear();
        // Two threads may have worked out the same word at once; the entry that came first stays,
        // and both hold the same ids.
        shared_.try_emplace(std::string(word), ids, ids + n);
    }

private:
    struct Local {
        static constexpr size_t kSize = 8192;
        struct Entry {
            bool used = false;
            uint64_t hash = 0;
            std::string key;
            std::vector<int32_t> ids;
        };
        uint64_t owner = 0;
        std::vector<Entry> entries;
    };
    // The calling thread's cache, emptied when it last served another tokenizer.
    static Local& localFor(uint64_t owner) {
        // Shared by all WordCache objects on this thread, so using two tokenizers in turn empties
        // it at each switch.
        thread_local Local local;
        if (local.owner != owner) {
            local.entries.assign(Local::kSize, {});
            local.owner = owner;
        }
        return local;
    }
    static void remember(Local::Entry& e, uint64_t h, std::string_view word, const int32_t* ids, size_t n) {
        e.used = true;
        e.hash = h;
        e.key.assign(word);
        e.ids.assign(ids, ids + n);
    }

    static constexpr size_t kMaxEntries = 200'000;
    static inline std::atomic<uint64_t> nextOwner_{1};
    const uint64_t owner_;
    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::vector<int32_t>, StringHash, std::equal_to<>> shared_;
};

// In bytes. Longer words skip the cache in both directions, which bounds the memory an entry
// takes.
constexpr size_t kMaxCachedWord = 128;

void readVocabObject(Json json, Vocabulary& vocab, std::string_view where) {
    auto object = asObject(json, where);
    vocab.reserve(object.size());
    for (auto [key, value] : object) {
        const int64_t id = asInt(value, where);
        // Checked while still 64 bits wide, before the cast to int32_t below could change the
        // number.
        if (id < 0 || id > kMaxTokenId)
            jsonFail(where, "id out of range for \"" + std::string(key) + "\"");
        if (!vocab.add(key, static_cast<int32_t>(id)))
            jsonFail(where,
                     "\"" + std::string(key) + "\" or its id " + std::to_string(id) + " appears twice");
    }
}

// Two upper-case hex digits, as in <0x0A> for a newline: six characters and the terminator fit the
// buffer.
std::string byteToken(unsigned char b) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "<0x%02X>", b);
    return buffer;
}

// Splits a word into characters, then joins neighbouring symbols by the ranked merges until none
// applies. The short and the long route merge in the same order, so a word's length affects speed,
// not ids.
class Bpe final : public Model {
public:
    explicit Bpe(Json json) {
        const std::string_view where = "model";
        readVocabObject(requireMember(json, "vocab", where), vocab_, "model.vocab");
        // The prefix must be known before readMerges, as resolve strips it from right-hand texts.
        prefix_ = std::string(stringOr(json, "continuing_subword_prefix", "", where));
        suffix_ = std::string(stringOr(json, "end_of_word_suffix", "", where));
        fuseUnk_ = boolOr(json, "fuse_unk", false, where);
        byteFallback_ = boolOr(json, "byte_fallback", false, where);
        ignoreMerges_ = boolOr(json, "ignore_merges", false, where);
        if (auto unk = member(json, "unk_token")) {
            const auto text = asString(*unk, "model.unk_token");
            unk_ = vocab_.find(text);
            if (!unk_)
                jsonFail("model.unk_token", "\"" + std::string(text) + "\" is not in the vocabulary");
        }
        // A byte without a token gets -1, which makes initialSymbols reject the fallback for
        // characters containing it.
        if (byteFallback_) {
            for (int b = 0; b < 256; ++b) {
                auto id = vocab_.find(byteToken(static_cast<unsigned char>(b)));
                byteIds_[b] = id ? *id : -1;
            }
        }
        readMerges(requireMember(json, "merges", where));
    }

    void tokenize(std::string_view word, std::vector<int32_t>& out) const override {
        if (word.empty())
            return;
        // A word that is itself in the vocabulary is taken whole; any other still goes through the
        // merges.
        if (ignoreMerges_) {
            if (auto id = vocab_.find(word)) {
                out.push_back(*id);
                return;
            }
        }
        const bool cacheable = word.size() <= kMaxCachedWord;
        if (cacheable && cache_.find(word, out))
            return;
        // Earlier words may have left ids in out; only those from here on belong to this word and
        // may be cached.
        const size_t start = out.size();
        thread_local std::vector<int32_t> symbols;
        initialSymbols(word, symbols);
        if (symbols.size() <= 48)
            mergeShort(symbols);
        else
            mergeLong(symbols);
        out.insert(out.end(), symbols.begin(), symbols.end());
        if (cacheable)
            cache_.insert(word, out.data() + start, out.size() - start);
    }

private:
    // Resolving merges to ids is most of the loading work; it is read-only, so it is shared out.
    void readMerges(Json json) {
        const auto list = asArray(json, "model.merges");
        const size_t count = list.size();
        // Sized in advance so that each worker writes its own range of elements and no lock is
        // needed.
        std::vector<Resolved> resolved(count);
        // hardware_concurrency may return 0, which clamp raises to 1. Short lists stay on the
        // calling thread.
        const size_t workers =
            count < 20'000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::string> errors(workers);
        auto work = [&](size_t part) {
            // Neighbouring parts share a bound, so nothing is skipped or done twice: 50,000 merges
            // and 4 workers give part 1 the range 12,500 to 25,000.
            const size_t begin = count * part / workers, end = count * (part + 1) / workers;
            try {
                std::string merged;
                size_t i = 0;
                for (Json entry : list) {
                    if (i >= end)
                        break;
                    if (i >= begin)
                        resolved[i] = resolve(entry, merged);
                    ++i;
                }
            } catch (const TokenizerError& e) {
                // An exception leaving a thread's function would end the process, so the text is
                // carried back and thrown after the joins.
                errors[part] = e.what();
            }
        };
        std::vector<std::thread> threads;
        for (size_t part = 1; part < workers; ++part)
            threads.emplace_back(work, part);
        work(0);
        for (auto& t : threads)
            t.join();
        // Parts are in file order and each stops at its first failure, so the error thrown is the
        // earliest in the list.
        for (const auto& error : errors)
            if (!error.empty())
                throw TokenizerError(error);
        mergeTable_.reserve(resolved.size());
        // A merge's rank is its position in the list, so this loop must run in order after the
        // workers have joined. A repeated pair uses up a rank though its entry is dropped.
        int32_t rank = 0;
        for (const auto& r : resolved)
            mergeTable_.add(r.left, r.right, {rank++, r.id});
    }

    struct Resolved {
        int32_t left, right, id;
    };

    // Accepts both spellings of a merge, the line "a b" and the list ["a", "b"]. The merged text
    // goes into a buffer lent by the caller and reused from entry to entry.
    Resolved resolve(Json entry, std::string& merged) const {
        std::string_view left, right;
        std::string_view line;
        if (entry.get(line) == simdjson::SUCCESS) {
            const size_t space = line.find(' ');
            if (space == std::string_view::npos || space == 0 || space + 1 >= line.size())
                jsonFail("model.merges", "\"" + std::string(line) + "\" is not a pair");
            left = line.substr(0, space);
            right = line.substr(space + 1);
        } else {
            auto pair = asArray(entry, "model.merges");
            if (pair.size() != 2)
                jsonFail("model.merges", "a merge must hold two texts");
            left = asString(pair.at(0).value_unsafe(), "model.merges");
            right = asString(pair.at(1).value_unsafe(), "model.merges");
        }
        const auto a = vocab_.find(left);
        const auto b = vocab_.find(right);
        if (!a || !b)
            jsonFail("model.merges", "\"" + std::string(!a ? left : right) + "\" is not in the vocabulary");
        merged.assign(left);
        // Only the right side loses its prefix: with "##", "##a" and "##b" join to "##ab".
        merged.append(!prefix_.empty() && right.starts_with(prefix_) ? right.substr(prefix_.size()) : right);
        const auto id = vocab_.find(merged);
        if (!id)
            jsonFail("model.merges", "\"" + merged + "\" is not in the vocabulary");
        return {*a, *b, *id};
    }

    // Gives one symbol per character where the vocabulary has it, otherwise its bytes, otherwise
    // the unknown token; with none of these the character is dropped.
    void initialSymbols(std::string_view word, std::vector<int32_t>& symbols) const {
        symbols.clear();
        bool lastUnk = false;
        thread_local std::string piece;
        size_t i = 0;
        while (i < word.size()) {
            const size_t n =
                std::min<size_t>(utf8Length(static_cast<unsigned char>(word[i])), word.size() - i);
            const std::string_view ch = word.substr(i, n);
            std::optional<int32_t> id;
            if (prefix_.empty() && suffix_.empty()) {
                id = vocab_.find(ch);
            } else {
                // With suffix "</w>" and no prefix, "cat" is looked up as "c", "a" and "t</w>".
                // The prefix goes on every character but the first.
                piece.clear();
                if (i > 0)
                    piece.append(prefix_);
                piece.append(ch);
                if (i + n == word.size())
                    piece.append(suffix_);
                id = vocab_.find(piece);
            }
            i += n;
            if (id) {
                symbols.push_back(*id);
                lastUnk = false;
                continue;
            }
            if (byteFallback_) {
                bool all = true;
                for (const char c : ch)
                    all = all && byteIds_[static_cast<unsigned char>(c)] >= 0;
                if (all) {
                    for (const char c : ch)
                        symbols.push_back(byteIds_[static_cast<unsigned char>(c)]);
                    lastUnk = false;
                    continue;
                }
            }
            if (!unk_)
                continue;
            // With fuse_unk a run of unknown characters yields one id; a known symbol in between
            // starts a new run.
            if (!(fuseUnk_ && lastUnk))
                symbols.push_back(*unk_);
            lastUnk = true;
        }
    }

    // Lowest rank first, leftmost among equals; quadratic but fast for the usual short word.
    void mergeShort(std::vector<int32_t>& s) const {
        // With h, u, g and merges (u, g) at rank 0 and (h, ug) at rank 1, the first round gives h,
        // ug and the second hug.
        while (s.size() > 1) {
            int32_t bestRank = std::numeric_limits<int32_t>::max();
            size_t bestPos = 0;
            int32_t bestId = -1;
            for (size_t i = 0; i + 1 < s.size(); ++i) {
                const auto* m = mergeTable_.find(s[i], s[i + 1]);
                if (m && m->rank < bestRank) {
                    bestRank = m->rank;
                    bestPos = i;
                    bestId = m->id;
                }
            }
            if (bestId < 0)
                return;
            s[bestPos] = bestId;
            s.erase(s.begin() + static_cast<std::ptrdiff_t>(bestPos) + 1);
        }
    }

    // The same order of merges through a heap, for long words.
    void mergeLong(std::vector<int32_t>& s) const {
        // A linked list laid over an array: nodes never move, so an index stays valid and still
        // orders symbols from left to right after merges.
        struct Node {
            int32_t id, prev, next;
        };
        struct Candidate {
            int32_t rank, pos, left, right, id;
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::vector<Node> nodes(s.size());
        for (size_t i = 0; i < s.size(); ++i)
            nodes[i] = {s[i], static_cast<int32_t>(i) - 1,
                        i + 1 < s.size() ? static_cast<int32_t>(i + 1) : -1};
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
        // Queues the pair starting at pos if a merge exists. The ids are stored with it so that a
        // later change of either side can be noticed.
        auto consider = [&](int32_t pos) {
            if (pos < 0 || nodes[pos].next < 0)
                return;
            const int32_t l = nodes[pos].id, r = nodes[nodes[pos].next].id;
            if (const auto* m = mergeTable_.find(l, r))
                heap.push({m->rank, pos, l, r, m->id});
        };
        for (size_t i = 0; i + 1 < s.size(); ++i)
            consider(static_cast<int32_t>(i));
        while (!heap.empty()) {
            const Candidate c = heap.top();
            heap.pop();
            Node& node = nodes[c.pos];
            // Merges don't remove outdated candidates from the heap. One counts only if both sides
            // still hold the ids it was queued with; a dead node's -1 matches none.
            if (node.id != c.left || node.next < 0 || nodes[node.next].id != c.right)
                continue;
            const int32_t gone = node.next;
            node.id = c.id;
            node.next = nodes[gone].next;
            if (node.next >= 0)
                nodes[node.next].prev = c.pos;
            nodes[gone].id = -1; // dead
            // The new symbol forms new pairs with both neighbours; other pairs are unchanged and
            // already queued.
            consider(node.prev);
            consider(c.pos);
        }
        s.clear();
        // A merge removes the right node, so node 0 survives as the start of the list. The word
        // must have had at least one symbol on entry.
        for (int32_t i = 0; i >= 0; i = nodes[i].next)
            s.push_back(nodes[i].id);
    }

    std::string prefix_, suffix_;
    bool fuseUnk_ = false, byteFallback_ = false, ignoreMerges_ = false;
    int32_t byteIds_[256] = {};
    MergeTable mergeTable_;
    WordCache cache_;
};

// Chooses the split of a word whose piece scores add up highest. A piece's id is its position in
// the list, which also indexes scores_.
class Unigram final : public Model {
public:
    explicit Unigram(Json json) {
        auto vocab = asArray(requireMember(json, "vocab", "model"), "model.vocab");
        vocab_.reserve(vocab.size());
        double minScore = std::numeric_limits<double>::max();
        int32_t id = 0;
        for (Json entry : vocab) {
            auto pair = asArray(entry, "model.vocab");
            if (pair.size() != 2)
                jsonFail("model.vocab", "an entry must be [piece, score]");
            const auto piece = asString(pair.at(0).value_unsafe(), "model.vocab");
            const double score = asDouble(pair.at(1).value_unsafe(), "model.vocab");
            if (!vocab_.add(piece, id))
                jsonFail("model.vocab", "\"" + std::string(piece) + "\" appears twice");
            scores_.push_back(score);
            minScore = std::min(minScore, score);
            maxPieceBytes_ = std::max(maxPieceBytes_, piece.size());
            ++id;
        }
        // Ten below the worst piece, so an unknown character costs more than any single piece: a
        // lowest score of -12.5 gives -22.5.
        unkScore_ = (scores_.empty() ? 0.0 : minScore) - 10.0;
        if (auto unk = member(json, "unk_id")) {
            const int64_t u = asInt(*unk, "model.unk_id");
            if (u < 0 || u >= id)
                jsonFail("model.unk_id", "out of range");
            unk_ = static_cast<int32_t>(u);
        }
        byteFallback_ = boolOr(json, "byte_fallback", false, "model");
    }

    void tokenize(std::string_view word, std::vector<int32_t>& out) const override {
        if (word.empty())
            return;
        if (word.size() <= kMaxCachedWord && cache_.find(word, out))
            return;
        const size_t first = out.size();
        // An element at i describes the best split of the first i bytes: its score, where its last
        // piece starts and that piece's id. A negative start means not reached yet.
        struct Best {
            double score = -std::numeric_limits<double>::infinity();
            int32_t start = -1;
            int32_t id = -1; // -1: unknown
        };
        const size_t n = word.size();
        std::vector<Best> best(n + 1);
        best[0].score = 0;
        best[0].start = 0;
        for (size_t i = 0; i < n;) {
            const size_t charLen = std::min<size_t>(utf8Length(static_cast<unsigned char>(word[i])), n - i);
            if (best[i].start >= 0) {
                bool single = false;
                for (size_t len = charLen; len <= maxPieceBytes_ && i + len <= n;) {
                    if (auto id = vocab_.find(word.substr(i, len))) {
                        const double s = best[i].score + scores_[*id];
                        // Take pieces a at -1, b at -2 and ab at -2.5: position 2 first gets -2.5
                        // from ab, and a then b with -3 doesn't replace it.
                        if (best[i + len].start < 0 || s > best[i + len].score)
                            best[i + len] = {s, static_cast<int32_t>(i), *id};
                        if (len == charLen)
                            single = true;
                    }
                    if (i + len >= n)
                        break;
                    len +=
                        std::min<size_t>(utf8Length(static_cast<unsigned char>(word[i + len])), n - i - len);
                }
                // An unknown step is offered only where the character has no piece of its own. One
                // of the two is thus there at each character, so the walk back below meets no gap.
                if (!single) {
                    const double s = best[i].score + unkScore_;
                    if (best[i + charLen].start < 0 || s > best[i + charLen].score)
                        best[i + charLen] = {s, static_cast<int32_t>(i), -1};
                }
            }
            i += charLen;
        }
        // Walk back, then emit in order with consecutive unknowns fused.
        std::vector<std::pair<size_t, int32_t>> path; // (start, id)
        for (size_t end = n; end > 0;) {
            const Best& b = best[end];
            path.emplace_back(static_cast<size_t>(b.start), b.id);
            end = static_cast<size_t>(b.start);
        }
        std::reverse(path.begin(), path.end());
        for (size_t k = 0; k < path.size(); ++k) {
            if (path[k].second >= 0) {
                out.push_back(path[k].second);
                continue;
            }
            size_t e = k;
            while (e + 1 < path.size() && path[e + 1].second < 0)
                ++e;
            const size_t from = path[k].first;
            const size_t to = e + 1 < path.size() ? path[e + 1].first : n;
            emitUnknown(word.substr(from, to - from), out);
            k = e;
        }
        if (word.size() <= kMaxCachedWord)
            cache_.insert(word, out.data() + first, out.size() - first);
    }

private:
    // All or nothing: one byte without a token discards the ids gathered so far, and the text
    // becomes the unknown id, or nothing if there is none.
    void emitUnknown(std::string_view text, std::vector<int32_t>& out) const {
        if (byteFallback_) {
            std::vector<int32_t> bytes;
            for (const char c : text) {
                auto id = vocab_.find(byteToken(static_cast<unsigned char>(c)));
                if (!id) {
                    bytes.clear();
                    break;
                }
                bytes.push_back(*id);
            }
            if (!bytes.empty()) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                return;
            }
        }
        if (unk_)
            out.push_back(*unk_);
    }

    std::vector<double> scores_;
    double unkScore_ = 0;
    size_t maxPieceBytes_ = 0;
    bool byteFallback_ = false;
    WordCache cache_;
};

// Takes the longest piece that matches at each point, from left to right, without going back. With
// "play" and "##ing", "playing" shrinks to "play" and continues with "##ing".
class WordPiece final : public Model {
public:
    explicit WordPiece(Json json) {
        readVocabObject(requireMember(json, "vocab", "model"), vocab_, "model.vocab");
        prefix_ = std::string(stringOr(json, "continuing_subword_prefix", "##", "model"));
        maxChars_ = static_cast<size_t>(intOr(json, "max_input_chars_per_word", 100, "model"));
        const auto unk = stringOr(json, "unk_token", "[UNK]", "model");
        unk_ = vocab_.find(unk);
        if (!unk_)
            jsonFail("model.unk_token", "\"" + std::string(unk) + "\" is not in the vocabulary");
    }

    void tokenize(std::string_view word, std::vector<int32_t>& out) const override {
        // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top bits are
        // 10.
        size_t chars = 0;
        for (const char c : word)
            chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (chars > maxChars_) {
            out.push_back(*unk_);
            return;
        }
        const size_t first = out.size();
        std::string candidate;
        size_t start = 0;
        while (start < word.size()) {
            size_t end = word.size();
            std::optional<int32_t> found;
            while (end > start) {
                candidate.clear();
                if (start > 0)
                    candidate.append(prefix_);
                candidate.append(word.substr(start, end - start));
                if ((found = vocab_.find(candidate)))
                    break;
                // Steps back a whole character so that a candidate never ends inside one.
                do
                    --end;
                while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
            }
            // One unmatched rest spoils the word: pieces already pushed are removed and a single
            // unknown id stands for all of it.
            if (!found) {
                out.resize(first);
                out.push_back(*unk_);
                return;
            }
            out.push_back(*found);
            start = end;
        }
    }

private:
    std::string prefix_;
    size_t maxChars_ = 100;
};

// Uses no cache, since a word costs one lookup. Without an unknown token, words not in the
// vocabulary give no ids.
class WordLevel final : public Model {
public:
    explicit WordLevel(Json json) {
        readVocabObject(requireMember(json, "vocab", "model"), vocab_, "model.vocab");
        if (auto unk = member(json, "unk_token")) {
            const auto text = asString(*unk, "model.unk_token");
            unk_ = vocab_.find(text);
            if (!unk_)
                jsonFail("model.unk_token", "\"" + std::string(text) + "\" is not in the vocabulary");
        }
    }
    void tokenize(std::string_view word, std::vector<int32_t>& out) const override {
        if (auto id = vocab_.find(word))
            out.push_back(*id);
        else if (unk_)
            out.push_back(*unk_);
    }
};

} // namespace

std::unique_ptr<Model> makeModel(Json json) {
    if (isNull(json))
        jsonFail("model", "missing");
    asObject(json, "model");
    // Older files leave the type out of BPE models.
    std::string_view type = "BPE";
    // A null type counts as absent. Without a type, the presence of merges is what marks a BPE
    // model.
    if (auto t = member(json, "type"))
        type = asString(*t, "model.type");
    else if (!member(json, "merges"))
        jsonFail("model", "missing \"type\"");
    if (type == "BPE")
        return std::make_unique<Bpe>(json);
    if (type == "Unigram")
        return std::make_unique<Unigram>(json);
    if (type == "WordPiece")
        return std::make_unique<WordPiece>(json);
    if (type == "WordLevel")
        return std::make_unique<WordLevel>(json);
    unknownType("model", type);
}

} // namespace orvik::tok
