/*
 * Converts sampling settings to and from JSON and hashes them for use as a key. Temperature and
 * topP are required when reading; the other three stay unset when their key is missing or null.
 */
#include "Models/GenerationParams.h"

#include "Models/ValueSemantics.h"

Json::Value GenerationParams::toJson() const {
    Json::Object o;
    o.insert("temperature", temperature);
    o.insert("topP", topP);
    o.insertOptional("repetitionPenalty", repetitionPenalty);
    o.insertOptional("maxTokens", maxTokens);
    o.insertOptional("seed", seed);
    return o;
}

GenerationParams GenerationParams::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    GenerationParams p;
    p.temperature = o.at("temperature").toFloat();
    p.topP = o.at("topP").toFloat();
    if (const Json::Value* v = o.find("repetitionPenalty"))
        p.repetitionPenalty = v->toFloat();
    if (const Json::Value* v = o.find("maxTokens"))
        p.maxTokens = v->toInt64();
    // Unlike maxTokens, a negative number throws here: -1 is refused.
    if (const Json::Value* v = o.find("seed"))
        p.seed = v->toUInt64();
    return p;
}

// Must agree with operator==: since -0 equals +0 there, both have to hash alike. The seed argument
// is the hash's own, apart from p.seed.
size_t qHash(const GenerationParams& p, size_t seed) {
    using namespace ValueSemantics;
    return qHashMulti(seed, hashNumber(p.temperature, seed), hashNumber(p.topP, seed),
                      hashNumber(p.repetitionPenalty, seed), hashNumber(p.maxTokens, seed),
                      hashNumber(p.seed, seed));
}
