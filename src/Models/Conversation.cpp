/*
 * Converts a conversation to and from JSON while letting its messages stay as undecoded text.
 * Reading chooses the form from the type of the JSON value, and writing passes packed text
 * through. Comparison and hashing decode when they must, so that the same messages count as equal
 * in either form.
 */
#include "Models/Conversation.h"

#include "Models/ValueSemantics.h"

bool Conversation::unpack() {
    if (!isPacked())
        return true;
    // Decoded into a local first, so a failure leaves both fields untouched.
    std::optional<QList<Message>> decoded = readMessages();
    if (!decoded)
        return false;
    messages = std::move(*decoded);
    // Must be a null array, not merely an empty one: isPacked() tests for null.
    packedMessages = QByteArray();
    return true;
}

// Packed text is decoded anew on each call, so a caller that needs the messages repeatedly should
// unpack() first.
std::optional<QList<Message>> Conversation::readMessages() const {
    if (!isPacked())
        return messages;
    return Json::decode<QList<Message>>(packedMessages);
}

Json::Value Conversation::toJson() const {
    Json::Object o;
    o.insert("id", id);
    o.insert("title", title);
    // Packed text goes out without being decoded, so saving does not depend on whether it would
    // decode.
    o.insert("messages", isPacked() ? Json::Value::encoded(packedMessages) : Json::toJson(messages));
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
    if (const Json::Value& messages = o.at("messages"); messages.type() == Json::Value::Type::Encoded)
        c.packedMessages = messages.toEncoded();
    else
        c.messages = Json::fromJson<QList<Message>>(messages);
    // This key and the next are looked up with find() because they may be absent; the fields then
    // stay nullopt.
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

namespace {

// Two packed texts alike hold alike messages; otherwise they are decoded to be compared, and
// messages that do not decode equal only the very same text.
bool sameMessages(const Conversation& a, const Conversation& b) {
    if (a.isPacked() && b.isPacked() && a.packedMessages == b.packedMessages)
        return true;
    if (!a.isPacked() && !b.isPacked())
        return a.messages == b.messages;
    // Reached when the forms differ or two packed texts differ: the packed text "[]" equals a
    // decoded empty list.
    const std::optional<QList<Message>> left = a.readMessages(), right = b.readMessages();
    return left && right && *left == *right;
}

} // namespace

bool operator==(const Conversation& a, const Conversation& b) {
    using ValueSemantics::sameText;
    // The messages come last, since comparing them may mean decoding; a difference in an earlier
    // field ends the comparison before that.
    return a.id == b.id && sameText(a.title, b.title) && sameText(a.modelID, b.modelID) &&
           sameText(a.systemPrompt, b.systemPrompt) && a.params == b.params && a.pinned == b.pinned &&
           a.createdAt == b.createdAt && a.updatedAt == b.updatedAt && sameMessages(a, b);
}

// Equal conversations must hash alike, so the decoded messages are hashed rather than the packed
// text, which may differ in spacing alone. Hashing a packed conversation therefore decodes it each
// time.
size_t qHash(const Conversation& c, size_t seed) {
    using ValueSemantics::hashText;
    const std::optional<QList<Message>> decoded = c.readMessages();
    // The count -1 marks messages that do not decode, as distinct from an empty list with 0; their
    // raw text is hashed instead, matching the comparison, where only identical text is equal.
    size_t messages = qHash(decoded ? decoded->size() : -1, seed);
    if (decoded)
        for (const Message& m : *decoded)
            messages = qHashMulti(messages, m);
    else
        messages = qHashMulti(messages, c.packedMessages);
    return qHashMulti(seed, c.id, hashText(c.title, seed), messages, hashText(c.modelID, seed),
                      hashText(c.systemPrompt, seed), c.params, c.pinned, c.createdAt, c.updatedAt);
}
