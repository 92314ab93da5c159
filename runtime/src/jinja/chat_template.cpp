/*
 * Finds a model's chat template, parses it and renders conversations through it. The template text
 * comes from the model folder's config or a separate template file, or straight from the caller,
 * and each route ends in fromSource, which does the parsing. The parsed program is held through a
 * shared pointer to const, and render only supplies it with fresh variables.
 */
#include "orvik/chat_template.h"

#include "jinja/interpreter.h"
#include "jinja/parser.h"
#include "orvik/model_files.h"

namespace orvik {

namespace {

// Turns file errors into ChatTemplateError, so callers handle one family of failures; an empty
// result makes fromFolder move on to its next source.
std::optional<std::string> readFile(const std::string& folder, const std::string& name) {
    try {
        return readModelFile(folder, name, kMaxConfigFileBytes);
    } catch (const ModelFileError& e) {
        throw ChatTemplateError(e.what());
    }
}

// The template text from tokenizer_config.json's chat_template, if it names one.
std::optional<std::string> templateFromConfig(const std::string& text) {
    jinja::Value config;
    try {
        config = jinja::fromJson(text);
    } catch (const ChatTemplateError& e) {
        // Rethrown so that the message names the file at fault.
        throw ChatTemplateError(std::string("tokenizer_config.json is not valid JSON: ") + e.what());
    }
    if (!config.isDict())
        throw ChatTemplateError("tokenizer_config.json does not hold a JSON object");
    const jinja::Value* entry = config.asDict()->find(std::string_view("chat_template"));
    if (!entry || entry->isNone())
        return std::nullopt;
    if (entry->isString())
        return entry->asString();
    // With entries named "tool_use" and "default", the text of "default" is returned wherever it
    // stands; malformed entries are skipped.
    if (entry->isList()) {
        for (const auto& named : entry->asList()->items) {
            if (!named.isDict())
                continue;
            const jinja::Value* name = named.asDict()->find(std::string_view("name"));
            const jinja::Value* body = named.asDict()->find(std::string_view("template"));
            if (name && name->isString() && name->asString() == "default" && body && body->isString())
                return body->asString();
        }
        throw MissingChatTemplateError("The model's tokenizer_config.json names no default chat template");
    }
    throw ChatTemplateError(
        "chat_template in tokenizer_config.json is neither a text nor a list of named templates");
}

} // namespace

ChatTemplate::ChatTemplate(std::shared_ptr<const jinja::Program> program) : program_(std::move(program)) {}

ChatTemplate ChatTemplate::fromSource(std::string source) {
    return ChatTemplate(jinja::parse(std::move(source)));
}

ChatTemplate ChatTemplate::fromFolder(const std::string& folder) {
    // The config wins over chat_template.jinja. Only an absent file or an absent or null entry
    // falls through; bad JSON or a list without a default throws before the second file is tried.
    if (auto config = readFile(folder, "tokenizer_config.json"))
        if (auto text = templateFromConfig(*config))
            return fromSource(std::move(*text));
    if (auto text = readFile(folder, "chat_template.jinja"))
        return fromSource(std::move(*text));
    throw MissingChatTemplateError("The model has no chat template");
}

// The reference points into the parsed program, so it must not outlive the last owner of that
// program.
const std::string& ChatTemplate::source() const {
    return program_->source;
}

std::string ChatTemplate::render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt,
                                 const TemplateContext& context) const {
    using jinja::Value;
    std::vector<Value> list;
    list.reserve(messages.size());
    for (const auto& m : messages) {
        auto d = std::make_shared<jinja::DictData>();
        d->items.emplace_back(Value("role"), Value(m.role));
        d->items.emplace_back(Value("content"), Value(m.content));
        list.emplace_back(std::move(d));
    }
    auto vars = std::make_shared<jinja::DictData>();
    vars->items.emplace_back(Value("messages"), Value::list(std::move(list)));
    vars->items.emplace_back(Value("add_generation_prompt"), Value(addGenerationPrompt));
    vars->items.emplace_back(Value("bos_token"), Value(context.bosToken));
    vars->items.emplace_back(Value("eos_token"), Value(context.eosToken));
    // Left out when unset, so a template can tell "not specified" from an explicit false.
    if (context.enableThinking)
        vars->items.emplace_back(Value("enable_thinking"), Value(*context.enableThinking));
    jinja::Interpreter interpreter(program_, {});
    return interpreter.render(Value(std::move(vars)));
}

} // namespace orvik
