#pragma once

// The checked reads of parsed JSON that the model configuration and the tokenizer share. Each read
// gives the value or the problem with it; the callers turn a problem into their own error and words.

#include <cstdint>
#include <optional>
#include <simdjson.h>
#include <string_view>

namespace orvik::checked {

enum class Problem { notObject, notArray, notText, notBool, notNumber, notWholeNumber, tooLarge };

template <class T> struct Read {
    T value{};
    std::optional<Problem> problem;
};

// How an integer may be written: only as an integer, or also as a whole number with a fraction
// part of zero (2.0), as Python writes some configuration files.
enum class Integers { exact, wholeNumbers };

// A member that is present and not null; none also when `object` is not an object.
std::optional<simdjson::dom::element> member(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::element> member(simdjson::dom::element object, std::string_view key);

Read<simdjson::dom::object> asObject(simdjson::dom::element value);
Read<simdjson::dom::array> asArray(simdjson::dom::element value);
Read<std::string_view> asText(simdjson::dom::element value);
Read<bool> asBool(simdjson::dom::element value);
// Any number, an integer converted.
Read<double> asNumber(simdjson::dom::element value);
Read<int64_t> asInteger(simdjson::dom::element value, Integers integers);

} // namespace orvik::checked
