#pragma once

#include "Models/Conversation.h"

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

// What the chat controller needs of the conversations it writes replies into: look one up,
// replace it, change it in place by id, and report a failure to the user. The application model
// is the store; a test gives a store of its own. It outlives every controller that uses it.
class ConversationStore {
public:
    virtual ~ConversationStore() = default;

    // The stored conversation with this id, as it is now.
    virtual std::optional<Conversation> conversation(const QUuid& conversationID) const = 0;
    // Stores `conversation` in place of the one with its id; `touch` dates it now.
    virtual void update(Conversation conversation, bool touch) = 0;
    // Changes the stored conversation with this id in place; false when there is none.
    virtual bool modify(const QUuid& conversationID, const std::function<void(Conversation&)>& change,
                        bool touch) = 0;
    // Shows the sentence of a failure to the user.
    virtual void reportError(const QString& sentence) = 0;

protected:
    ConversationStore() = default;
    ConversationStore(const ConversationStore&) = default;
    ConversationStore& operator=(const ConversationStore&) = default;
};
