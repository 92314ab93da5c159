/*
 * Turns JSON elements into plain C++ values or throws a TokenizerError that names the place. The
 * "as" functions hand a reader from checked to checkedValue, which unpacks the value or fails; the
 * "Or" functions look the member up first and convert it only when it is there. Callers pass the
 * place as a dotted path that grows on the way down.
 */
#include "tokenizer/json.h"

#include "core/checked_json.h"

namespace orvik::tok {

void jsonFail(std::string_view where, std::string_view what) {
    throw TokenizerError("tokenizer.json: " + std::string(where) + ": " + std::string(what));
}

namespace {

// The value read by `read`, or the failure naming `where` and what was expected.
template <class Reader>
auto checkedValue(Json value, std::string_view where, std::string_view expected, Reader read) {
    auto result = read(value);
    // jsonFail does not return, so the value below is read only when the reader reported no
    // problem.
    if (result.problem)
        jsonFail(where, expected);
    return result.value;
}

} // namespace

bool isNull(Json value) {
    return value.type() == simdjson::dom::element_type::NULL_VALUE;
}

std::optional<Json> member(Json object, std::string_view key) {
    return checked::member(object, key);
}

Json requireMember(Json object, std::string_view key, std::string_view where) {
    auto value = member(object, key);
    // A member holding null counts as missing here too, because member treats both alike.
    if (!value)
        jsonFail(where, "missing \"" + std::string(key) + "\"");
    return *value;
}

simdjson::dom::object asObject(Json value, std::string_view where) {
    return checkedValue(value, where, "expected an object", checked::asObject);
}

simdjson::dom::array asArray(Json value, std::string_view where) {
    return checkedValue(value, where, "expected a list", checked::asArray);
}

std::string_view asString(Json value, std::string_view where) {
    return checkedValue(value, where, "expected a text", checked::asText);
}

int64_t asInt(Json value, std::string_view where) {
    // Only an integer as written: "2.0" is no token id.
    return checkedValue(value, where, "expected an integer",
                        [](Json v) { return checked::asInteger(v, checked::Integers::exact); });
}

double asDouble(Json value, std::string_view where) {
    return checkedValue(value, where, "expected a number", checked::asNumber);
}

bool asBool(Json value, std::string_view where) {
    return checkedValue(value, where, "expected true or false", checked::asBool);
}

// A missing or null member gives the fallback, but one of the wrong type still fails. For
// "unk_token" in "model" the error names model.unk_token. The fallback comes back as a view, so
// its text must outlive the result.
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
    // Called only for its failure: a value that is no object is reported as such before the member
    // lookup.
    asObject(object, where);
    return asString(requireMember(object, "type", where), std::string(where) + ".type");
}

void unknownType(std::string_view kind, std::string_view type) {
    throw TokenizerError("tokenizer.json: unsupported " + std::string(kind) + " type \"" + std::string(type) +
                         "\"");
}

} // namespace orvik::tok
