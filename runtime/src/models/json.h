#pragma once

// Checked reads of JSON configuration fields; every failure names the file and the field.

#include <cstdint>
#include <optional>
#include <orvik/model_container.h>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace orvik::json {

class Document {
public:
    // Parses `text`; throws ModelError naming `file` when it is not a JSON object.
    Document(std::string_view text, std::string file);
    simdjson::dom::object root() const { return root_; }
    const std::string& file() const { return file_; }

private:
    simdjson::dom::parser parser_;
    simdjson::padded_string text_;
    simdjson::dom::object root_;
    std::string file_;
};

// A field that is present and not null.
std::optional<simdjson::dom::element> field(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::object> objectField(simdjson::dom::object object, std::string_view key,
                                                 const std::string& file);

std::optional<int64_t> intField(simdjson::dom::object object, std::string_view key, const std::string& file);
std::optional<double> numberField(simdjson::dom::object object, std::string_view key,
                                  const std::string& file);
std::optional<bool> boolField(simdjson::dom::object object, std::string_view key, const std::string& file);
std::optional<std::string> stringField(simdjson::dom::object object, std::string_view key,
                                       const std::string& file);

// An integer field within [low, high]; `fallback` when absent (none: required).
int64_t boundedInt(simdjson::dom::object object, std::string_view key, const std::string& file, int64_t low,
                   int64_t high, std::optional<int64_t> fallback);

// `value` as a list of exactly one entry per layer; fails naming `key` otherwise.
simdjson::dom::array layerList(simdjson::dom::element value, std::string_view key, const std::string& file,
                               int64_t layers);

[[noreturn]] void fail(const std::string& file, std::string_view key, std::string_view problem);

} // namespace orvik::json
