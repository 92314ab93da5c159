#include "kernels/attention.h"
#include "models/transformer.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

using namespace orvik;

namespace {

// Which layers keep keys and values, with the heads and width of each.
struct Layout {
    std::vector<bool> attention;
    std::vector<int64_t> kvHeads, headDims;
    bool single;
};

uint16_t mark(size_t layer, size_t chunk, size_t i) {
    return uint16_t(layer * 7919 + chunk * 131 + i);
}

} // namespace

// The chunks that growths in steps of every size add to all layers at once share blocks: every
// chunk must still be a whole span of its own, start on a cache line, and keep what was written
// into it while the cache grows.
TEST(KVCacheTest, ChunksOfAllLayersStayApartAsTheCacheGrows) {
    const std::vector<Layout> layouts = {
        {{true, true, true}, {8, 8, 8}, {128, 128, 128}, false},
        {{true, false, true, true}, {2, 0, 1, 4}, {80, 0, 256, 64}, false}, // no keys in layer 1
        {{true, true}, {3, 1}, {40, 72}, true},
    };
    const std::vector<int64_t> growth = {1,           kKVChunk, kKVChunk + 1, 3 * kKVChunk - 1, 5 * kKVChunk,
                                         5 * kKVChunk};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.single ? "single" : "halves");
        KVCache cache(layout.attention, 1, 1, std::vector<size_t>(layout.attention.size(), 0), layout.single,
                      layout.kvHeads, layout.headDims);
        auto elements = [&](size_t l) {
            return size_t(kvChunkElements(layout.kvHeads[l], layout.headDims[l])) * (layout.single ? 2 : 1);
        };
        std::vector<size_t> written(layout.attention.size(), 0);
        for (int64_t positions : growth) {
            cache.reserve(positions);
            const size_t chunks = size_t((positions + kKVChunk - 1) / kKVChunk);
            size_t held = 0;
            for (size_t l = 0; l < layout.attention.size(); ++l) {
                if (!layout.attention[l])
                    continue;
                uint16_t* const* c = cache.chunks(int64_t(l));
                for (size_t chunk = written[l]; chunk < chunks; ++chunk) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(c[chunk]) % 64, 0u);
                    for (size_t i = 0; i < elements(l); ++i)
                        c[chunk][i] = mark(l, chunk, i);
                }
                written[l] = chunks;
                held += chunks * elements(l) * 2;
            }
            for (size_t l = 0; l < layout.attention.size(); ++l) {
                if (!layout.attention[l])
                    continue;
                uint16_t* const* c = cache.chunks(int64_t(l));
                for (size_t chunk = 0; chunk < written[l]; ++chunk) {
                    size_t wrong = 0;
                    for (size_t i = 0; i < elements(l); ++i)
                        wrong += c[chunk][i] != mark(l, chunk, i);
                    EXPECT_EQ(wrong, 0u) << "layer " << l << ", chunk " << chunk << " after " << positions;
                }
            }
            EXPECT_GE(cache.bytes(), held);
        }
    }
}
