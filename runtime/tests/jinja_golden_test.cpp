// Renders every recorded case and compares byte for byte with python3-jinja2's render
// (tools/jinja-goldens/record.py wrote runtime/tests/data/jinja/goldens.json).

#include "jinja/interpreter.h"
#include "jinja/parser.h"
#include "orvik/chat_template.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

using orvik::jinja::Value;

// Replays the cases of one JSON file: one test takes those with an inline template, the other
// those that name a template file under a data folder, and each skips the rest. Every render runs
// inside capture, which turns template exceptions into an Outcome, and check holds that against
// the text, raised message or error the case records. Model templates go through the public class
// when their variables fit it, otherwise straight to the interpreter. A minimum count at the end
// keeps a test from passing with few or no cases.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns null when the key is absent, which callers use to tell kinds of cases apart. The object
// must be a dict, and the tests keep the parsed file in a local variable while they use these
// pointers.
const Value* field(const Value& object, std::string_view key) {
    return object.asDict()->find(key);
}

Value goldens() {
    auto path = std::filesystem::path(ORVIK_SOURCE_DIR) / "runtime/tests/data/jinja/goldens.json";
    return orvik::jinja::fromJson(readText(path));
}

// Month and day of year count from 0 and the year from 1900. The weekday and day of year are set
// by hand and must follow the date: 31 + 28 days of earlier months plus 13 give 72.
std::tm fixedClock() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 26;
    t.tm_sec = 53;
    t.tm_wday = 6;
    t.tm_yday = 72;
    return t;
}

// The public API carries string contents and the four standard variables only.
bool fitsPublicApi(const Value& vars) {
    for (const auto& [k, v] : vars.asDict()->items) {
        const std::string& key = k.asString();
        if (key == "messages") {
            for (const auto& m : v.asList()->items) {
                // ChatMessage is filled with a role and a content only, so a further entry would
                // be lost on the public path.
                if (m.asDict()->items.size() != 2)
                    return false;
                const Value* content = field(m, "content");
                if (!content || !content->isString())
                    return false;
            }
        } else if (key != "add_generation_prompt" && key != "bos_token" && key != "eos_token" &&
                   key != "enable_thinking") {
            return false;
        }
    }
    return true;
}

// Call this only when fitsPublicApi holds. It also needs messages, both tokens and
// add_generation_prompt to be present, as their pointers are used unchecked.
std::string renderPublic(const orvik::ChatTemplate& tpl, const Value& vars) {
    std::vector<orvik::ChatMessage> messages;
    for (const auto& m : field(vars, "messages")->asList()->items)
        messages.push_back({field(m, "role")->asString(), field(m, "content")->asString()});
    orvik::TemplateContext context;
    context.bosToken = field(vars, "bos_token")->asString();
    context.eosToken = field(vars, "eos_token")->asString();
    // Left unset when the case has no such variable, so that the template sees it as undefined
    // rather than false.
    if (const Value* t = field(vars, "enable_thinking"))
        context.enableThinking = t->asBool();
    return tpl.render(messages, field(vars, "add_generation_prompt")->asBool(), context);
}

// An empty error means the render succeeded; raised tells a template's own raise_exception from an
// error of the engine.
struct Outcome {
    std::string output;
    std::string error;
    bool raised = false;
};

// The handler for raised errors comes first, so the general one cannot take them and leave the
// flag unset. Other exception types pass through and fail the test.
template <typename F> Outcome capture(F f) {
    Outcome o;
    try {
        o.output = f();
    } catch (const orvik::jinja::RaisedError& e) {
        o.raised = true;
        o.error = e.what();
    } catch (const orvik::ChatTemplateError& e) {
        o.error = e.what();
    }
    return o;
}

void check(const Value& c, const Outcome& got) {
    if (const Value* expected = field(c, "expected")) {
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.output, expected->asString());
    } else if (const Value* raises = field(c, "raises")) {
        EXPECT_TRUE(got.raised) << got.error;
        EXPECT_EQ(got.error, raises->asString());
    } else {
        // Only the presence of an error is checked, not its wording; the recorded one just makes
        // the failure readable. A message raised by the template does not count.
        EXPECT_FALSE(got.error.empty())
            << "expected a " << field(c, "error")->asString() << ", rendered: " << got.output;
        EXPECT_FALSE(got.raised);
    }
}

TEST(JinjaGolden, FeatureTemplatesRenderAsJinjaDoes) {
    Value all = goldens();
    int checked = 0;
    for (const auto& c : field(all, "cases")->asList()->items) {
        const Value* source = field(c, "template");
        if (!source)
            continue;
        SCOPED_TRACE(field(c, "name")->asString());
        Outcome got = capture([&] {
            orvik::jinja::RenderOptions options;
            // A fixed time makes templates that print the current date repeatable.
            options.clock = fixedClock;
            orvik::jinja::Interpreter interpreter(orvik::jinja::parse(source->asString()), options);
            return interpreter.render(*field(c, "vars"));
        });
        check(c, got);
        ++checked;
    }
    EXPECT_GT(checked, 20);
}

TEST(JinjaGolden, RealModelTemplatesRenderAsJinjaDoes) {
    const std::string dataDir = ORVIK_TEST_DATA_DIR;
    if (dataDir.empty())
        GTEST_SKIP() << "ORVIK_TEST_DATA_DIR is not set";
    Value all = goldens();
    std::map<std::string, orvik::ChatTemplate> templates;
    int checked = 0;
    for (const auto& c : field(all, "cases")->asList()->items) {
        const Value* file = field(c, "file");
        if (!file)
            continue;
        SCOPED_TRACE(field(c, "name")->asString());
        auto folder = (std::filesystem::path(dataDir) / file->asString()).parent_path();
        ASSERT_TRUE(std::filesystem::exists(folder / "tokenizer_config.json")) << "missing " << folder;
        // Several cases may share a model folder, so each template is loaded once and kept for the
        // rest of the test.
        auto it = templates.find(folder.string());
        if (it == templates.end())
            it = templates.emplace(folder.string(), orvik::ChatTemplate::fromFolder(folder.string())).first;
        const Value& vars = *field(c, "vars");
        Outcome got = capture([&] {
            if (fitsPublicApi(vars))
                return renderPublic(it->second, vars);
            // Variables the public class cannot carry, such as list contents, still exercise the
            // template text loaded from the folder.
            orvik::jinja::Interpreter interpreter(orvik::jinja::parse(it->second.source()), {});
            return interpreter.render(vars);
        });
        check(c, got);
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

} // namespace
