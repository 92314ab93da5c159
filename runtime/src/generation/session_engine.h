#pragma once

// What a container does for a chat session: answer one turn of a conversation.

#include <orvik/chat_template.h>
#include <orvik/generation.h>
#include <stop_token>
#include <string>
#include <vector>

namespace orvik::detail {

class SessionEngine {
public:
    virtual ~SessionEngine() = default;

    // `messages` is the whole conversation, ending with the new user message. Emits chunks and,
    // unless stopped, one Completion; returns the reply text (partial when stopped).
    virtual std::string respond(const std::vector<ChatMessage>& messages,
                                const GenerateParameters& parameters, std::stop_token stop,
                                const EventCallback& emit) = 0;
};

} // namespace orvik::detail
