/*
 * Converts a reply's timing, token and memory figures to JSON and back, and hashes them. No key is
 * optional: a missing or null one makes fromJson() throw, which also fails the message that holds
 * the stats.
 */
#include "Models/MessageStats.h"

#include "Models/ValueSemantics.h"

Json::Value MessageStats::toJson() const {
    Json::Object o;
    // An infinite or NaN figure is accepted here, but encode() then gives nothing for the whole
    // document.
    o.insert("timeToFirstToken", timeToFirstToken);
    o.insert("tokensPerSecond", tokensPerSecond);
    o.insert("promptTokenCount", promptTokenCount);
    o.insert("generationTokenCount", generationTokenCount);
    o.insert("peakMemoryBytes", peakMemoryBytes);
    return o;
}

MessageStats MessageStats::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    MessageStats s;
    s.timeToFirstToken = o.at("timeToFirstToken").toDouble();
    s.tokensPerSecond = o.at("tokensPerSecond").toDouble();
    // Counts must be whole: 12.0 reads as 12, 12.5 throws.
    s.promptTokenCount = o.at("promptTokenCount").toInt64();
    s.generationTokenCount = o.at("generationTokenCount").toInt64();
    s.peakMemoryBytes = o.at("peakMemoryBytes").toInt64();
    return s;
}

size_t qHash(const MessageStats& s, size_t seed) {
    using ValueSemantics::hashNumber;
    return qHashMulti(seed, hashNumber(s.timeToFirstToken, seed), hashNumber(s.tokensPerSecond, seed),
                      s.promptTokenCount, s.generationTokenCount, s.peakMemoryBytes);
}
