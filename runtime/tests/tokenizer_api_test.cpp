// Loading errors, the special-token texts of the configuration, token lookups, and streaming.
#include "orvik/tokenizer.h"
#include "tokenizer/unicode.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using orvik::Tokenizer;
using orvik::TokenizerError;

// A byte-level tokenizer without merges: every byte is its own token, id = byte order.
std::string
byteLevelJson(const std::string& extra = "",
              const std::string& preTokenizer = R"({"type":"ByteLevel","add_prefix_space":false})") {
    std::string vocab;
    for (int b = 0; b < 256; ++b) {
        std::string ch(orvik::tok::byteToChars(static_cast<unsigned char>(b)));
        if (ch == "\"" || ch == "\\")
            ch = "\\" + ch;
        vocab += (b ? "," : "") + ("\"" + ch + "\":" + std::to_string(b));
    }
    return R"({"added_tokens":[{"id":256,"content":"<eos>","special":true},{"id":257,"content":"<think>","special":false}],)"
           R"("pre_tokenizer":)" +
           preTokenizer + R"(,"decoder":{"type":"ByteLevel"},)" + extra +
           R"("model":{"type":"BPE","vocab":{)" + vocab + R"(},"merges":[]}})";
}

std::string errorOf(const std::string& tokenizerJson, const std::string& configJson = "") {
    try {
        Tokenizer::fromJsonText(tokenizerJson, configJson);
    } catch (const TokenizerError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(TokenizerLoading, BadFilesFailNamingWhatIsWrong) {
    const std::string bpe = R"("model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})";
    const struct {
        std::string json;
        std::string config;
        std::string message;
    } cases[] = {
        {"", "", "tokenizer.json is not valid JSON"},
        {R"({"model":{"type":"BPE","vocab":{"a":0)", "", "tokenizer.json is not valid JSON"},
        {"[1,2]", "", "tokenizer.json: expected an object"},
        {R"({"normalizer":null})", "", "missing \"model\""},
        {R"({"model":{"type":"Marble","vocab":{}}})", "", "unsupported model type \"Marble\""},
        {"{" + bpe + R"(,"normalizer":{"type":"Precompiled2"}})", "",
         "unsupported normalizer type \"Precompiled2\""},
        {"{" + bpe + R"(,"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Shred"}]}})", "",
         "unsupported pre-tokenizer type \"Shred\""},
        {"{" + bpe + R"(,"post_processor":{"type":"Glue"}})", "", "unsupported post-processor type \"Glue\""},
        {"{" + bpe + R"(,"decoder":{"type":"Unzip"}})", "", "unsupported decoder type \"Unzip\""},
        {"{" + bpe + R"(,"decoder":{"kind":"Fuse"}})", "", "decoder: missing \"type\""},
        {"{" + bpe + R"(,"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(a|b"},"behavior":"Isolated"}})",
         "", "the regex \"(a|b\" does not compile"},
        {"{" + bpe + R"(,"pre_tokenizer":{"type":"Split","pattern":{"Regex":"a"},"behavior":"Sideways"}})",
         "", "unknown split behavior \"Sideways\""},
        {R"({"model":{"type":"BPE","vocab":{"a":"zero"},"merges":[]}})", "",
         "model.vocab: expected an integer"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a c"]}})", "",
         "\"c\" is not in the vocabulary"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["ac"]}})", "", "\"ac\" is not a pair"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":7}})", "", "model.merges: expected a list"},
        {R"({"model":{"type":"BPE","vocab":{"a":0,"b":0},"merges":[]}})", "", "appears twice"},
        {R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[],"unk_token":"<unk>"}})", "",
         "model.unk_token"},
        {R"({"model":{"type":"Unigram","vocab":[["a"]]}})", "",
         "model.vocab: an entry must be [piece, score]"},
        {"{" + bpe + R"(,"added_tokens":{"id":3}})", "", "added_tokens: expected a list"},
        {"{" + bpe + R"(,"added_tokens":[{"id":"x","content":"<s>"}]})", "",
         "added_tokens.id: expected an integer"},
        {"{" + bpe + "}", R"({"bos_token": 5})",
         "\"bos_token\" must be a text or an object with \"content\""},
        {"{" + bpe + "}", R"({"eos_token": )", "tokenizer_config.json is not valid JSON"},
    };
    for (const auto& c : cases) {
        const std::string message = errorOf(c.json, c.config);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.json << "\n  gave: " << message;
    }
}

TEST(TokenizerLoading, FolderWithoutTokenizerJsonFails) {
    const auto folder = std::filesystem::temp_directory_path() / "orvik-tokenizer-missing";
    std::filesystem::create_directories(folder);
    try {
        Tokenizer::fromFolder(folder.string());
        FAIL() << "loaded a folder without tokenizer.json";
    } catch (const TokenizerError& e) {
        EXPECT_STREQ(e.what(), "tokenizer.json is missing or unreadable");
    }
    std::filesystem::remove_all(folder);
}

TEST(TokenizerLoading, ReadsFolderAndConfigurationTokens) {
    const auto folder = std::filesystem::temp_directory_path() / "orvik-tokenizer-folder";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << byteLevelJson();
    // A huge integer like those real configurations hold must not stop the reading.
    std::ofstream(folder / "tokenizer_config.json")
        << R"({"model_max_length": 1000000000000000019884624838656, "bos_token": null, "eos_token": {"content": "<eos>", "lstrip": false}, "unk_token": "a"})";
    const auto t = Tokenizer::fromFolder(folder.string());
    std::filesystem::remove_all(folder);
    EXPECT_EQ(t->bosToken(), "");
    EXPECT_EQ(t->bosTokenId(), std::nullopt);
    EXPECT_EQ(t->eosToken(), "<eos>");
    EXPECT_EQ(t->eosTokenId(), 256);
    EXPECT_EQ(t->unkTokenId(), 'a');
    EXPECT_EQ(t->vocabSize(), 258u);
    EXPECT_TRUE(t->isSpecial(256));
    EXPECT_FALSE(t->isSpecial(257));
    EXPECT_FALSE(t->isSpecial('a'));
    EXPECT_EQ(t->tokenToId("<think>"), 257);
    EXPECT_EQ(t->tokenToId("Ġ"), ' ');
    EXPECT_EQ(t->tokenToId("nope"), std::nullopt);
    EXPECT_EQ(t->idToToken(256), "<eos>");
    EXPECT_EQ(t->idToToken(' '), "Ġ");
    EXPECT_EQ(t->idToToken(258), std::nullopt);
    EXPECT_EQ(t->idToToken(-1), std::nullopt);
}

TEST(TokenizerEncoding, InvalidUtf8ReadsAsReplacementCharacters) {
    const auto t = Tokenizer::fromJsonText(byteLevelJson(), "");
    const struct {
        std::string raw;
        std::string as;
    } cases[] = {
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xC0\xAF!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t->encode(c.raw, false), t->encode(c.as, false)) << c.as;
}

TEST(TokenizerEncoding, HostileRegexFailsInsteadOfHanging) {
    const auto t = Tokenizer::fromJsonText(
        byteLevelJson(
            "",
            R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(a|aa)+$"},"behavior":"Isolated"},{"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})"),
        "");
    try {
        t->encode(std::string(5000, 'a') + "b", false);
        FAIL() << "the runaway match finished";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("(a|aa)+$"), std::string::npos) << e.what();
    }
}

TEST(TokenizerDecoding, SkipsOnlyTokensFlaggedSpecial) {
    const auto t = Tokenizer::fromJsonText(byteLevelJson(), "");
    const std::vector<int32_t> ids = {257, 'h', 'i', 256};
    EXPECT_EQ(t->decode(ids, false), "<think>hi<eos>");
    EXPECT_EQ(t->decode(ids, true), "<think>hi");
    EXPECT_EQ(t->decode({'a', 999999, -5, 'b'}, false), "ab");
}

// Ids of single bytes split every multi-byte character across several pushes.
TEST(TokenizerStreaming, EmitsWholeCharactersAsSoonAsTheyAreComplete) {
    const std::shared_ptr<const Tokenizer> t = Tokenizer::fromJsonText(byteLevelJson(), "");
    const std::string text = "a€😀b";
    const std::vector<std::string> expected = {"a", "", "", "€", "", "", "", "😀", "b"};
    Tokenizer::StreamingDecoder stream(t, false);
    std::vector<std::string> chunks;
    for (const unsigned char c : text)
        chunks.push_back(stream.push(c));
    EXPECT_EQ(chunks, expected);
    EXPECT_EQ(stream.flush(), "");
}

TEST(TokenizerStreaming, FlushGivesWhatABrokenCharacterHeldBack) {
    const std::shared_ptr<const Tokenizer> t = Tokenizer::fromJsonText(byteLevelJson(), "");
    Tokenizer::StreamingDecoder stream(t, true);
    std::string all = stream.push('x');
    all += stream.push(0xE2);
    all += stream.push(0x82);
    EXPECT_EQ(all, "x");
    all += stream.flush();
    EXPECT_EQ(all, t->decode({'x', 0xE2, 0x82}, true));
    EXPECT_EQ(stream.push('y'), "y");
}

} // namespace
