/*
 * Converts a conversation turn to a JSON value and back, and defines its equality and hash. The
 * role travels as text: roleName() holds the spellings and roleFromName() searches them, so
 * writing and reading share one table.
 */
#include "Models/Message.h"

#include "Models/ValueSemantics.h"

QString Message::roleName(Role role) {
    switch (role) {
    case Role::system:
        return QStringLiteral("system");
    case Role::user:
        return QStringLiteral("user");
    case Role::assistant:
        return QStringLiteral("assistant");
    }
    // Reached only by a value outside the enum; the null text it gives matches no role when read
    // back.
    return {};
}

std::optional<Message::Role> Message::roleFromName(const QString& name) {
    // A new role must be listed here as well as in roleName(), or it would be written but refused
    // on reading.
    for (Role role : {Role::system, Role::user, Role::assistant})
        if (name == roleName(role))
            return role;
    return std::nullopt;
}

Json::Value Message::toJson() const {
    Json::Object o;
    o.insert("id", id);
    o.insert("role", roleName(role));
    o.insert("content", content);
    o.insertOptional("thinking", thinking);
    if (stats)
        o.insert("stats", stats->toJson());
    o.insert("date", date);
    return o;
}

Message Message::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    Message m;
    m.id = o.at("id").toUuid();
    const std::optional<Role> role = roleFromName(o.at("role").toString());
    // Unknown text, "User" included, rejects the message instead of leaving the default role,
    // user, in place.
    if (!role)
        throw Json::Error("unknown message role");
    m.role = *role;
    m.content = o.at("content").toString();
    if (const Json::Value* v = o.find("thinking"))
        m.thinking = v->toString();
    if (const Json::Value* v = o.find("stats"))
        m.stats = MessageStats::fromJson(*v);
    m.date = o.at("date").toDate();
    return m;
}

bool operator==(const Message& a, const Message& b) {
    using ValueSemantics::sameText;
    return a.id == b.id && a.role == b.role && sameText(a.content, b.content) &&
           sameText(a.thinking, b.thinking) && a.stats == b.stats && a.date == b.date;
}

size_t qHash(const Message& m, size_t seed) {
    using ValueSemantics::hashText;
    // The flag separates absent stats from present ones before both cases shrink to one number.
    const size_t stats = m.stats ? qHashMulti(seed, true, *m.stats) : qHashMulti(seed, false);
    // Equality compares texts with sameText(), so they are hashed with its counterpart hashText();
    // a plain string hash could differ for two messages that compare equal.
    return qHashMulti(seed, m.id, int(m.role), hashText(m.content, seed), hashText(m.thinking, seed), stats,
                      m.date);
}
