/*
 * Checks how safetensors data is read, first from byte strings in memory and then from folders on
 * disk. fileBytes builds a file whose data bytes equal their own offsets, so a tensor's first byte
 * shows whether its pointer lands in the right place. The folder tests write such files into a
 * TempFolder, open it as an archive and look at the tensors, the memory count or the error text.
 * Failures are caught through errorOf, which turns a format error into its message, so one table
 * of cases can check many kinds of damage.
 */
#include "io/safetensors.h"
#include "orvik/memory.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// A safetensors file: the header text as given, then `dataBytes` bytes counting up from 0.
std::string fileBytes(const std::string& header, size_t dataBytes, uint64_t claimedHeader = 0) {
    // Zero stands for the true header length, so a file claiming a header of length 0 cannot be
    // built by passing 0 here.
    uint64_t n = claimedHeader ? claimedHeader : header.size();
    std::string out(8, '\0');
    // The length goes first as eight bytes, lowest byte first: 300 (0x12c) becomes 2c 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i)
        out[size_t(i)] = char((n >> (8 * i)) & 0xff);
    out += header;
    for (size_t i = 0; i < dataBytes; ++i)
        out += char(i);
    return out;
}

// A folder named after the process and the running test, so test processes running side by side do
// not share one. Two of them alive at once in the same test would have the same path, and the
// second would wipe the first.
struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / ("safetensors-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Files left by an earlier run under the same name would otherwise be opened along with
        // the new ones.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& bytes) const {
        // The stream closes as the function returns, so the bytes are on disk before the caller
        // opens the folder. Binary mode keeps bytes that look like line ends unchanged.
        std::ofstream out(path / name, std::ios::binary);
        out << bytes;
        return (path / name).string();
    }
};

// An empty result means that nothing was thrown. Other exception types pass through and fail the
// test by themselves.
std::string errorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ModelFormatError& e) {
        return e.what();
    }
    return "";
}

// The ranges fill 32 data bytes without a gap: 2 * 3 floats of 4 bytes end at 24, and 4 values of
// 2 bytes end at 32.
const std::string kTwoTensors = R"({"__metadata__":{"format":"mlx"},)"
                                R"("a.weight":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                                R"("b.scales":{"dtype":"BF16","shape":[4],"data_offsets":[24,32]}})";

} // namespace

TEST(SafetensorsTest, ParsesTensorsAndPointsIntoTheData) {
    const std::string bytes = fileBytes(kTwoTensors, 32);
    auto tensors =
        parseSafetensors(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "x.safetensors");
    // The __metadata__ entry is not a tensor and must not be counted.
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors[0].name, "a.weight");
    EXPECT_EQ(tensors[0].dtype, DType::F32);
    EXPECT_EQ(tensors[0].shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(tensors[0].bytes, 24u);
    EXPECT_EQ(tensors[0].elements(), 6);
    // The second tensor starts at data offset 24, where the byte value is also 24. An offset
    // counted from the start of the file would land in the header text.
    EXPECT_EQ(static_cast<const uint8_t*>(tensors[1].data)[0], 24);
    EXPECT_EQ(tensors[1].dtype, DType::BF16);
}

TEST(SafetensorsTest, MalformedHeadersFailNamingFileAndTensor) {
    struct Case {
        const char* what;
        std::string bytes;
        // Empty where the damage comes before any single tensor can be blamed, as with a header
        // that is not JSON.
        const char* tensor; // expected in the message, or empty
    };
    // Makes the entry the only tensor, "t". The default 16 data bytes are just enough for four F32
    // values, so a case fails for its own fault and not for lack of data.
    auto one = [](const std::string& entry, size_t data = 16) {
        return fileBytes(R"({"t":)" + entry + "}", data);
    };
    // Some cases aim at 64-bit wraparound. Two dimensions of 2^40 multiply to 2^80, which wraps to
    // 0. Offsets from 2^64 - 1 to 0 differ by 1 after wrapping, exactly the size of the one U8
    // they claim, so comparing sizes alone would accept them.
    const Case cases[] = {
        {"shorter than the length field", std::string("\x10\0\0", 3), ""},
        {"header length past the end", fileBytes("{}", 0, 4096), ""},
        {"header length absurd", fileBytes("{}", 0, uint64_t(1) << 62), ""},
        {"header not JSON", fileBytes("{not json", 4), ""},
        {"header an array", fileBytes("[1,2]", 4), ""},
        {"entry not an object", one("7"), "\"t\""},
        {"no dtype", one(R"({"shape":[4],"data_offsets":[0,16]})"), "\"t\""},
        {"unknown dtype", one(R"({"dtype":"Q7","shape":[4],"data_offsets":[0,16]})"), "\"t\""},
        {"shape missing", one(R"({"dtype":"F32","data_offsets":[0,16]})"), "\"t\""},
        {"negative dimension", one(R"({"dtype":"F32","shape":[-4],"data_offsets":[0,16]})"), "\"t\""},
        {"fractional dimension", one(R"({"dtype":"F32","shape":[4.5],"data_offsets":[0,16]})"), "\"t\""},
        {"too many dimensions", one(R"({"dtype":"U8","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,1]})"),
         "\"t\""},
        {"dimensions overflowing",
         one(R"({"dtype":"F32","shape":[1099511627776,1099511627776],"data_offsets":[0,16]})"), "\"t\""},
        {"one offset", one(R"({"dtype":"F32","shape":[4],"data_offsets":[16]})"), "\"t\""},
        {"offsets reversed", one(R"({"dtype":"F32","shape":[0],"data_offsets":[16,0]})"), "\"t\""},
        {"range past the data", one(R"({"dtype":"F32","shape":[4],"data_offsets":[0,16]})", 12), "\"t\""},
        {"offset near 2^64", one(R"({"dtype":"U8","shape":[1],"data_offsets":[18446744073709551615,0]})"),
         "\"t\""},
        {"shape and range disagree", one(R"({"dtype":"F16","shape":[4],"data_offsets":[0,16]})"), "\"t\""},
        {"two tensors overlap",
         fileBytes(
             R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
             12),
         "\"b\""},
        {"a name twice",
         fileBytes(
             R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[1,2]}})",
             2),
         "\"a\""},
    };
    for (const auto& c : cases) {
        const std::string message = errorOf([&] {
            parseSafetensors(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                             "/some/dir/w.safetensors");
        });
        ASSERT_FALSE(message.empty()) << c.what;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix: the file's name without its folder.
        EXPECT_EQ(message.rfind("w.safetensors: ", 0), 0u) << c.what << ": " << message;
        EXPECT_EQ(message.find("/some/dir"), std::string::npos) << message;
        // A header length of 2^62 must be reported as a malformed file, not as a shortage of
        // memory.
        EXPECT_EQ(message.find("memory"), std::string::npos) << message;
        if (*c.tensor) {
            EXPECT_NE(message.find(c.tensor), std::string::npos) << c.what << ": " << message;
        }
    }
}

TEST(SafetensorsTest, EmptyTensorsAndZeroDimensionsAreAccepted) {
    // An empty shape is a scalar with one element, hence 4 bytes. The empty tensor "e" covers 4 to
    // 4 and "f" begins at the same offset, which must not count as an overlap.
    const std::string bytes = fileBytes(
        R"({"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"e":{"dtype":"F32","shape":[0,5],"data_offsets":[4,4]},)"
        R"("f":{"dtype":"U32","shape":[1],"data_offsets":[4,8]}})",
        8);
    auto tensors = parseSafetensors(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), "x");
    ASSERT_EQ(tensors.size(), 3u);
    EXPECT_EQ(tensors[0].elements(), 1);
    EXPECT_EQ(tensors[1].bytes, 0u);
}

TEST(SafetensorsTest, FolderWithOneFileKeepsTheMappingAliveInCopies) {
    memory::clearCache();
    // Taken before the archive is opened, so the later checks measure only what the archive adds.
    const size_t baseline = memory::activeMemory();
    TempFolder dir;
    const std::string bytes = fileBytes(kTwoTensors, 32);
    dir.write("model.safetensors", bytes);
    // With model.safetensors present this file must stay unopened; its first eight characters,
    // taken as a header length, would run far past its end and the open would fail.
    dir.write("other.safetensors", "junk that is never read");
    {
        SafetensorsArchive kept;
        {
            auto archive = SafetensorsArchive::openFolder(dir.path.string());
            // The whole file is counted, length field and header included, whereas totalBytes
            // below counts just the 32 bytes of tensor data.
            EXPECT_EQ(memory::activeMemory(), baseline + bytes.size());
            // The copy outlives the archive it came from, so the reads below work only if the copy
            // also holds the mapping.
            kept = archive;
        }
        ASSERT_NE(kept.find("b.scales"), nullptr);
        EXPECT_EQ(static_cast<const uint8_t*>(kept.find("b.scales")->data)[7], 31);
        EXPECT_EQ(kept.find("missing"), nullptr);
        EXPECT_EQ(kept.totalBytes(), 32u);
        EXPECT_EQ(kept.tensors().size(), 2u);
    }
    // With the last copy gone the mapping must be released, which brings the count back to where
    // it began.
    EXPECT_EQ(memory::activeMemory(), baseline);
}

TEST(SafetensorsTest, ShardsFollowTheIndex) {
    TempFolder dir;
    dir.write("model-00001-of-00002.safetensors",
              fileBytes(R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}})", 3));
    dir.write("model-00002-of-00002.safetensors",
              fileBytes(R"({"b":{"dtype":"I8","shape":[2],"data_offsets":[0,2]}})", 2));
    // Its text is no valid header, so reading it would make the open fail.
    dir.write("stray.safetensors", "not read: the index does not name it");
    dir.write(
        "model.safetensors.index.json",
        R"({"metadata":{"total_size":5},"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})");
    auto archive = SafetensorsArchive::openFolder(dir.path.string());
    ASSERT_NE(archive.find("a"), nullptr);
    ASSERT_NE(archive.find("b"), nullptr);
    EXPECT_EQ(fs::path(archive.find("b")->file).filename(), "model-00002-of-00002.safetensors");
    // Three bytes of "a" and two of "b", summed over both shards.
    EXPECT_EQ(archive.totalBytes(), 5u);
    EXPECT_EQ(archive.files().size(), 2u);
}

TEST(SafetensorsTest, BadFoldersFailNamingTheCulprit) {
    // Valid by itself, so each case that uses it fails for another reason. Cutting its last byte
    // leaves 2 data bytes for a range of 3, which is blamed on "a".
    const std::string shardA = fileBytes(R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,3]}})", 3);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        const char* expected;
    } cases[] = {
        {"no weights", {{"config.json", "{}"}}, "no .safetensors"},
        {"index not JSON",
         {{"model.safetensors.index.json", "{"}, {"s.safetensors", shardA}},
         "model.safetensors.index.json"},
        {"index without weight_map", {{"model.safetensors.index.json", "{}"}}, "weight_map"},
        {"shard outside the folder",
         {{"model.safetensors.index.json", R"({"weight_map":{"a":"../s.safetensors"}})"}},
         "../s.safetensors"},
        {"shard missing",
         {{"model.safetensors.index.json", R"({"weight_map":{"a":"gone.safetensors"}})"}},
         "gone.safetensors"},
        {"tensor missing from its shard",
         {{"model.safetensors.index.json", R"({"weight_map":{"a":"s.safetensors","zz":"s.safetensors"}})"},
          {"s.safetensors", shardA}},
         "\"zz\""},
        {"same tensor in two files", {{"x.safetensors", shardA}, {"y.safetensors", shardA}}, "\"a\""},
        {"truncated file", {{"model.safetensors", shardA.substr(0, shardA.size() - 1)}}, "\"a\""},
    };
    for (const auto& c : cases) {
        // Made anew for each case and removed at the end of the pass, so no file carries over
        // although the path is the same.
        TempFolder dir;
        for (const auto& [name, bytes] : c.files)
            dir.write(name, bytes);
        const std::string message = errorOf([&] { SafetensorsArchive::openFolder(dir.path.string()); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
        // Messages may name a file but must not reveal the full path of the folder.
        EXPECT_EQ(message.find(dir.path.string()), std::string::npos) << message;
    }
}

TEST(SafetensorsTest, MappingPastTheMemoryLimitIsAMemoryError) {
    TempFolder dir;
    dir.write("model.safetensors", fileBytes(kTwoTensors, 32));
    // Leaves room for 16 more bytes, while the file has 32 of data alone, so mapping it cannot
    // fit.
    memory::setMemoryLimitForTesting(memory::activeMemory() + 16);
    EXPECT_THROW(SafetensorsArchive::openFolder(dir.path.string()), OutOfMemoryError);
    // EXPECT_THROW goes on after a failure, so this line is reached either way and the tight limit
    // does not stay on for later tests.
    memory::setMemoryLimitForTesting(0);
}
