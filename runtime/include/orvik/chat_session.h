#pragma once

// Multi-turn chat on a loaded model: a session keeps the conversation, and its prompt cache the
// model's state, between turns, so each turn only processes what is new. A session built on a
// cache that another session filled computes only what its own prompt does not share with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <orvik/chat_template.h>
#include <orvik/generation.h>
#include <orvik/model_container.h>
#include <orvik/prompt_cache.h>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace orvik {

class ChatSession {
public:
    // With instructions (even empty ones) every turn starts with a system message. Without a
    // cache the session starts on an empty one of its own; a cache of another container throws
    // std::invalid_argument.
    ChatSession(std::shared_ptr<ModelContainer> container, std::optional<std::string> instructions,
                std::vector<ChatMessage> history, GenerateParameters parameters,
                std::shared_ptr<PromptCache> cache = nullptr);
    ~ChatSession();
    ChatSession(const ChatSession&) = delete;
    ChatSession& operator=(const ChatSession&) = delete;

    void setParameters(const GenerateParameters& parameters);
    GenerateParameters parameters() const;
    // The conversation so far: the history given, then each turn's prompt and reply (a cancelled
    // turn keeps its partial reply).
    std::vector<ChatMessage> history() const;
    // Replaces the text of the last reply in the history, so that the next turn renders it as
    // the caller keeps it (trimmed, reasoning apart); the cache then reuses up to where the two
    // renderings first differ. Does nothing while the history ends with no reply.
    void replaceLastReply(std::string text);
    // The cache the session's turns run on.
    std::shared_ptr<PromptCache> promptCache() const;

    // Runs one user turn on the calling thread, delivering chunks and then one Completion to
    // onEvent on this thread. When `stop` is requested the turn ends within one step and no
    // Completion follows. Failures throw (ModelError, NoChatTemplateError, OutOfMemoryError...).
    // Turns of one session, and of all sessions on one container, run one at a time.
    void respond(const std::string& prompt, const EventCallback& onEvent, std::stop_token stop = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace orvik
