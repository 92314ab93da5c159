/*
 * Decodes, checks, repairs and normalizes UTF-8 text and classifies its code points. nextCodePoint
 * is the one decoder: validation, repair and the check for a cut-off tail all call it and read the
 * outcome from U+FFFD and from how far it moved the pointer. appendUtf8 is its inverse, used for
 * repaired text and to build the byte alphabet. That alphabet is a shared table filled on first
 * use, while the category tests and normalization rest on utf8proc.
 */
#include "tokenizer/unicode.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace orvik::tok {

// Needs p < end, since the first byte is read unchecked. On failure p rests just past the bytes
// accepted so far: E2 82 41 gives U+FFFD with p at 41, which is then read as an ordinary 'A'.
char32_t nextCodePoint(const char*& p, const char* end) {
    const auto b0 = static_cast<unsigned char>(*p++);
    if (b0 < 0x80)
        return b0;
    int need;
    char32_t cp;
    // Bounds for the next continuation byte. Some leads narrow them for the second byte only: E0
    // and F0 to refuse overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upward cannot start a character, so just this one byte
        // is consumed.
        return kReplacementChar;
    }
    for (int i = 0; i < need; ++i) {
        if (p == end)
            return kReplacementChar;
        const auto b = static_cast<unsigned char>(*p);
        if (b < lo || b > hi)
            return kReplacementChar; // this byte starts the next character
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++p;
    }
    return cp;
}

// Does no range check: cp must be a scalar value for the output to be valid. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isValidUtf8(std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const char* start = p;
        const char32_t cp = nextCodePoint(p, end);
        // A U+FFFD really present in the text is EF BF BD, three bytes starting with EF. A failed
        // EF sequence consumes at most two bytes, and a failure that consumes three starts with F0
        // to F4, so both tests are needed to tell them apart.
        if (cp == kReplacementChar && (p - start != 3 || static_cast<unsigned char>(*start) != 0xEF))
            return false;
    }
    return true;
}

std::string toValidUtf8(std::string_view s) {
    std::string out;
    // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            out.push_back(*p++);
            continue;
        }
        appendUtf8(out, nextCodePoint(p, end));
    }
    return out;
}

bool endsWithIncompleteUtf8(std::string_view s) {
    // Look back at most three bytes for a lead byte whose sequence runs past the end.
    const size_t n = s.size();
    // Three bytes are enough, as the longest sequence has four and an incomplete one lacks at
    // least one.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(s[n - back]);
        if ((b & 0xC0) == 0x80)
            continue;
        if (b < 0xC2 || b > 0xF4)
            return false;
        // The sequence is already complete, as with E2 82 AC, where back is 3 and so is the
        // length.
        if (utf8Length(b) <= static_cast<int>(back))
            return false;
        // The bytes present must be a valid start of the sequence.
        const char* p = s.data() + n - back;
        const char* end = s.data() + n;
        const char32_t cp = nextCodePoint(p, end);
        // Running out of bytes leaves p at end, while a wrong byte stops p before it. So E2 82 is
        // incomplete, but E0 80 is simply ill-formed.
        return cp == kReplacementChar && p == end;
    }
    return false;
}

namespace {

struct ByteTables {
    std::array<std::string, 256> toChars;
    // The 68 bytes outside the printable ranges take code points 256 to 323, hence 324 entries.
    // Those that stand for no byte stay -1.
    std::array<int16_t, 324> toByte;
    ByteTables() {
        toByte.fill(-1);
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable =
                (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // Unprintable bytes are numbered in ascending order, so changing the ranges renumbers
            // them. The space, 0x20, has 32 before it and becomes 256 + 32 = U+0120.
            const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
            appendUtf8(toChars[b], cp);
            toByte[cp] = static_cast<int16_t>(b);
        }
    }
};

const ByteTables& byteTables() {
    // Built once, on the first call, and kept until the program exits, so the views byteToChars
    // returns stay valid that long.
    static const ByteTables tables;
    return tables;
}

utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

} // namespace

std::string_view byteToChars(unsigned char b) {
    return byteTables().toChars[b];
}

int charToByte(char32_t cp) {
    // The bound keeps the index inside toByte. A plain space gives -1 too, because its byte is
    // written as U+0120.
    return cp < 324 ? byteTables().toByte[cp] : -1;
}

bool isWhitespace(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool isPunctuation(char32_t cp) {
    // ASCII is tested by range because Unicode files characters such as $, + and ~ under symbols,
    // which the category test below would miss.
    if (cp < 0x80)
        return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
               (cp >= 0x7B && cp <= 0x7E);
    const auto c = category(cp);
    // Relies on utf8proc numbering its punctuation categories consecutively from PC to PO;
    // isAlphanumeric does the same for letters and numbers.
    return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool isAlphanumeric(char32_t cp) {
    const auto c = category(cp);
    return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
           (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

bool isCased(char32_t cp) {
    const auto c = category(cp);
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

bool isCombiningMark(char32_t cp) {
    // Nonspacing marks only; spacing (Mc) and enclosing (Me) marks give false.
    return category(cp) == UTF8PROC_CATEGORY_MN;
}

bool isControl(char32_t cp) {
    // These three are category Cc, so they must be let out before the lookup.
    if (cp == '\t' || cp == '\n' || cp == '\r')
        return false;
    const auto c = category(cp);
    return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF;
}

bool isCjk(char32_t cp) {
    // Ideograph blocks only: kana and hangul give false.
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
           (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

char32_t toLower(char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

namespace {

// Appends the normalized s to out. If utf8proc reports an error, as it does for ill-formed UTF-8,
// the whole run is appended unchanged.
void normalizeRun(std::string_view s, utf8proc_option_t options, std::string& out) {
    utf8proc_uint8_t* mapped = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                static_cast<utf8proc_ssize_t>(s.size()), &mapped, options);
    if (n < 0) {
        out.append(s);
        return;
    }
    // utf8proc_map allocates the result with malloc and leaves it to the caller to free.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(mapped, &std::free);
    out.append(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

} // namespace

std::string normalizeUnicode(std::string_view s, NormalForm form) {
    int options = UTF8PROC_STABLE;
    switch (form) {
    case NormalForm::NFC:
        options |= UTF8PROC_COMPOSE;
        break;
    case NormalForm::NFD:
        options |= UTF8PROC_DECOMPOSE;
        break;
    case NormalForm::NFKC:
        // COMPAT also replaces compatibility characters: the ligature U+FB01 becomes "fi" here but
        // stays as it is under NFC.
        options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT;
        break;
    case NormalForm::NFKD:
        options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT;
        break;
    }
    // ASCII is stable in every form and never combines with what comes before it, so only runs of
    // non-ASCII text, each with the character before it, need the normalizer.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80)
            ++j;
        if (j == s.size()) {
            out.append(s.substr(i));
            break;
        }
        // Takes the preceding ASCII character into the run, since a mark may compose with it. For
        // "cafe", U+0301, "s" under NFC, j is 4 and start 3: "caf" is copied, "e" with its mark
        // becomes U+00E9, and "s" is copied as the tail. j equals i only when the text opens with
        // a non-ASCII byte.
        const size_t start = j > i ? j - 1 : j;
        out.append(s.substr(i, start - i));
        size_t k = j;
        // Every byte of a multi-byte character is 0x80 or more, so stopping at an ASCII byte never
        // splits one.
        while (k < s.size() && static_cast<unsigned char>(s[k]) >= 0x80)
            ++k;
        normalizeRun(s.substr(start, k - start), static_cast<utf8proc_option_t>(options), out);
        i = k;
    }
    return out;
}

} // namespace orvik::tok
