// Compiles a PCRE2 pattern once and searches UTF-8 text with it, through JIT code when that could
// be built and through the interpreter otherwise. The match context, JIT stack and result block
// are kept per thread, while a Regex holds just the compiled code, which find reads without
// changing. findAll drives find, restarting it where the last match ended; find passes over empty
// matches, so that loop moves forward on each turn.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/regex.h"

#include "orvik/tokenizer.h"

#include <pcre2.h>

namespace orvik::tok {

namespace {

constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string pcreMessage(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

// Match state is not shareable between threads; each thread keeps its own.
struct ThreadMatchState {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    pcre2_match_data* data = nullptr;
    ThreadMatchState() {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, kMatchLimit);
        pcre2_set_depth_limit(context, kDepthLimit);
        stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        // The stack belongs to the context's matches from here on, so both must live equally long;
        // the destructor releases them when the thread ends.
        pcre2_jit_stack_assign(context, nullptr, stack);
        data = pcre2_match_data_create(8, nullptr);
    }
    ~ThreadMatchState() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
};

ThreadMatchState& matchState() {
    thread_local ThreadMatchState state;
    return state;
}

} // namespace

Regex::Regex(const std::string& pattern) : pattern_(pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed explicitly, so a zero byte counts as part of the pattern.
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (!code)
        throw TokenizerError("tokenizer.json: the regex \"" + pattern + "\" does not compile: " +
                             pcreMessage(error) + " at offset " + std::to_string(offset));
    jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0; // without JIT the interpreter still works
    code_ = code;
}

Regex::~Regex() {
    pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regex::find(std::string_view subject, size_t start, size_t& begin, size_t& end) const {
    auto& state = matchState();
    auto* code = static_cast<pcre2_code*>(code_);
    const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (start < subject.size()) {
        // The JIT entry point does no UTF check of its own and the interpreter is told to skip its
        // check, so start must also lie on a character boundary.
        const int rc = jit_ ? pcre2_jit_match(code, data, subject.size(), start, 0, state.data, state.context)
                            : pcre2_match(code, data, subject.size(), start, PCRE2_NO_UTF_CHECK, state.data,
                                          state.context);
        if (rc == PCRE2_ERROR_NOMATCH)
            return false;
        if (rc < 0)
            throw TokenizerError("the regex \"" + pattern_ + "\" failed on the input: " + pcreMessage(rc));
        // Pair 0 is the whole match. It is set even when a pattern has more groups than the eight
        // pairs hold, where rc is 0 rather than an error.
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
        if (ov[1] > ov[0]) {
            begin = ov[0];
            end = ov[1];
            return true;
        }
        // An empty match: step over one character.
        start = ov[0] + 1;
        // Continuation bytes look like 10xxxxxx. For an empty match before a two-byte character at
        // offset 3, start becomes 4 here and then 5, the next boundary.
        while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80)
            ++start;
    }
    return false;
}

void Regex::findAll(std::string_view subject, std::vector<std::pair<size_t, size_t>>& out) const {
    size_t at = 0, b = 0, e = 0;
    while (find(subject, at, b, e)) {
        out.emplace_back(b, e);
        at = e;
    }
}

} // namespace orvik::tok
