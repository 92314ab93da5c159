#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::tok {

// A compiled PCRE2 pattern (UTF, Unicode properties, JIT) matched under a step limit, so that a
// hostile pattern cannot stall encoding.
class Regex {
public:
    explicit Regex(const std::string& pattern); // throws TokenizerError naming the pattern
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The first non-empty match at or after start in subject, which must be valid UTF-8.
    bool find(std::string_view subject, size_t start, size_t& begin, size_t& end) const;
    // Appends all non-empty, non-overlapping matches.
    void findAll(std::string_view subject, std::vector<std::pair<size_t, size_t>>& out) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    void* code_ = nullptr;
    bool jit_ = false;
};

} // namespace orvik::tok
