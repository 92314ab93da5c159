/*
 * Cuts a template into a flat token list, working forward from tag to tag. Source between tags
 * becomes Text tokens; inside a tag it becomes names, numbers, strings and operators between a
 * begin and an end token, while comments leave nothing and raw sections become Text. Each tag
 * handler takes a position just inside its tag and returns the one to resume from, so the main
 * loop only chains them. White-space control is settled here: the opening marker trims the text
 * before a tag, the closing marker decides what is skipped after it, and the lineStarting flag
 * carries that outcome to the next tag.
 */
#include "jinja/lexer.h"

#include "jinja/value.h"
#include "orvik/chat_template.h"

#include <cstring>

namespace orvik::jinja {

namespace {

[[noreturn]] void fail(int line, const std::string& message) {
    throw ChatTemplateError("Chat template syntax error at line " + std::to_string(line) + ": " + message);
}

// Length of the Python-whitespace code point at pos, or 0.
size_t spaceAt(std::string_view s, size_t pos) {
    size_t len = 1;
    char32_t cp = decodeAt(s, pos, len);
    // The length doubles as the answer: callers add it to their position, and 0 tells them that
    // the code point is not a space.
    return isPythonSpace(cp) ? len : 0;
}

std::string_view rstripSpace(std::string_view s) {
    // Walk forward so multi-byte spaces are recognised; remember the end of the last non-space.
    size_t keep = 0;
    for (size_t i = 0; i < s.size();) {
        size_t len = spaceAt(s, i);
        if (len == 0) {
            size_t cpLen = 1;
            decodeAt(s, i, cpLen);
            i += cpLen;
            // keep moves only past non-spaces, so for "a b" followed by two spaces it ends at 3:
            // the inner space survives and the trailing ones go.
            keep = i;
        } else {
            i += len;
        }
    }
    return s.substr(0, keep);
}

// Empty input counts as all space, so a caller that cares has to test for it first, as stripBefore
// does.
bool allSpace(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = spaceAt(s, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// Returns the size when only space is left, so callers must compare the result with the size
// before indexing.
size_t skipSpace(std::string_view s, size_t pos) {
    while (pos < s.size()) {
        size_t len = spaceAt(s, pos);
        if (len == 0)
            break;
        pos += len;
    }
    return pos;
}

// ASCII only. A non-ASCII letter outside a string starts no name and ends up in the "unexpected
// character" error of tag().
bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Python's unicode-escape decoding of a literal's body, keeping non-ASCII text as it is.
std::string unescape(std::string_view body, int line) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        switch (e) {
        // A backslash before a line break joins the two lines: both characters vanish.
        case '\n':
            break;
        case '\\':
            out += '\\';
            break;
        case '\'':
            out += '\'';
            break;
        case '"':
            out += '"';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case 'x':
        case 'u':
        case 'U': {
            size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            char32_t cp = 0;
            for (size_t k = 0; k < width; ++k) {
                int h = i + 1 + k < body.size() ? hexValue(body[i + 1 + k]) : -1;
                if (h < 0)
                    fail(line, "truncated \\" + std::string(1, e) + " escape in a string");
                cp = cp * 16 + char32_t(h);
            }
            if (cp > 0x10FFFF)
                fail(line, "illegal Unicode character in a string");
            // \xe9 therefore adds the code point U+00E9 as UTF-8, which is two bytes, and not one
            // raw byte.
            appendUtf8(out, cp);
            i += width;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                char32_t cp = char32_t(e - '0');
                // Up to two more octal digits join the first: \101 goes 1, 8, 65 and gives 'A',
                // while in \1018 the 8 stays ordinary text.
                for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
                    cp = cp * 8 + char32_t(body[++i] - '0');
                appendUtf8(out, cp);
            } else {
                // An unknown escape keeps its backslash, as in Python: \d stays two characters.
                out += '\\';
                out += e;
            }
        }
    }
    return out;
}

// Holds a view, not a copy, so the source must outlive run(); the tokens own their text and may
// outlive the source. One object serves one run, which moves its token list out.
class Lexer {
public:
    explicit Lexer(std::string_view src) : s_(src) {}

    std::vector<Token> run() {
        // The template's start counts as the start of a line, so blanks before a block tag there
        // are stripped as on later lines.
        bool lineStarting = true;
        size_t pos = 0;
        while (pos < s_.size()) {
            size_t start = findTagStart(pos);
            std::string_view text =
                s_.substr(pos, (start == std::string_view::npos ? s_.size() : start) - pos);
            if (start == std::string_view::npos) {
                emitText(text, pos);
                break;
            }
            char kind = s_[start + 1];
            // The marker belongs to the tag, not to the expression: {{-5}} strips the space before
            // it and yields the integer 5, since inner starts past the '-'.
            char marker =
                start + 2 < s_.size() && (s_[start + 2] == '-' || s_[start + 2] == '+') ? s_[start + 2] : 0;
            text = stripBefore(text, kind, marker, lineStarting);
            emitText(text, pos);
            size_t inner = start + 2 + (marker ? 1 : 0);
            int line = lineAt(start);
            if (kind == '#') {
                pos = comment(inner, line, lineStarting);
            } else if (kind == '%' && isRawBegin(inner)) {
                // raw has to be recognised before ordinary tags, because its body must not be
                // tokenised.
                pos = raw(inner, line, lineStarting);
            } else {
                pos = tag(kind, inner, line, lineStarting);
            }
        }
        // The parser relies on this last token: its cursor stops there.
        tokens_.push_back({Token::Type::End, "", lineAt(s_.size())});
        return std::move(tokens_);
    }

private:
    std::string_view s_;
    std::vector<Token> tokens_;
    // lineCount_ is the line of position lineCursor_. Keeping both lets lineAt go on from the last
    // query, so a run of forward queries costs a single pass over the source.
    size_t lineCursor_ = 0;
    int lineCount_ = 1;

    int lineAt(size_t pos) {
        if (pos < lineCursor_) {
            lineCursor_ = 0;
            lineCount_ = 1;
        }
        for (; lineCursor_ < pos && lineCursor_ < s_.size(); ++lineCursor_)
            if (s_[lineCursor_] == '\n')
                ++lineCount_;
        return lineCount_;
    }

    // A lone '{' is plain text: in "a{b{{c" the brace at 1 is passed over and 3 is returned.
    size_t findTagStart(size_t pos) const {
        for (size_t i = s_.find('{', pos); i != std::string_view::npos; i = s_.find('{', i + 1)) {
            if (i + 1 < s_.size() && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#'))
                return i;
        }
        return std::string_view::npos;
    }

    // '-' removes all trailing space, newlines included. Without a marker, blocks and comments
    // lose only the blanks between the last newline and the tag: "a\n  " becomes "a\n". Variable
    // tags leave the text alone unless marked '-'.
    static std::string_view stripBefore(std::string_view text, char kind, char marker, bool lineStarting) {
        if (marker == '-')
            return rstripSpace(text);
        if (marker == '+' || kind == '{')
            return text;
        size_t lpos = text.rfind('\n');
        lpos = lpos == std::string_view::npos ? 0 : lpos + 1;
        // With no newline in the text, lpos is 0 and the text may begin in the middle of a line,
        // behind another tag; lineStarting tells the two cases apart.
        if ((lpos > 0 || lineStarting) && lpos < text.size() && allSpace(text.substr(lpos)))
            return text.substr(0, lpos);
        return text;
    }

    void emitText(std::string_view text, size_t pos) {
        if (!text.empty())
            tokens_.push_back({Token::Type::Text, std::string(text), lineAt(pos)});
    }

    // After a block or comment end: "-" strips all white space, "+" keeps it, else one newline goes.
    size_t afterBlockEnd(size_t end, char marker, bool trim, bool& lineStarting) {
        size_t after = end;
        if (marker == '-')
            after = skipSpace(s_, end);
        else if (marker != '+' && trim && after < s_.size() && s_[after] == '\n')
            ++after;
        // True only if something was skipped and its last character is a newline, which is when
        // the next text begins a fresh line.
        lineStarting = after > end && s_[after - 1] == '\n';
        return after;
    }

    size_t comment(size_t inner, int line, bool& lineStarting) {
        size_t end = s_.find("#}", inner);
        if (end == std::string_view::npos)
            fail(line, "missing end of comment tag");
        // In {#-#} the only '-' was taken as the opening marker, so end equals inner; the test
        // keeps it from counting again as the closing one.
        char marker = end > inner && (s_[end - 1] == '-' || s_[end - 1] == '+') ? s_[end - 1] : 0;
        return afterBlockEnd(end + 2, marker, true, lineStarting);
    }

    // Matches `[-+]? \s* word \s* [-+]? %}` at pos; gives the end marker and the position after "%}".
    bool matchWordTag(size_t pos, std::string_view word, char& endMarker, size_t& after) const {
        pos = skipSpace(s_, pos);
        if (s_.substr(pos, word.size()) != word)
            return false;
        pos += word.size();
        // Keeps a longer name such as rawest from matching raw.
        if (pos < s_.size() && isNameChar(s_[pos]))
            return false;
        pos = skipSpace(s_, pos);
        endMarker = 0;
        if (pos < s_.size() && (s_[pos] == '-' || s_[pos] == '+'))
            endMarker = s_[pos++];
        if (s_.substr(pos, 2) != "%}")
            return false;
        after = pos + 2;
        return true;
    }

    bool isRawBegin(size_t inner) const {
        char m;
        size_t after;
        return matchWordTag(inner, "raw", m, after);
    }

    size_t raw(size_t inner, int line, bool& lineStarting) {
        char marker = 0;
        size_t pos = 0;
        // isRawBegin has matched this tag, so the call is made only for its outputs. A newline
        // right after the opening tag stays in the body unless the marker is '-'.
        matchWordTag(inner, "raw", marker, pos);
        if (marker == '-')
            pos = skipSpace(s_, pos);
        for (size_t i = s_.find("{%", pos); i != std::string_view::npos; i = s_.find("{%", i + 1)) {
            char beginMarker = i + 2 < s_.size() && (s_[i + 2] == '-' || s_[i + 2] == '+') ? s_[i + 2] : 0;
            char endMarker = 0;
            size_t after = 0;
            if (!matchWordTag(i + 2 + (beginMarker ? 1 : 0), "endraw", endMarker, after))
                continue;
            // false, because the body starts right behind the raw tag and not at the start of a
            // line.
            std::string_view body = stripBefore(s_.substr(pos, i - pos), '%', beginMarker, false);
            emitText(body, pos);
            return afterBlockEnd(after, endMarker, true, lineStarting);
        }
        fail(line, "missing end of raw directive");
    }

    size_t tag(char kind, size_t pos, int line, bool& lineStarting) {
        tokens_.push_back({kind == '{' ? Token::Type::VarBegin : Token::Type::BlockBegin, "", line});
        // Counts open brackets of all three kinds. The tag's end is looked for only at depth 0, so
        // in {{ {'a': {}} }} the first }} closes two dicts and not the tag. Whether the kinds pair
        // up is left to the parser.
        int depth = 0;
        const char close = kind == '{' ? '}' : '%';
        while (true) {
            pos = skipSpace(s_, pos);
            if (pos >= s_.size())
                fail(lineAt(pos), "unexpected end of template inside a tag");
            int tokenLine = lineAt(pos);
            char c = s_[pos];
            if (depth == 0) {
                char marker = 0;
                size_t p = pos;
                // A sign is a marker only directly before the closing pair; otherwise it is read
                // below as an operator. '+' has this role only in blocks.
                if ((c == '-' || (c == '+' && kind == '%')) && p + 1 < s_.size() && s_[p + 1] == close) {
                    marker = c;
                    ++p;
                }
                if (s_.substr(p, 2) == std::string{close, '}'}) {
                    if (kind == '{') {
                        tokens_.push_back({Token::Type::VarEnd, "", tokenLine});
                        size_t after = p + 2;
                        if (marker == '-')
                            after = skipSpace(s_, after);
                        lineStarting = after > p + 2 && s_[after - 1] == '\n';
                        return after;
                    }
                    tokens_.push_back({Token::Type::BlockEnd, "", tokenLine});
                    return afterBlockEnd(p + 2, marker, true, lineStarting);
                }
            }
            if (isNameStart(c)) {
                size_t e = pos + 1;
                while (e < s_.size() && isNameChar(s_[e]))
                    ++e;
                tokens_.push_back({Token::Type::Name, std::string(s_.substr(pos, e - pos)), tokenLine});
                pos = e;
            } else if (isDigit(c)) {
                pos = number(pos, tokenLine);
            } else if (c == '\'' || c == '"') {
                pos = string(pos, tokenLine);
            } else {
                // The first match wins, so two-character operators come first; with "/" ahead of
                // "//" a floor division would be read as two divisions.
                static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "/",
                                            "*",  "%",  "~",  "[",  "]",  "(",  ")", "{", "}",
                                            "<",  ">",  "=",  ".",  ":",  "|",  ",", ";"};
                std::string_view op;
                for (const char* o : ops)
                    if (s_.substr(pos, std::strlen(o)) == o) {
                        op = o;
                        break;
                    }
                if (op.empty()) {
                    size_t len = 1;
                    decodeAt(s_, pos, len);
                    fail(tokenLine, "unexpected character '" + std::string(s_.substr(pos, len)) + "'");
                }
                if (op == "(" || op == "[" || op == "{")
                    ++depth;
                if (op == ")" || op == "]" || op == "}")
                    --depth;
                if (depth < 0)
                    fail(tokenLine, "unexpected '" + std::string(op) + "'");
                tokens_.push_back({Token::Type::Operator, std::string(op), tokenLine});
                pos += op.size();
            }
        }
    }

    size_t digits(size_t pos) const {
        // (\d+_)*\d+
        size_t e = pos;
        // An underscore is passed only between digits: 1_000 is read whole, while 1__0 stops after
        // the 1.
        while (e < s_.size() && isDigit(s_[e])) {
            while (e < s_.size() && isDigit(s_[e]))
                ++e;
            if (e + 1 < s_.size() && s_[e] == '_' && isDigit(s_[e + 1]))
                ++e;
        }
        return e;
    }

    size_t number(size_t pos, int line) {
        size_t e = digits(pos);
        bool isFloat = false;
        // The dot needs a digit behind it, so 1.foo gives the integer 1 and leaves the dot as an
        // operator.
        if (e + 1 < s_.size() && s_[e] == '.' && isDigit(s_[e + 1])) {
            e = digits(e + 1);
            isFloat = true;
        }
        if (e < s_.size() && (s_[e] == 'e' || s_[e] == 'E')) {
            size_t x = e + 1;
            if (x < s_.size() && (s_[x] == '+' || s_[x] == '-'))
                ++x;
            // Without a digit here e keeps its place and the letter starts a name: 2em gives 2 and
            // em.
            if (x < s_.size() && isDigit(s_[x])) {
                e = digits(x);
                isFloat = true;
            }
        }
        std::string text;
        // Underscores are dropped because the parser's from_chars and strtod would stop at them.
        for (char ch : s_.substr(pos, e - pos))
            if (ch != '_')
                text += ch;
        tokens_.push_back({isFloat ? Token::Type::Float : Token::Type::Integer, text, line});
        return e;
    }

    size_t string(size_t pos, int line) {
        char quote = s_[pos];
        size_t i = pos + 1;
        while (i < s_.size() && s_[i] != quote) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. At the end of the source this can carry i past the size, hence the >= below.
            if (s_[i] == '\\')
                ++i;
            ++i;
        }
        if (i >= s_.size())
            fail(line, "unterminated string");
        tokens_.push_back({Token::Type::String, unescape(s_.substr(pos + 1, i - pos - 1), line), line});
        return i + 1;
    }
};

} // namespace

std::string normalizeNewlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            out += '\n';
        } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
            out += '\n';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
            out += '\n';
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
            out += '\n';
            i += 2;
        } else {
            out += char(c);
        }
    }
    // Only one trailing newline goes: "a\n\n" becomes "a\n".
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<Token> tokenize(std::string_view source) {
    return Lexer(source).run();
}

} // namespace orvik::jinja
