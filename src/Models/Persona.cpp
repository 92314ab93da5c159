#include "Models/Persona.h"

#include "Models/ValueSemantics.h"

Json::Value Persona::toJson() const {
    Json::Object o;
    o.insert("id", id);
    o.insert("name", name);
    o.insert("systemPrompt", systemPrompt);
    o.insertOptional("preferredModelID", preferredModelID);
    if (params)
        o.insert("params", params->toJson());
    return o;
}

Persona Persona::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    Persona p;
    p.id = o.at("id").toUuid();
    p.name = o.at("name").toString();
    p.systemPrompt = o.at("systemPrompt").toString();
    if (const Json::Value* v = o.find("preferredModelID"))
        p.preferredModelID = v->toString();
    if (const Json::Value* v = o.find("params"))
        p.params = GenerationParams::fromJson(*v);
    return p;
}

bool operator==(const Persona& a, const Persona& b) {
    using ValueSemantics::sameText;
    return a.id == b.id && sameText(a.name, b.name) && sameText(a.systemPrompt, b.systemPrompt) &&
           sameText(a.preferredModelID, b.preferredModelID) && a.params == b.params;
}

size_t qHash(const Persona& p, size_t seed) {
    using ValueSemantics::hashText;
    const size_t params = p.params ? qHashMulti(seed, true, *p.params) : qHashMulti(seed, false);
    return qHashMulti(seed, p.id, hashText(p.name, seed), hashText(p.systemPrompt, seed),
                      hashText(p.preferredModelID, seed), params);
}
