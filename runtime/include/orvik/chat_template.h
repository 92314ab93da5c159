#pragma once

#include <memory>
#include <optional>
#include <orvik/errors.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik {

struct ChatMessage {
    std::string role;
    std::string content;
};

// Values the template sees besides the messages. enableThinking is defined in the template
// only when it is set.
struct TemplateContext {
    std::string bosToken;
    std::string eosToken;
    std::optional<bool> enableThinking;
};

namespace jinja {
class Program;
}

// A parsed chat template. Templates are downloaded data: rendering runs in a sandbox with step,
// depth and output limits and touches no file.
class ChatTemplate {
public:
    // Reads `chat_template` from tokenizer_config.json (a text, or a list of {name, template}
    // of which "default" is taken) or else chat_template.jinja.
    static ChatTemplate fromFolder(const std::string& folder);
    static ChatTemplate fromSource(std::string source);

    std::string render(const std::vector<ChatMessage>& messages, bool addGenerationPrompt,
                       const TemplateContext& context) const;

    const std::string& source() const;

private:
    explicit ChatTemplate(std::shared_ptr<const jinja::Program> program);
    std::shared_ptr<const jinja::Program> program_;
};

} // namespace orvik
