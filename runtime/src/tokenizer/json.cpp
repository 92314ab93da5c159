#include "tokenizer/json.h"

namespace orvik::tok {

void jsonFail(std::string_view where, std::string_view what) {
    throw TokenizerError("tokenizer.json: " + std::string(where) + ": " + std::string(what));
}

bool isNull(Json value) {
    return value.type() == simdjson::dom::element_type::NULL_VALUE;
}

std::optional<Json> member(Json object, std::string_view key) {
    Json value;
    if (object.type() != simdjson::dom::element_type::OBJECT)
        return std::nullopt;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || isNull(value))
        return std::nullopt;
    return value;
}

Json requireMember(Json object, std::string_view key, std::string_view where) {
    auto value = member(object, key);
    if (!value)
        jsonFail(where, "missing \"" + std::string(key) + "\"");
    return *value;
}

simdjson::dom::object asObject(Json value, std::string_view where) {
    simdjson::dom::object object;
    if (value.get(object) != simdjson::SUCCESS)
        jsonFail(where, "expected an object");
    return object;
}

simdjson::dom::array asArray(Json value, std::string_view where) {
    simdjson::dom::array array;
    if (value.get(array) != simdjson::SUCCESS)
        jsonFail(where, "expected a list");
    return array;
}

std::string_view asString(Json value, std::string_view where) {
    std::string_view s;
    if (value.get(s) != simdjson::SUCCESS)
        jsonFail(where, "expected a text");
    return s;
}

int64_t asInt(Json value, std::string_view where) {
    int64_t i = 0;
    if (value.get(i) != simdjson::SUCCESS)
        jsonFail(where, "expected an integer");
    return i;
}

double asDouble(Json value, std::string_view where) {
    double d = 0;
    if (value.get(d) == simdjson::SUCCESS)
        return d;
    int64_t i = 0;
    if (value.get(i) == simdjson::SUCCESS)
        return static_cast<double>(i);
    jsonFail(where, "expected a number");
}

bool asBool(Json value, std::string_view where) {
    bool b = false;
    if (value.get(b) != simdjson::SUCCESS)
        jsonFail(where, "expected true or false");
    return b;
}

std::string_view stringOr(Json object, std::string_view key, std::string_view fallback,
                          std::string_view where) {
    auto value = member(object, key);
    return value ? asString(*value, std::string(where) + "." + std::string(key)) : fallback;
}

bool boolOr(Json object, std::string_view key, bool fallback, std::string_view where) {
    auto value = member(object, key);
    return value ? asBool(*value, std::string(where) + "." + std::string(key)) : fallback;
}

int64_t intOr(Json object, std::string_view key, int64_t fallback, std::string_view where) {
    auto value = member(object, key);
    return value ? asInt(*value, std::string(where) + "." + std::string(key)) : fallback;
}

std::string_view typeOf(Json object, std::string_view where) {
    asObject(object, where);
    return asString(requireMember(object, "type", where), std::string(where) + ".type");
}

void unknownType(std::string_view kind, std::string_view type) {
    throw TokenizerError("tokenizer.json: unsupported " + std::string(kind) + " type \"" + std::string(type) +
                         "\"");
}

} // namespace orvik::tok
