#include "core/checked_json.h"

#include <cmath>

namespace orvik::checked {

using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

template <class T> Read<T> problem(Problem p) {
    Read<T> read;
    read.problem = p;
    return read;
}

} // namespace

std::optional<element> member(simdjson::dom::object object, std::string_view key) {
    element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null())
        return std::nullopt;
    return value;
}

std::optional<element> member(element object, std::string_view key) {
    simdjson::dom::object o;
    if (object.get_object().get(o) != simdjson::SUCCESS)
        return std::nullopt;
    return member(o, key);
}

Read<simdjson::dom::object> asObject(element value) {
    Read<simdjson::dom::object> read;
    if (value.get_object().get(read.value) != simdjson::SUCCESS)
        return problem<simdjson::dom::object>(Problem::notObject);
    return read;
}

Read<simdjson::dom::array> asArray(element value) {
    Read<simdjson::dom::array> read;
    if (value.get_array().get(read.value) != simdjson::SUCCESS)
        return problem<simdjson::dom::array>(Problem::notArray);
    return read;
}

Read<std::string_view> asText(element value) {
    Read<std::string_view> read;
    if (value.get_string().get(read.value) != simdjson::SUCCESS)
        return problem<std::string_view>(Problem::notText);
    return read;
}

Read<bool> asBool(element value) {
    if (value.type() != element_type::BOOL)
        return problem<bool>(Problem::notBool);
    return {bool(value), std::nullopt};
}

Read<double> asNumber(element value) {
    switch (value.type()) {
    case element_type::INT64:
        return {double(int64_t(value)), std::nullopt};
    case element_type::UINT64:
        return {double(uint64_t(value)), std::nullopt};
    case element_type::DOUBLE:
        return {double(value), std::nullopt};
    default:
        return problem<double>(Problem::notNumber);
    }
}

Read<int64_t> asInteger(element value, Integers integers) {
    switch (value.type()) {
    case element_type::INT64:
        return {int64_t(value), std::nullopt};
    case element_type::UINT64:
        // Only numbers beyond int64_t's range are stored as unsigned.
        return problem<int64_t>(Problem::tooLarge);
    case element_type::DOUBLE: {
        const double d = double(value);
        // Below 2^53 a whole double is an exact integer.
        if (integers == Integers::wholeNumbers && std::isfinite(d) && d == std::floor(d) &&
            std::fabs(d) < 9.0e15)
            return {int64_t(d), std::nullopt};
        return problem<int64_t>(Problem::notWholeNumber);
    }
    default:
        return problem<int64_t>(Problem::notNumber);
    }
}

} // namespace orvik::checked
