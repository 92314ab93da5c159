#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <orvik/errors.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// A tokenizer read from a model folder's tokenizer.json and tokenizer_config.json. Every operation
// is const and safe to call from several threads at once.
class Tokenizer {
public:
    // Reads folder/tokenizer.json (required) and folder/tokenizer_config.json (optional).
    static std::shared_ptr<Tokenizer> fromFolder(const std::string& folder);
    // The same from the two files' texts; configJson may be empty.
    static std::shared_ptr<Tokenizer> fromJsonText(std::string_view tokenizerJson,
                                                   std::string_view configJson);

    ~Tokenizer();
    Tokenizer(const Tokenizer&) = delete;
    Tokenizer& operator=(const Tokenizer&) = delete;

    // Invalid UTF-8 in text is read as U+FFFD.
    std::vector<int32_t> encode(std::string_view text, bool addSpecialTokens) const;
    // Ids the tokenizer does not know are left out.
    std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const;

    std::optional<int32_t> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(int32_t id) const;

    std::optional<int32_t> bosTokenId() const;
    std::optional<int32_t> eosTokenId() const;
    std::optional<int32_t> unkTokenId() const;
    // Texts of the beginning- and end-of-sequence tokens, empty when the folder names none.
    std::string bosToken() const;
    std::string eosToken() const;

    // One more than the highest id of the vocabulary and the added tokens.
    size_t vocabSize() const;
    // True for added tokens flagged special; those are what decoding may skip.
    bool isSpecial(int32_t id) const;

    // Turns ids into text as they arrive. Text comes out only as whole UTF-8 characters, and the
    // chunks of push() and flush() joined equal decode() of all the ids pushed.
    class StreamingDecoder {
    public:
        StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens);
        std::string push(int32_t id);
        // Everything held back; the decoder then starts afresh.
        std::string flush();

    private:
        std::shared_ptr<const Tokenizer> tokenizer_;
        bool skipSpecial_;
        std::vector<int32_t> ids_;
        size_t prefixStart_ = 0; // first id of the context window
        size_t readOffset_ = 0;  // ids before this are already emitted
        std::string prefixText_; // decode of [prefixStart_, readOffset_)
    };

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace orvik
