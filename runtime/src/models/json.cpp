#include "models/json.h"

#include <cmath>
#include <orvik/model_files.h>

namespace orvik {

std::string jsonWithFiniteNumbers(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            out += ch;
            if (ch == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
            out += ch;
        } else if (text.substr(i, 8) == "Infinity") {
            out += "1.7976931348623157e308";
            i += 7;
        } else if (text.substr(i, 3) == "NaN") {
            out += "null";
            i += 2;
        } else {
            out += ch;
        }
    }
    return out;
}

} // namespace orvik

namespace orvik::json {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

void fail(const std::string& file, std::string_view key, std::string_view problem) {
    throw ModelError(file + ": \"" + std::string(key) + "\" " + std::string(problem));
}

Document::Document(std::string_view text, std::string file) : text_(text), file_(std::move(file)) {
    element doc;
    if (parser_.parse(text_).get(doc) != simdjson::SUCCESS) {
        // Written by Python with non-finite numbers, perhaps.
        text_ = simdjson::padded_string(jsonWithFiniteNumbers(text));
        if (parser_.parse(text_).get(doc) != simdjson::SUCCESS)
            throw ModelError(file_ + " is not valid JSON");
    }
    if (doc.get_object().get(root_) != simdjson::SUCCESS)
        throw ModelError(file_ + " does not hold a JSON object");
}

std::optional<element> field(object object, std::string_view key) {
    element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null())
        return std::nullopt;
    return value;
}

std::optional<object> objectField(object o, std::string_view key, const std::string& file) {
    auto value = field(o, key);
    if (!value)
        return std::nullopt;
    object result;
    if (value->get_object().get(result) != simdjson::SUCCESS)
        fail(file, key, "is not an object");
    return result;
}

std::optional<int64_t> intField(object o, std::string_view key, const std::string& file) {
    auto value = field(o, key);
    if (!value)
        return std::nullopt;
    switch (value->type()) {
    case element_type::INT64:
        return int64_t(*value);
    case element_type::UINT64:
        fail(file, key, "is too large");
    case element_type::DOUBLE: {
        double d = double(*value);
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
            return int64_t(d);
        fail(file, key, "is not a whole number");
    }
    default:
        fail(file, key, "is not a number");
    }
}

std::optional<double> numberField(object o, std::string_view key, const std::string& file) {
    auto value = field(o, key);
    if (!value)
        return std::nullopt;
    double d = 0;
    switch (value->type()) {
    case element_type::INT64:
        d = double(int64_t(*value));
        break;
    case element_type::UINT64:
        d = double(uint64_t(*value));
        break;
    case element_type::DOUBLE:
        d = double(*value);
        break;
    default:
        fail(file, key, "is not a number");
    }
    if (!std::isfinite(d))
        fail(file, key, "is not a finite number");
    return d;
}

std::optional<bool> boolField(object o, std::string_view key, const std::string& file) {
    auto value = field(o, key);
    if (!value)
        return std::nullopt;
    if (value->type() != element_type::BOOL)
        fail(file, key, "is not true or false");
    return bool(*value);
}

std::optional<std::string> stringField(object o, std::string_view key, const std::string& file) {
    auto value = field(o, key);
    if (!value)
        return std::nullopt;
    std::string_view s;
    if (value->get_string().get(s) != simdjson::SUCCESS)
        fail(file, key, "is not a text");
    return std::string(s);
}

int64_t boundedInt(object o, std::string_view key, const std::string& file, int64_t low, int64_t high,
                   std::optional<int64_t> fallback) {
    auto value = intField(o, key, file);
    if (!value) {
        if (!fallback)
            fail(file, key, "is missing");
        return *fallback;
    }
    if (*value < low || *value > high)
        fail(file, key,
             "is " + std::to_string(*value) + ", expected " + std::to_string(low) + " to " +
                 std::to_string(high));
    return *value;
}

} // namespace orvik::json
