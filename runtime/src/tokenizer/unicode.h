#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::tok {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Reads one code point at p (advancing p). An ill-formed sequence gives U+FFFD and consumes its
// maximal subpart, as WHATWG and Rust's lossy conversion do.
char32_t nextCodePoint(const char*& p, const char* end);
void appendUtf8(std::string& out, char32_t cp);
// Length of the UTF-8 character starting with lead byte b (1 for stray bytes).
inline int utf8Length(unsigned char b) {
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}
bool isValidUtf8(std::string_view s);
// Replaces every ill-formed sequence with U+FFFD.
std::string toValidUtf8(std::string_view s);
// True when s ends inside a sequence that more bytes could still complete.
bool endsWithIncompleteUtf8(std::string_view s);

// The GPT-2 byte-to-character alphabet.
std::string_view byteToChars(unsigned char b);
// The byte a byte-level character stands for, or -1.
int charToByte(char32_t cp);

bool isWhitespace(char32_t cp);   // the White_Space property
bool isPunctuation(char32_t cp);  // ASCII punctuation or a P* category
bool isAlphanumeric(char32_t cp); // L*, N*
bool isCombiningMark(char32_t cp);
bool isCased(char32_t cp); // Lu, Ll, Lt
bool isControl(char32_t cp);
bool isCjk(char32_t cp);
char32_t toLower(char32_t cp);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalizeUnicode(std::string_view s, NormalForm form);

} // namespace orvik::tok
