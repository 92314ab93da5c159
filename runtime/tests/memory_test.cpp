/*
 * Checks the process-wide memory counters (active, cached and peak bytes) against what buffers and
 * file mappings really hold. Buffers are allocated and dropped in inner scopes, so that a block's
 * way from active to cached or released shows up between two readings. Since the counters and
 * limits belong to the whole process, tests compare with a baseline taken at their start, and
 * those that change a setting use a fixture that puts it back. One test runs a small model to see
 * which blocks a prompt and a decoding step leave in the cache.
 */
#include "core/buffer.h"
#include "generation/language_model.h"
#include "model_test_support.h"
#include "models/transformer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <orvik/model_container.h>
#include <thread>
#include <vector>

using namespace orvik;

namespace {

constexpr size_t MiB = size_t(1) << 20;

// Restores the process-wide settings a test changes.
struct MemorySettings : ::testing::Test {
    // Read while the fixture is constructed, before the test body runs, so it holds the limit from
    // before any change.
    size_t savedLimit = memory::cacheLimit();
    void TearDown() override {
        // Zero lifts the testing limit, so a test that stops early cannot leave later ones short
        // of memory.
        memory::setMemoryLimitForTesting(0);
        memory::setCacheLimit(savedLimit);
        memory::clearCache();
    }
};

// The process id keeps test processes running side by side from overwriting each other's file. The
// caller removes the file.
std::string writeTempFile(const std::string& name, size_t bytes) {
    auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::ofstream out(path, std::ios::binary);
    std::vector<char> data(bytes);
    // A known pattern lets a reader check offsets: byte 10 is 70, which the range test looks for.
    for (size_t i = 0; i < bytes; ++i)
        data[i] = char(i * 7);
    out.write(data.data(), std::streamsize(bytes));
    return path.string();
}

} // namespace

TEST_F(MemorySettings, ActiveReturnsToBaselineAfterBuffersAndMappingsAreDropped) {
    memory::clearCache();
    const size_t baseline = memory::activeMemory();
    const std::string path = writeTempFile("memory-map", 10000);
    {
        std::vector<std::shared_ptr<Buffer>> held;
        for (size_t bytes : {size_t(0), size_t(1), size_t(100), size_t(4096), size_t(300000), 3 * MiB + 5})
            held.push_back(Buffer::allocate(bytes));
        // Sums capacities rather than requested sizes, because the active counter moves by
        // capacity, which rounding can make larger than the size.
        size_t requested = 0;
        // A block of a huge page or more starts on one, so that huge pages can back all of it.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(held.back()->data()) % (2 * MiB), 0u);
        for (auto& b : held) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 64, 0u);
            EXPECT_GE(b->capacity(), b->size());
            std::memset(b->data(), 0xab, b->size());
            requested += b->capacity();
        }
        EXPECT_EQ(memory::activeMemory(), baseline + requested);
        auto file = MappedFile::open(path);
        EXPECT_EQ(memory::activeMemory(), baseline + requested + 10000);
        // Drops the buffers while the file stays mapped, so the next reading shows the mapping's
        // 10000 bytes alone.
        held.clear();
        EXPECT_EQ(memory::activeMemory(), baseline + 10000);
    }
    EXPECT_EQ(memory::activeMemory(), baseline);
    memory::clearCache();
    EXPECT_EQ(memory::cacheMemory(), 0u);
    std::filesystem::remove(path);
}

TEST_F(MemorySettings, PeakKeepsTheHighWaterMarkUntilReset) {
    // A reset brings the peak down to what is active now, not to zero.
    memory::resetPeakMemory();
    const size_t baseline = memory::activeMemory();
    EXPECT_EQ(memory::peakMemory(), baseline);
    { auto b = Buffer::allocate(2 * MiB); }
    EXPECT_GE(memory::peakMemory(), baseline + 2 * MiB);
    EXPECT_EQ(memory::activeMemory(), baseline);
    memory::resetPeakMemory();
    EXPECT_EQ(memory::peakMemory(), baseline);
}

TEST_F(MemorySettings, FreedBuffersAreReusedWithinTheCacheLimit) {
    memory::clearCache();
    memory::setCacheLimit(4 * MiB);
    void* first = nullptr;
    {
        auto b = Buffer::allocate(MiB);
        first = b->data();
    }
    // The block went to the cache when b left its scope. The exact match also shows that a request
    // of 1 MiB gets no extra capacity.
    EXPECT_EQ(memory::cacheMemory(), MiB);
    {
        auto again = Buffer::allocate(MiB - 100); // close enough in size to take the cached block
        EXPECT_EQ(again->data(), first);
        EXPECT_EQ(memory::cacheMemory(), 0u);
        auto small = Buffer::allocate(1000); // far smaller: never handed a large block
        EXPECT_LT(small->capacity(), MiB);
    }
    { auto big = Buffer::allocate(8 * MiB); } // larger than the limit: not kept
    EXPECT_LE(memory::cacheMemory(), 4 * MiB);
    {
        // Holding six blocks at once stops them from reusing one another; dropping them offers 6
        // MiB to a cache limited to 4.
        std::vector<std::shared_ptr<Buffer>> many;
        for (int i = 0; i < 6; ++i)
            many.push_back(Buffer::allocate(MiB));
    }
    EXPECT_LE(memory::cacheMemory(), 4 * MiB);
    // The lower bound catches a cache that empties itself on reaching its limit instead of just
    // refusing or evicting the excess.
    EXPECT_GE(memory::cacheMemory(), 3 * MiB);
    // Lowering the limit must trim what is already cached at once, without waiting for the next
    // free.
    memory::setCacheLimit(MiB);
    EXPECT_LE(memory::cacheMemory(), MiB);
    EXPECT_EQ(memory::cacheLimit(), MiB);
    memory::clearCache();
    EXPECT_EQ(memory::cacheMemory(), 0u);
    // Within the limit, but asked to go back to the system: not kept.
    { auto released = Buffer::allocate(MiB / 2, Buffer::WhenFreed::release); }
    EXPECT_EQ(memory::cacheMemory(), 0u);
}

TEST_F(MemorySettings, ReleasingFromASizeKeepsOnlyTheSmallerBuffers) {
    memory::clearCache();
    { auto a = Buffer::allocate(64 << 10), b = Buffer::allocate(MiB), c = Buffer::allocate(3 * MiB); }
    const size_t all = memory::cacheMemory();
    EXPECT_GE(all, 4 * MiB + (64 << 10));
    // The given size is itself released: the 1 MiB and 3 MiB blocks go, the 64 KiB one stays.
    memory::releaseCached(MiB);
    EXPECT_GE(memory::cacheMemory(), size_t(64) << 10);
    EXPECT_LT(memory::cacheMemory(), MiB);
    memory::releaseCached(0);
    EXPECT_EQ(memory::cacheMemory(), 0u);
}

// A prompt's buffers, sized by its length, are not kept once it is read; a decoding step's are,
// for the next step.
TEST_F(MemorySettings, APromptsBuffersGoBackOnceItIsReadAndADecodingStepsStay) {
    support::ScratchFolder scratch;
    auto container = loadContainer(scratch.tinyModel("qwen3"));
    const Transformer& model = std::static_pointer_cast<LanguageModelContainer>(container)->model();
    const int64_t n = 300, H = model.config().hiddenSize;
    std::vector<int32_t> prompt(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        prompt[size_t(i)] = int32_t(i % 50 + 1);
    std::vector<float> logits(size_t(model.config().vocabSize));
    auto cache = model.newCache();
    // Loading the model may leave blocks behind; clearing them here means the readings below come
    // from forward alone.
    memory::clearCache();
    ASSERT_TRUE(model.forward(prompt.data(), n, *cache, logits.data(), false, {}, nullptr));
    // The residual stream alone of this prompt takes n * H floats.
    EXPECT_LT(memory::cacheMemory(), size_t(n * H) * sizeof(float));
    const size_t afterPrompt = memory::cacheMemory();
    // One more token on the same key/value cache is a decoding step, whose buffers must add to the
    // cached bytes.
    ASSERT_TRUE(model.forward(prompt.data(), 1, *cache, logits.data(), false, {}, nullptr));
    EXPECT_GT(memory::cacheMemory(), afterPrompt);
}

TEST_F(MemorySettings, TestingLimitFailsAllocationsAndMappingsWithAMemoryError) {
    const std::string path = writeTempFile("memory-limit", 3 * MiB);
    const size_t baseline = memory::activeMemory();
    // Leaves room for the 1 MiB buffer below, but then neither for 2 MiB more nor for mapping the
    // 3 MiB file.
    memory::setMemoryLimitForTesting(baseline + 2 * MiB);
    EXPECT_LT(memory::availableMemory(), 2 * MiB + 1);
    auto fits = Buffer::allocate(MiB);
    // The unary plus turns both lambdas into plain function pointers of one type, which the braced
    // list needs.
    for (auto attempt : {+[](const std::string&) { Buffer::allocate(2 * MiB); },
                         +[](const std::string& p) {
                             MappedFile::open(p);
                         }}) {
        try {
            attempt(path);
            ADD_FAILURE() << "expected an out-of-memory error";
        } catch (const OutOfMemoryError& e) {
            EXPECT_NE(std::string(e.what()).find("memory"), std::string::npos) << e.what();
        }
        // A refused attempt must give back whatever it had counted, or the active total would
        // drift upwards.
        EXPECT_EQ(memory::activeMemory(), baseline + fits->capacity());
    }
    memory::setMemoryLimitForTesting(0);
    EXPECT_NO_THROW(Buffer::allocate(2 * MiB));
    EXPECT_THROW(Buffer::allocate(size_t(1) << 60), OutOfMemoryError);
    std::filesystem::remove(path);
}

TEST(MappedFileTest, RangesAreBoundsChecked) {
    const std::string path = writeTempFile("memory-range", 100);
    auto file = MappedFile::open(path);
    ASSERT_EQ(file->size(), 100u);
    EXPECT_EQ(file->range(10, 1)[0], char(70));
    struct Case {
        uint64_t offset, length;
        bool inside;
    } cases[] = {{0, 100, true},  {100, 0, true},         {99, 1, true},         {99, 2, false},
                 {101, 0, false}, {1, UINT64_MAX, false}, {UINT64_MAX, 2, false}};
    // The last two ranges wrap around when offset and length are added: 1 + UINT64_MAX is 0, so a
    // check on the sum would let it through. An empty range at the very end is inside, one past it
    // is not.
    for (const auto& c : cases) {
        EXPECT_EQ(file->contains(c.offset, c.length), c.inside) << c.offset << "+" << c.length;
        if (c.inside)
            EXPECT_NO_THROW(file->range(c.offset, c.length));
        else
            EXPECT_THROW(file->range(c.offset, c.length), std::out_of_range);
    }
    std::filesystem::remove(path);

    const std::string empty = writeTempFile("memory-empty", 0);
    EXPECT_EQ(MappedFile::open(empty)->size(), 0u);
    std::filesystem::remove(empty);
    try {
        MappedFile::open("/nonexistent/folder/model.safetensors");
        ADD_FAILURE() << "expected an error";
    } catch (const OutOfMemoryError&) {
        ADD_FAILURE() << "a missing file is not a memory failure";
    } catch (const std::runtime_error& e) {
        // The message names the file but keeps the folder it lies in out of the text.
        EXPECT_NE(std::string(e.what()).find("model.safetensors"), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find("/nonexistent"), std::string::npos);
    }
}

TEST_F(MemorySettings, CountersStayExactUnderConcurrentUse) {
    memory::clearCache();
    const size_t baseline = memory::activeMemory();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Small sizes run from 64 to 1088 bytes and repeat across threads, while the large
                // ones differ by thread.
                auto a = Buffer::allocate(size_t(64 * (i % 17 + 1)));
                auto b = Buffer::allocate(size_t(300000 + 4096 * t));
                static_cast<char*>(b->data())[0] = 1;
            }
        });
    for (auto& t : threads)
        t.join();
    // Exact only because the threads are joined first, so their buffers are gone.
    EXPECT_EQ(memory::activeMemory(), baseline);
    memory::clearCache();
    EXPECT_EQ(memory::cacheMemory(), 0u);
}
