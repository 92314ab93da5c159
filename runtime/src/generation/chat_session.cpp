/*
 * Keeps a conversation and turns each prompt into a message list for the engine: instructions,
 * history, then the new user message. `turn` is held for the whole of a turn, while `mutex` is
 * held only to copy the inputs and to append the result, so the accessors need not wait for
 * generation. Where both are needed, `turn` is taken first.
 */
#include "generation/session_engine.h"

#include <mutex>
#include <orvik/chat_session.h>
#include <utility>

namespace orvik {

struct ChatSession::State {
    std::shared_ptr<ModelContainer> container;
    std::shared_ptr<PromptCache> cache;
    std::optional<std::string> instructions;
    std::unique_ptr<detail::SessionEngine> engine;

    mutable std::mutex mutex; // guards history and parameters
    std::vector<ChatMessage> history;
    GenerateParameters parameters;

    std::mutex turn; // one turn at a time

    void respond(const std::string& prompt, const EventCallback& onEvent, std::stop_token stop) {
        std::lock_guard turnLock(turn);
        std::vector<ChatMessage> messages;
        GenerateParameters params;
        {
            std::lock_guard lock(mutex);
            if (instructions)
                messages.push_back({"system", *instructions});
            messages.insert(messages.end(), history.begin(), history.end());
            params = parameters;
        }
        messages.push_back({"user", prompt});
        // Runs without `mutex`, so parameters changed meanwhile count from the next turn. If it
        // throws, the history stays as it was.
        std::string reply = engine->respond(messages, params, stop, onEvent);
        std::lock_guard lock(mutex);
        history.push_back({"user", prompt});
        history.push_back({"assistant", std::move(reply)});
    }
};

ChatSession::ChatSession(std::shared_ptr<ModelContainer> container, std::optional<std::string> instructions,
                         std::vector<ChatMessage> history, GenerateParameters parameters,
                         std::shared_ptr<PromptCache> cache)
    : state_(std::make_shared<State>()) {
    if (!cache)
        cache = container->newPromptCache();
    // Engine and state must share one cache, so both pointers are moved from only after this call.
    state_->engine = container->newSessionEngine(container, cache);
    state_->cache = std::move(cache);
    state_->container = std::move(container);
    state_->instructions = std::move(instructions);
    state_->history = std::move(history);
    state_->parameters = parameters;
}

ChatSession::~ChatSession() = default;

void ChatSession::setParameters(const GenerateParameters& parameters) {
    std::lock_guard lock(state_->mutex);
    state_->parameters = parameters;
}

GenerateParameters ChatSession::parameters() const {
    std::lock_guard lock(state_->mutex);
    return state_->parameters;
}

std::vector<ChatMessage> ChatSession::history() const {
    std::lock_guard lock(state_->mutex);
    return state_->history;
}

void ChatSession::replaceLastReply(std::string text) {
    std::lock_guard lock(state_->mutex);
    // Does nothing unless the history ends with a reply. A turn already running keeps the copy it
    // took.
    if (!state_->history.empty() && state_->history.back().role == "assistant")
        state_->history.back().content = std::move(text);
}

std::shared_ptr<PromptCache> ChatSession::promptCache() const {
    // Needs no lock: the pointer is set in the constructor and not reassigned.
    return state_->cache;
}

void ChatSession::respond(const std::string& prompt, const EventCallback& onEvent, std::stop_token stop) {
    state_->respond(prompt, onEvent, stop);
}

} // namespace orvik
