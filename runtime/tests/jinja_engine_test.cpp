// Loading templates from model folders, syntax errors, and the sandbox's limits.

#include "jinja/interpreter.h"
#include "jinja/parser.h"
#include "orvik/chat_template.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace {

namespace fs = std::filesystem;

// Drives the chat template engine through its public class and, where limits or deep values
// matter, through the parser and interpreter directly. Folder tests write files into a fresh
// temporary directory, load from it, and delete it when the object goes out of scope; the others
// start from a source string. The error tables pair a template with a fragment that must occur in
// the exception's text, so the wording around a fragment may vary. Syntax problems must surface
// while loading, before any render, and runtime problems only while rendering.
class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        // Two random numbers keep test processes running at the same time out of each other's
        // folder, since create_directories accepts one that already exists.
        path_ = fs::temp_directory_path() / ("orvik-jinja-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        // The overload taking an error code does not report a failed removal by throwing, which in
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    void write(const std::string& name, const std::string& text) const {
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before a test loads it. Binary mode keeps line ends as given.
        std::ofstream(path_ / name, std::ios::binary) << text;
    }
    std::string path() const { return path_.string(); }

private:
    fs::path path_;
};

// Expected renders depend on these two messages: "2" is their count, "Hi" the last content, and
// the raise_exception test needs the first role to be system.
const std::vector<orvik::ChatMessage> kHistory = {{"system", "Be kind."}, {"user", "Hi"}};

TEST(JinjaFolder, FindsTheTemplateWhereModelsKeepIt) {
    struct Case {
        const char* name;
        const char* config;    // tokenizer_config.json, or null
        const char* jinjaFile; // chat_template.jinja, or null
        const char* expected;  // render of kHistory, or null when no template is found
    };
    // The model_max_length here is about 1e30, far beyond 64 bits, and must not stop the config
    // from loading. The jinja file ending in a newline renders as plain "Hi", so one trailing
    // newline is dropped.
    const Case cases[] = {
        {"text in config", R"({"chat_template": "{% for m in messages %}{{ m.role }};{% endfor %}"})",
         nullptr, "system;user;"},
        {"named list takes default",
         R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "{{ messages | length }}"}]})",
         nullptr, "2"},
        {"jinja file when config has none",
         R"({"bos_token": "<s>", "model_max_length": 1000000000000000019884624838656})",
         "{{ messages[-1].content }}\n", "Hi"},
        {"jinja file without config", nullptr, "{{ bos_token }}x", "<s>x"},
        {"config names null", R"({"chat_template": null})", nullptr, nullptr},
        {"named list without default", R"({"chat_template": [{"name": "rag", "template": "x"}]})", nullptr,
         nullptr},
        {"nothing at all", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.config)
            folder.write("tokenizer_config.json", c.config);
        if (c.jinjaFile)
            folder.write("chat_template.jinja", c.jinjaFile);
        // No template at all has its own exception type, so callers can tell it from a broken one;
        // there is then nothing to render.
        if (!c.expected) {
            EXPECT_THROW(orvik::ChatTemplate::fromFolder(folder.path()), orvik::MissingChatTemplateError);
            continue;
        }
        auto tpl = orvik::ChatTemplate::fromFolder(folder.path());
        EXPECT_EQ(tpl.render(kHistory, true, {"<s>", "</s>", std::nullopt}), c.expected);
    }
}

TEST(JinjaFolder, BrokenFilesAreTemplateErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"chat_template": "{% if x %}open")", "invalid JSON"},
        {R"({"chat_template": 42})", "neither a text nor a list"},
        {R"({"chat_template": "line one\n{% for m in messages %}\n{{ m.role }"})", "line 3"},
    };
    for (const auto& [config, fragment] : cases) {
        SCOPED_TRACE(config);
        TempFolder folder;
        folder.write("tokenizer_config.json", config);
        try {
            orvik::ChatTemplate::fromFolder(folder.path());
            ADD_FAILURE() << "no error";
        } catch (const orvik::MissingChatTemplateError& e) {
            // This handler stands before the general one so that a missing-template error is
            // flagged here instead of being matched against the fragment.
            ADD_FAILURE() << "reported as missing: " << e.what();
        } catch (const orvik::ChatTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaErrors, SyntaxErrorsNameTheProblemAndLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"{% if x %}never closed",
         "line 1: unexpected end of template, expected 'elif' or 'else' or 'endif'"},
        {"ok\n\n{{ 1 + }}", "line 3: unexpected '}}'"},
        {"{% for x in %}{% endfor %}", "line 1: expected an expression"},
        {"{% endfor %}", "unknown statement 'endfor'"},
        {"{{ 'unterminated }}", "unterminated string"},
        {"a\n{# never closed", "line 2: missing end of comment tag"},
        {"{% include 'other.jinja' %}", "'include' is not allowed"},
        {"{% import 'macros' as m %}", "'import' is not allowed"},
        {"{% extends 'base' %}", "'extends' is not allowed"},
        {"{{ x ? y }}", "unexpected character '?'"},
        {"{% raw %}no end", "missing end of raw directive"},
        {"{{ [1, 2][:1, 0] }}", "a slice cannot be part of a tuple subscript"},
        {"a\n{% break %}", "line 2: 'break' outside of a loop"},
        {"{% for x in y %}{% macro m() %}{% continue %}{% endmacro %}{% endfor %}",
         "'continue' outside of a loop"},
    };
    const std::string deep = "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}";
    // These blocks are never closed either, so the depth error has to come up before the parser
    // reaches the end and complains about a missing endif.
    const std::string deepBlocks = [] {
        std::string s;
        for (int i = 0; i < 500; ++i)
            s += "{% if true %}";
        return s;
    }();
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        try {
            orvik::ChatTemplate::fromSource(source);
            ADD_FAILURE() << "parsed";
        } catch (const orvik::ChatTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    for (const auto& source : {deep, deepBlocks}) {
        try {
            orvik::ChatTemplate::fromSource(source);
            ADD_FAILURE() << "parsed";
        } catch (const orvik::ChatTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find("nests too deeply"), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaErrors, RuntimeErrorsNameTheLine) {
    // Where a case has two expressions, the first must succeed: printing an undefined attribute
    // gives nothing, and the error comes from the second. 9223372036854775807 is the largest
    // signed 64-bit integer, so adding 1 must be an error rather than wrap around.
    const std::pair<const char*, const char*> cases[] = {
        {"\n\n{{ messages[0].content + 1 }}", "line 3: can only concatenate str (not \"int\") to str"},
        {"{{ nothing.here }}", "'nothing' is undefined"},
        {"{{ 1 / 0 }}", "division by zero"},
        {"{{ messages | tojson }}{{ undefined_thing | tojson }}", "not JSON serializable"},
        {"{% set x = [1, 2] %}{{ x.append(3) }}", "unsafe"},
        {"{{ messages.__class__ }}{{ 'a' < 1 }}", "'<' not supported between instances of 'str' and 'int'"},
        {"{{ 'x' | no_such_filter }}", "no filter named 'no_such_filter'"},
        {"{{ 1 is no_such_test }}", "no test named 'no_such_test'"},
        {"{% for a, b in [1] %}{% endfor %}", "not iterable"},
        {"{{ 9223372036854775807 + 1 }}", "integer result too large"},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        // Loading stays outside the try block: an error thrown here fails the test instead of
        // passing as a runtime error.
        auto tpl = orvik::ChatTemplate::fromSource(source);
        try {
            tpl.render(kHistory, false, {});
            ADD_FAILURE() << "rendered";
        } catch (const orvik::ChatTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaErrors, RaiseExceptionCarriesTheTemplatesMessage) {
    auto tpl =
        orvik::ChatTemplate::fromSource("{% if messages[0].role == 'system' %}{{ raise_exception('System "
                                        "role not supported') }}{% endif %}ok");
    try {
        tpl.render(kHistory, false, {});
        ADD_FAILURE() << "rendered";
    } catch (const orvik::ChatTemplateError& e) {
        // The whole text is compared, because a template's own message must arrive without a line
        // number or other prefix.
        EXPECT_STREQ(e.what(), "System role not supported");
    }
    // The same object renders again after the failure, so an aborted render must leave nothing
    // behind in the template.
    EXPECT_EQ(tpl.render({{"user", "Hi"}}, false, {}), "ok");
}

TEST(JinjaSandbox, HostileTemplatesStopAtALimit) {
    // The cases are sized around these numbers. 1000 * 1000 loop turns exceed 200,000 steps;
    // 45,000 turns stay under 50,000 items, but their 26 bytes each make 1,170,000, above the
    // 1,048,576 allowed.
    orvik::jinja::Limits limits;
    limits.maxSteps = 200'000;
    limits.maxOutputBytes = 1 << 20;
    limits.maxItems = 50'000;
    // Work inside one expression must count too. Joining s with itself makes 800,000 characters,
    // under the output limit and never printed, and the loop turns only 1000 times, yet it must
    // end as "ran too long". The same holds for copying a list of 40,000 items 1000 times.
    const std::pair<const char*, const char*> cases[] = {
        {"{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}", "ran too long"},
        {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "recursed too deeply"},
        {"{% macro f() %}{% call f() %}{% endcall %}{% endmacro %}{{ f() }}", "recursed too deeply"},
        {"{{ 'x' * 100000000 }}", "output is too large"},
        {"{{ [1] * 100000000 }}", "list that is too long"},
        {"{% set ns = namespace(s='xx') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
         "too large"},
        {"{% for i in range(45000) %}{{ 'abcdefghijklmnopqrstuvwxyz' }}{% endfor %}", "output is too large"},
        {"{{ range(1000000) | length }}", "Range too big"},
        {"{% set s = 'x' * 400000 %}{% for i in range(1000) %}{{ '' if (s ~ s) else '' }}{% endfor %}",
         "ran too long"},
        {"{% set l = [0] * 40000 %}{% for i in range(1000) %}{{ l | list | length }}{% endfor %}",
         "ran too long"},
        {"{{ 'a'.ljust(100000000) }}", "too large"},
        {"{{ 'a' | indent(100000) | indent(100000) }}{{ '%100000000s' % 'x' }}", "too large"},
    };
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        orvik::jinja::RenderOptions options;
        options.limits = limits;
        // Using the interpreter directly lets the test pass its own limits.
        orvik::jinja::Interpreter interpreter(orvik::jinja::parse(source), options);
        try {
            interpreter.render(orvik::jinja::Value::dict());
            ADD_FAILURE() << "rendered";
        } catch (const orvik::ChatTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// Freeing a chain this deep with one nested destructor call per level could exhaust the stack and
// crash, so the "freed" cases pass only if the values are released some other way. Printing,
// comparing and sorting must instead give up with an error.
TEST(JinjaSandbox, DeepOrSelfHoldingValuesFailToPrintAndFreeWithoutDeepStack) {
    // Each loop nests a value 100,000 deep within the default limits.
    const std::string deepList =
        "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}";
    // A null message means the render must succeed. The chains run through lists, dicts and
    // methods taken from lists, as each kind has to be freed. In the last case a namespace holds
    // itself twice, so printing branches in two at every level; either a depth or a size error
    // will do, hence the short fragment.
    const std::pair<std::string, const char*> cases[] = {
        {deepList + "freed", nullptr},
        {"{% set ns = namespace(d={}) %}{% for i in range(100000) %}{% set ns.d = {'a': ns.d} %}{% endfor "
         "%}freed",
         nullptr},
        {"{% set ns = namespace(f=none) %}{% for i in range(100000) %}{% set ns.f = [ns.f].count %}{% endfor "
         "%}freed",
         nullptr},
        {deepList + "{{ ns.x }}", "the value nests too deeply"},
        {deepList + "{{ ns.x == ns.x }}", "the value nests too deeply"},
        {deepList + "{{ [ns.x] | sort }}{{ ns.x < ns.x }}", "the value nests too deeply"},
        {"{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", "the value nests too deeply"},
        {"{% set ns = namespace() %}{% set ns.a = ns %}{% set ns.b = ns %}{{ ns | string | length }}",
         "the value"},
    };
    for (const auto& [source, message] : cases) {
        // The sources differ at their ends, so the last 40 characters identify a case. A source
        // shorter than that would make the subtraction wrap and substr throw.
        SCOPED_TRACE(source.substr(source.size() - 40));
        orvik::jinja::Interpreter interpreter(orvik::jinja::parse(source), {});
        try {
            const std::string out = interpreter.render(orvik::jinja::Value::dict());
            EXPECT_EQ(message, nullptr) << "rendered";
            EXPECT_EQ(out, "freed");
        } catch (const orvik::ChatTemplateError& e) {
            // ASSERT leaves the test here, because the search below must not be given a null
            // pointer.
            ASSERT_NE(message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

TEST(JinjaSandbox, TemplatesSeeOnlyTheirVariables) {
    // Nothing reaches files, the environment or Python internals; unknown names are undefined.
    auto tpl = orvik::ChatTemplate::fromSource(
        "[{{ os }}][{{ environ }}][{{ open }}][{{ messages.__class__ }}][{{ ''.__class__ }}]"
        "[{{ tools is defined }}][{{ enable_thinking is defined }}][{{ self }}][{{ cycler }}]");
    EXPECT_EQ(tpl.render(kHistory, false, {}), "[][][][][][False][False][][]");
    // An explicit false differs from an unset value: here the variable exists and prints "False",
    // while above it was not defined.
    orvik::TemplateContext thinking{"", "", false};
    EXPECT_EQ(orvik::ChatTemplate::fromSource("{{ enable_thinking }}").render(kHistory, false, thinking),
              "False");
}

// Zero items repeated any number of times are still zero, so the huge counts must neither allocate
// nor trip a limit. The product runs left to right, so [0] * 0 is already empty. The output is the
// outer brackets around "[]", "" and "[]".
TEST(JinjaSandbox, RepeatingAnEmptyValueBuildsNothing) {
    auto tpl = orvik::ChatTemplate::fromSource(
        "[{{ [] * 800000000000 }}{{ '' * 800000000000 }}{{ [0] * 0 * 800000000000 }}]");
    EXPECT_EQ(tpl.render(kHistory, false, {}), "[[][]]");
}

} // namespace
