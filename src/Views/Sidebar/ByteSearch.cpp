#include "Views/Sidebar/ByteSearch.h"

#include <algorithm>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool containsPlain(const char* h, qsizetype n, const char* s, qsizetype m) {
    const std::boyer_moore_horspool_searcher searcher(s, s + m);
    return std::search(h, h + n, searcher) != h + n;
}

} // namespace

bool containsBytes(QByteArrayView haystack, QByteArrayView needle) {
    const qsizetype n = haystack.size();
    const qsizetype m = needle.size();
    if (m == 0)
        return true;
    if (m > n)
        return false;
    const char* h = haystack.data();
    const char* s = needle.data();
    if (m == 1)
        return std::memchr(h, s[0], size_t(n)) != nullptr;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(s[0]);
    const __m128i last = _mm_set1_epi8(s[m - 1]);
    qsizetype i = 0;
    // Each lane is a start position; the block at i + m - 1 holds the matching last bytes.
    for (; i + m - 1 + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        unsigned mask =
            unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            const int bit = __builtin_ctz(mask);
            if (std::memcmp(h + i + bit + 1, s + 1, size_t(m - 2)) == 0)
                return true;
            mask &= mask - 1;
        }
    }
    // The last few start positions, fewer than one block.
    return i < n ? containsPlain(h + i, n - i, s, m) : false;
#else
    return containsPlain(h, n, s, m);
#endif
}
