#include "Models/Conversation.h"

#include "Models/ValueSemantics.h"

Json::Value Conversation::toJson() const {
    Json::Object o;
    o.insert("id", id);
    o.insert("title", title);
    o.insert("messages", Json::toJson(messages));
    o.insertOptional("modelID", modelID);
    o.insertOptional("systemPrompt", systemPrompt);
    o.insert("params", params.toJson());
    o.insert("pinned", pinned);
    o.insert("createdAt", createdAt);
    o.insert("updatedAt", updatedAt);
    return o;
}

Conversation Conversation::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    Conversation c;
    c.id = o.at("id").toUuid();
    c.title = o.at("title").toString();
    c.messages = Json::fromJson<QList<Message>>(o.at("messages"));
    if (const Json::Value* v = o.find("modelID"))
        c.modelID = v->toString();
    if (const Json::Value* v = o.find("systemPrompt"))
        c.systemPrompt = v->toString();
    c.params = GenerationParams::fromJson(o.at("params"));
    c.pinned = o.at("pinned").toBool();
    c.createdAt = o.at("createdAt").toDate();
    c.updatedAt = o.at("updatedAt").toDate();
    return c;
}

bool operator==(const Conversation& a, const Conversation& b) {
    using ValueSemantics::sameText;
    return a.id == b.id && sameText(a.title, b.title) && a.messages == b.messages &&
           sameText(a.modelID, b.modelID) && sameText(a.systemPrompt, b.systemPrompt) &&
           a.params == b.params && a.pinned == b.pinned && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
}

size_t qHash(const Conversation& c, size_t seed) {
    using ValueSemantics::hashText;
    size_t messages = qHash(c.messages.size(), seed);
    for (const Message& m : c.messages)
        messages = qHashMulti(messages, m);
    return qHashMulti(seed, c.id, hashText(c.title, seed), messages, hashText(c.modelID, seed),
                      hashText(c.systemPrompt, seed), c.params, c.pinned, c.createdAt, c.updatedAt);
}
