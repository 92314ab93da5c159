/*
 * Offers the model loader typed access to a parsed JSON document: required values either come back
 * converted or raise an error, optional ones fall back to a default.
 */
#pragma once

#include "orvik/tokenizer.h"

#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace orvik::tok {

using Json = simdjson::dom::element;

// Reading tokenizer.json with errors that say where the file is wrong.
[[noreturn]] void jsonFail(std::string_view where, std::string_view what);

bool isNull(Json value);
std::optional<Json> member(Json object, std::string_view key); // absent or null: nullopt
// The place given is that of the object being read, not of the member; the error adds the key
// itself.
Json requireMember(Json object, std::string_view key, std::string_view where);
simdjson::dom::object asObject(Json value, std::string_view where);
simdjson::dom::array asArray(Json value, std::string_view where);
std::string_view asString(Json value, std::string_view where);
int64_t asInt(Json value, std::string_view where);
double asDouble(Json value, std::string_view where);
bool asBool(Json value, std::string_view where);

std::string_view stringOr(Json object, std::string_view key, std::string_view fallback,
                          std::string_view where);
bool boolOr(Json object, std::string_view key, bool fallback, std::string_view where);
int64_t intOr(Json object, std::string_view key, int64_t fallback, std::string_view where);
// The "type" of a component.
std::string_view typeOf(Json object, std::string_view where);
// Marked as not returning, so a function such as makeModel may end with this call instead of a
// return.
[[noreturn]] void unknownType(std::string_view kind, std::string_view type);

} // namespace orvik::tok
