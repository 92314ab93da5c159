/*
 * Reads typed fields from JSON configuration text and reports a bad one as a ModelError with the
 * file and key. A Document parses the text as given and, if that fails, once more after Infinity
 * and NaN have been rewritten. The typed readers share checkedField, which turns an absent or null
 * field into an empty optional and a wrong type into a call of fail; boundedInt adds a range check
 * on top.
 */
#include "models/json.h"

#include "core/checked_json.h"

#include <cmath>
#include <orvik/model_files.h>

namespace orvik {

// Copies the text character by character, replacing the two words only outside strings. A minus
// sign is copied as it comes, so -Infinity ends up as the lowest finite double.
std::string jsonWithFiniteNumbers(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            out += ch;
            // The character after a backslash is copied unexamined, so an escaped quote doesn't
            // end the string.
            if (ch == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (ch == '"')
                inString = false;
        } else if (ch == '"') {
            inString = true;
            out += ch;
        } else if (text.substr(i, 8) == "Infinity") {
            out += "1.7976931348623157e308";
            // Together with the loop's own step this skips all 8 characters of the word.
            i += 7;
        } else if (text.substr(i, 3) == "NaN") {
            // A null reads as an absent field later, so a NaN leads to the caller's fallback where
            // there is one.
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
using simdjson::dom::object;

// The problem text follows the quoted key, so it has to read on from it, as in: a.json: "n" is
// missing.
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
    // root_ refers to memory owned by parser_, so it and the elements taken from it are valid only
    // while this Document lives.
    if (doc.get_object().get(root_) != simdjson::SUCCESS)
        throw ModelError(file_ + " does not hold a JSON object");
}

namespace {

// The configuration's words for what is wrong with a field.
std::string_view wordsFor(checked::Problem problem) {
    switch (problem) {
    case checked::Problem::notObject:
        return "is not an object";
    case checked::Problem::notArray:
        return "is not a list";
    case checked::Problem::notText:
        return "is not a text";
    case checked::Problem::notBool:
        return "is not true or false";
    case checked::Problem::notNumber:
        return "is not a number";
    case checked::Problem::notWholeNumber:
        return "is not a whole number";
    case checked::Problem::tooLarge:
        return "is too large";
    }
    // Reached only by a problem that has no case above.
    return "is not valid";
}

// The field's value read by `read`, none when the field is absent or null.
template <class Reader>
auto checkedField(object o, std::string_view key, const std::string& file, Reader read)
    -> std::optional<decltype(read(element()).value)> {
    const std::optional<element> value = field(o, key);
    if (!value)
        return std::nullopt;
    // The reader hands back a value and an optional problem; the value is used only when there is
    // no problem, since fail throws.
    auto result = read(*value);
    if (result.problem)
        fail(file, key, wordsFor(*result.problem));
    return result.value;
}

} // namespace

std::optional<element> field(object object, std::string_view key) {
    return checked::member(object, key);
}

std::optional<object> objectField(object o, std::string_view key, const std::string& file) {
    return checkedField(o, key, file, checked::asObject);
}

std::optional<int64_t> intField(object o, std::string_view key, const std::string& file) {
    return checkedField(o, key, file, [](element value) {
        return checked::asInteger(value, checked::Integers::wholeNumbers);
    });
}

std::optional<double> numberField(object o, std::string_view key, const std::string& file) {
    const std::optional<double> d = checkedField(o, key, file, checked::asNumber);
    // An Infinity rewritten during parsing arrives as the largest finite double and passes this
    // check.
    if (d && !std::isfinite(*d))
        fail(file, key, "is not a finite number");
    return d;
}

std::optional<bool> boolField(object o, std::string_view key, const std::string& file) {
    return checkedField(o, key, file, checked::asBool);
}

std::optional<std::string> stringField(object o, std::string_view key, const std::string& file) {
    const std::optional<std::string_view> s = checkedField(o, key, file, checked::asText);
    if (!s)
        return std::nullopt;
    // The view points into the parser's memory; the copy lets the result outlive the Document.
    return std::string(*s);
}

simdjson::dom::array layerList(simdjson::dom::element value, std::string_view key, const std::string& file,
                               int64_t layers) {
    const checked::Read<simdjson::dom::array> list = checked::asArray(value);
    // A wrong type and a wrong length give the same message: 3 entries for 4 layers fail just as a
    // number would.
    if (list.problem || int64_t(list.value.size()) != layers)
        fail(file, key, "must list one entry per layer");
    return list.value;
}

int64_t boundedInt(object o, std::string_view key, const std::string& file, int64_t low, int64_t high,
                   std::optional<int64_t> fallback) {
    auto value = intField(o, key, file);
    if (!value) {
        if (!fallback)
            fail(file, key, "is missing");
        // The fallback isn't held to the range, so with low = 1 a fallback of 0 can stand for an
        // absent field.
        return *fallback;
    }
    // Both ends are allowed values.
    if (*value < low || *value > high)
        fail(file, key,
             "is " + std::to_string(*value) + ", expected " + std::to_string(low) + " to " +
                 std::to_string(high));
    return *value;
}

} // namespace orvik::json
