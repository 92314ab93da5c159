// Normalizers, pre-tokenizers, decoders and small whole tokenizers against what the reference
// recorded for them.
#include "tokenizer/components.h"
#include "tokenizer_cases.h"

#include <gtest/gtest.h>

namespace {

using namespace tokenizer_cases;
using orvik::tok::Json;

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts)
        s += "[" + p + "]";
    return s;
}

std::vector<std::string> strings(Json list) {
    std::vector<std::string> out;
    simdjson::dom::array array;
    if (list.get(array) != simdjson::SUCCESS)
        return out;
    for (Json v : array) {
        std::string_view s;
        if (v.get(s) == simdjson::SUCCESS)
            out.emplace_back(s);
    }
    return out;
}

class Recorded : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(
            parser_.load(std::string(ORVIK_SOURCE_DIR) + "/runtime/tests/data/tokenizer/components.json")
                .get(all_),
            simdjson::SUCCESS);
    }
    // Calls fn(component json, input, expected) for every recorded case of that kind.
    template <class Fn> int forEach(std::string_view kind, Fn fn) {
        int n = 0;
        for (Json entry : all_) {
            std::string_view k;
            if (entry["kind"].get(k) || k != kind)
                continue;
            simdjson::dom::array cases;
            if (entry["cases"].get(cases))
                continue;
            for (Json c : cases) {
                simdjson::dom::array pair;
                if (c.get(pair) || pair.size() != 2)
                    continue;
                fn(entry["json"].value_unsafe(), pair.at(0).value_unsafe(), pair.at(1).value_unsafe());
                ++n;
            }
        }
        return n;
    }

    simdjson::dom::parser parser_;
    simdjson::dom::array all_;
};

TEST_F(Recorded, Normalizers) {
    const int n = forEach("normalizer", [](Json json, Json input, Json expected) {
        const auto normalizer = orvik::tok::makeNormalizer(json);
        const std::string in(input.get_string().value_unsafe());
        EXPECT_EQ(normalizer->normalize(in), expected.get_string().value_unsafe())
            << simdjson::minify(json) << " on \"" << in << "\"";
    });
    EXPECT_GT(n, 100);
}

TEST_F(Recorded, PreTokenizers) {
    const int n = forEach("pre_tokenizer", [](Json json, Json input, Json expected) {
        const auto pre = orvik::tok::makePreTokenizer(json);
        const std::string in(input.get_string().value_unsafe());
        std::vector<std::string> pieces;
        auto collect = [&](std::string_view piece, bool) {
            pieces.emplace_back(piece);
        };
        pre->split(in, true, orvik::tok::PieceSink::of(collect));
        EXPECT_EQ(joined(pieces), joined(strings(expected)))
            << simdjson::minify(json) << " on \"" << in << "\"";
    });
    EXPECT_GT(n, 60);
}

TEST_F(Recorded, Decoders) {
    const int n = forEach("decoder", [](Json json, Json input, Json expected) {
        const auto decoder = orvik::tok::makeDecoder(json);
        auto tokens = strings(input);
        const std::string in = joined(tokens);
        decoder->decode(tokens);
        std::string text;
        for (const auto& t : tokens)
            text += t;
        EXPECT_EQ(text, expected.get_string().value_unsafe()) << simdjson::minify(json) << " on " << in;
    });
    EXPECT_GT(n, 80);
}

TEST_F(Recorded, SmallTokenizers) {
    int tokenizers = 0;
    for (Json entry : all_) {
        std::string_view kind, name;
        if (entry["kind"].get(kind) || kind != "tokenizer")
            continue;
        ++tokenizers;
        ASSERT_EQ(entry["name"].get(name), simdjson::SUCCESS);
        const auto tokenizer =
            orvik::Tokenizer::fromJsonText(simdjson::minify(entry["tokenizer"].value_unsafe()),
                                           simdjson::minify(entry["config"].value_unsafe()));
        simdjson::dom::array cases;
        ASSERT_EQ(entry["cases"].get(cases), simdjson::SUCCESS);
        for (Json c : cases) {
            simdjson::dom::object object;
            ASSERT_EQ(c.get(object), simdjson::SUCCESS);
            const Case recorded = readCase(object);
            const auto problems = check(tokenizer, recorded);
            EXPECT_TRUE(problems.empty()) << describe(std::string(name), recorded, problems);
        }
    }
    EXPECT_EQ(tokenizers, 4);
}

} // namespace

namespace {

struct SplitCase {
    const char* json;
    const char* input;
    bool atStart;
    const char* pieces;
};

// What the tokenizers library documents for each behaviour, and the Unicode reading of \w.
const SplitCase kSplits[] = {
    {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":false})",
     "the-final--countdown", true, "[the][final][countdown]"},
    {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Isolated","invert":false})",
     "the-final--countdown", true, "[the][-][final][-][-][countdown]"},
    {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithPrevious","invert":false})",
     "the-final--countdown", true, "[the-][final-][-][countdown]"},
    {R"({"type":"Split","pattern":{"String":"-"},"behavior":"MergedWithNext","invert":false})",
     "the-final--countdown", true, "[the][-final][-][-countdown]"},
    {R"({"type":"Split","pattern":{"String":"-"},"behavior":"Contiguous","invert":false})",
     "the-final--countdown", true, "[the][-][final][--][countdown]"},
    {R"({"type":"Split","pattern":{"Regex":"-+"},"behavior":"MergedWithNext","invert":false})", "-a--b-",
     true, "[-a][--b][-]"},
    {R"({"type":"Split","pattern":{"Regex":"[a-z]+"},"behavior":"Removed","invert":true})", "ab, cd!", true,
     "[ab][cd]"},
    {R"({"type":"Split","pattern":{"Regex":"[a-z]+"},"behavior":"Isolated","invert":true})", "ab, cd!", true,
     "[ab][, ][cd][!]"},
    {R"({"type":"Split","pattern":{"Regex":"x*"},"behavior":"Isolated","invert":false})", "axxb", true,
     "[a][xx][b]"},
    {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})", "Hey friend!", true,
     "[▁Hey][▁friend!]"},
    {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"always","split":true})", "  a", false,
     "[▁][▁a]"},
    {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"never","split":true})", "Hey friend", true,
     "[Hey][▁friend]"},
    {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false})", "a b", true,
     "[▁a▁b]"},
    {R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false})", "a b", false,
     "[a▁b]"},
    {R"({"type":"Metaspace","replacement":"▁","add_prefix_space":false})", "a b", true, "[a][▁b]"},
    {R"({"type":"Punctuation","behavior":"Isolated"})", "a__b--c", true, "[a][_][_][b][-][-][c]"},
    {R"({"type":"Punctuation","behavior":"Contiguous"})", "a__b--c?", true, "[a][__][b][--][c][?]"},
    {R"({"type":"Punctuation","behavior":"MergedWithPrevious"})", "a,b", true, "[a,][b]"},
    {R"({"type":"Whitespace"})", "ÀB ΣΑΣ, x", true, "[ÀB][ΣΑΣ][,][x]"},
    {R"({"type":"Whitespace"})", "你好,世界", true, "[你好][,][世界]"},
    {R"({"type":"Whitespace"})", "Hey friend!  How?!?", true, "[Hey][friend][!][How][?!?]"},
    {R"({"type":"BertPreTokenizer"})", "Hey friend!     How are you?!?", true,
     "[Hey][friend][!][How][are][you][?][!][?]"},
    {R"({"type":"CharDelimiterSplit","delimiter":"-"})", "a-b--c", true, "[a][b][c]"},
    {R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":" "},"behavior":"Removed","invert":false},{"type":"Split","pattern":{"String":"b"},"behavior":"Isolated","invert":false}]})",
     "abc abc", true, "[a][b][c][a][b][c]"},
};

TEST(TokenizerPreTokenizer, CutsAsTheBehaviourSays) {
    for (const auto& c : kSplits) {
        simdjson::dom::parser parser;
        const auto pre = orvik::tok::makePreTokenizer(parser.parse(std::string_view(c.json)).value());
        std::vector<std::string> pieces;
        auto collect = [&](std::string_view piece, bool) {
            pieces.emplace_back(piece);
        };
        pre->split(c.input, c.atStart, orvik::tok::PieceSink::of(collect));
        EXPECT_EQ(joined(pieces), c.pieces) << c.json << " on \"" << c.input << "\"";
    }
}

} // namespace
