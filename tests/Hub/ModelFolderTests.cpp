/*
 * Builds small model folders in temporary directories and checks what the library concludes from
 * the files alone: whether a folder counts as an installed model, what its config.json says, which
 * quantization label it gets and how much disk space it takes. The table tests run one loop over
 * their cases and print the case's text on failure, so a new rule is normally a new row. The size
 * tests measure their own files with lstat and compare the sum with allocatedSizeOfDirectory. One
 * of them builds a folder chain too deep for a path, which has to be built and taken down through
 * directory descriptors.
 */
#include "Hub/ModelFolder.h"
#include "Hub/ModelStore.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::writeFile;

namespace {

// One folder to build and the verdict expected for it. Entries in files are created as files and
// those in folders as directories, so a case can put a directory where a file is usual.
struct LayoutCase {
    const char* what;
    QStringList files;
    QStringList folders;
    bool valid;
};

TEST(ModelFolder, InstalledRule) {
    // Everything a model needs except weights, so a case built on it turns on the weight file
    // alone. Cases about tokenizer.json spell out their list instead, because base already holds
    // that file.
    const QStringList base{"config.json", "tokenizer_config.json", "tokenizer.json"};
    const LayoutCase cases[] = {
        {"complete", base + QStringList{"model.safetensors"}, {}, true},
        {"weights still partial", base + QStringList{"model.safetensors.partial"}, {}, false},
        {"weights only in a sub-folder", base + QStringList{"sub/model.safetensors"}, {}, false},
        {"no tokenizer.json", {"config.json", "tokenizer_config.json", "model.safetensors"}, {}, false},
        {"tokenizer.json is a folder",
         {"config.json", "tokenizer_config.json", "model.safetensors"},
         {"tokenizer.json"},
         true},
        {"hidden weight file", base + QStringList{".hidden.safetensors"}, {}, true},
        {"no weights", base, {}, false},
    };
    for (const LayoutCase& c : cases) {
        QTemporaryDir dir;
        for (const QString& f : c.files)
            writeFile(dir.filePath(f));
        // A directory named tokenizer.json is enough for a valid verdict, so the rule asks whether
        // that name exists, not whether it is a regular file.
        for (const QString& f : c.folders)
            QDir().mkpath(dir.filePath(f));
        EXPECT_EQ(ModelStore::isValidModelDirectory(dir.path()), c.valid) << c.what;
    }
    // A folder that does not exist is simply not a model; the caller needs no check of its own
    // first.
    EXPECT_FALSE(ModelStore::isValidModelDirectory(QStringLiteral("/nonexistent/folder")));
}

// A config.json text and the values expected from it. An empty optional means the reader must
// report nothing, which is different from reporting zero or an empty string.
struct ConfigCase {
    const char* config;
    std::optional<QString> modelType;
    std::optional<qint64> bits;
    std::optional<qint64> contextWindow;
};

TEST(ModelFolder, ConfigValues) {
    // Values of the wrong kind are dropped one by one: a number as model_type or a boolean window
    // leaves just that value empty. A number must be whole, so 4.0 gives 4 bits but 4096.5 gives
    // no window, and a window of 0 or below is no window. Text that does not parse, or whose top
    // level is an array, gives nothing at all, even where a model_type stands readable in it.
    const ConfigCase cases[] = {
        {R"({"model_type":"qwen3","quantization":{"bits":4,"group_size":64},"max_position_embeddings":40960})",
         QStringLiteral("qwen3"), 4, 40960},
        {R"({"quantization":{"bits":4.0}})", std::nullopt, 4, std::nullopt},
        {R"({"quantization":{"group_size":64}})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"quantization":4,"model_type":7})", std::nullopt, std::nullopt, std::nullopt},
        // The text model's window first, as the runtime builds the model with it.
        {R"({"max_position_embeddings":32768,"text_config":{"max_position_embeddings":131072}})",
         std::nullopt, std::nullopt, 131072},
        {R"({"max_position_embeddings":32768,"text_config":{"hidden_size":64}})", std::nullopt, std::nullopt,
         32768},
        {R"({"max_position_embeddings":null,"text_config":{"max_position_embeddings":131072,"model_type":"x"}})",
         std::nullopt, std::nullopt, 131072},
        {R"({"max_position_embeddings":4096.5})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"max_position_embeddings":true})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"max_position_embeddings":-5})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"max_position_embeddings":0})", std::nullopt, std::nullopt, std::nullopt},
        {R"([{"model_type":"llama"}])", std::nullopt, std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt, std::nullopt},
        // Python's json writes an unbounded limit as a bare Infinity; the runtime loads such folders.
        {R"({"model_type":"mamba2","quantization":{"bits":NaN},"time_step_limit":[0.0, Infinity],
             "min":-Infinity,"max_position_embeddings":2048})",
         QStringLiteral("mamba2"), std::nullopt, 2048},
        {R"({"model_type":"mamba2","quantization":{"bits":Infinity}})", QStringLiteral("mamba2"),
         std::nullopt, std::nullopt},
        {R"({"model_type":"mamba2","time_step_limit":[0.0, Infinityx]})", std::nullopt, std::nullopt,
         std::nullopt},
        {R"({"model_type":"mamba2","time_step_limit":[0.0, Infinity],)", std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const ConfigCase& c : cases) {
        QTemporaryDir dir;
        writeFile(dir.filePath("config.json"), c.config);
        // Type and bits come from one reader and the window from another, both working on the same
        // folder, so each row checks that the two agree on which texts are readable.
        const ModelStore::ConfigInfo info = ModelStore::readConfig(dir.path());
        EXPECT_EQ(info.modelType, c.modelType) << c.config;
        EXPECT_EQ(info.quantizationBits, c.bits) << c.config;
        EXPECT_EQ(ModelFolder::contextWindow(dir.path()), c.contextWindow) << c.config;
    }
    // Without a config.json both readers return their empty result and report no error.
    QTemporaryDir empty;
    EXPECT_EQ(ModelStore::readConfig(empty.path()), ModelStore::ConfigInfo{});
    EXPECT_EQ(ModelFolder::contextWindow(empty.path()), std::nullopt);
}

TEST(ModelFolder, NonFiniteNumbersAreReadOutsideStringsOnly) {
    QTemporaryDir dir;
    // The string value holds the same bare words, with escaped quotes around NaN. A reader that
    // took an escaped quote for the end of the string would replace the NaN inside it and change
    // the text.
    writeFile(dir.filePath("config.json"),
              R"({"time_step_limit":[0.0,Infinity],"model_type":"Infinity \"NaN\" -Infinity","b":NaN})");
    const std::optional<Json::Value> config = ModelFolder::readConfigObject(dir.path());
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(config);
    const Json::Object& top = config->toObject();
    EXPECT_EQ(top.at("model_type").toString(), QStringLiteral(R"(Infinity "NaN" -Infinity)"));
    // Infinity becomes the largest finite double, so the array keeps its length and its second
    // element is still a number.
    EXPECT_EQ(top.at("time_step_limit").toArray().at(1).toDouble(), std::numeric_limits<double>::max());
    EXPECT_EQ(top.find("b"), nullptr) << "NaN reads as null";
}

TEST(ModelFolder, QuantizationLabel) {
    // The name in the repository id wins over the bits from the config: model-8bit with bits 4 is
    // labelled 8bit. With two markers in the name the last one counts, so model-8bit-4bit gives
    // 4bit. Labels come out in lower case, the bits serve when the name says nothing, and with
    // neither there is no label.
    const struct {
        const char* repoID;
        std::optional<qint64> bits;
        std::optional<QString> label;
    } cases[] = {
        {"mlx-community/Qwen3-4B-4bit", 4, QStringLiteral("4bit")},
        {"o/model-MXFP4", std::nullopt, QStringLiteral("mxfp4")},
        {"o/model-BF16", std::nullopt, QStringLiteral("bf16")},
        {"o/model-8bit", 4, QStringLiteral("8bit")},
        {"o/model-8bit-4bit", std::nullopt, QStringLiteral("4bit")},
        {"o/model", 3, QStringLiteral("3bit")},
        {"o/model", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelStore::quantLabel(QString::fromUtf8(c.repoID), {std::nullopt, c.bits}), c.label)
            << c.repoID;
}

// Disk space held by one entry, as st_blocks counts in units of 512 bytes whatever the file
// system's own block size. lstat measures a link itself instead of its target. The check is an
// EXPECT because ASSERT macros need a function returning void.
qint64 blocksOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    return qint64(info.st_blocks) * 512;
}

TEST(ModelFolder, AllocatedSizeCountsBlocksOfRegularFilesAtEveryDepth) {
    QTemporaryDir dir;
    // An empty folder and a missing one both give 0, so a caller cannot tell them apart by the
    // size.
    EXPECT_EQ(allocatedSizeOfDirectory(dir.path()), 0);
    EXPECT_EQ(allocatedSizeOfDirectory(dir.filePath("missing")), 0);

    writeFile(dir.filePath("one.bin"), "x");
    writeFile(dir.filePath("a/b/.hidden"), QByteArray(10000, 'y'));
    writeFile(dir.filePath("a/w.safetensors.partial"), QByteArray(5000, 'z'));
    QFile sparse(dir.filePath("sparse.bin"));
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    ASSERT_TRUE(sparse.resize(64 << 20)); // a hole: nearly nothing allocated
    sparse.close();
    // The link is left out of the expected sum below: following it would count the blocks of
    // one.bin twice.
    QFile::link(dir.filePath("one.bin"), dir.filePath("link.bin"));

    const qint64 expected = blocksOf(dir.filePath("one.bin")) + blocksOf(dir.filePath("a/b/.hidden")) +
                            blocksOf(dir.filePath("a/w.safetensors.partial")) +
                            blocksOf(dir.filePath("sparse.bin"));
    // Together these two checks make sure the files tell allocated space from length: one.bin
    // takes more than its 1 byte and sparse.bin less than its 64 MiB. Without that, a sum of plain
    // file lengths could pass too.
    EXPECT_GT(blocksOf(dir.filePath("one.bin")), 1) << "one byte takes a whole block";
    EXPECT_LT(blocksOf(dir.filePath("sparse.bin")), qint64(64) << 20);
    EXPECT_EQ(allocatedSizeOfDirectory(dir.path()), expected);
}

// A chain of folders deeper than any path can name: every step opened relative to the last.
void makeDeepChain(const QString& root, int levels) {
    // The function returns void so that the ASSERT macros can be used. A failing one leaves this
    // helper only; the calling test goes on.
    int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const std::string name(200, 'd');
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
        // The child is opened before its parent is closed, as the parent's descriptor is the only
        // way to reach it. At most two folders are open at a time, however long the chain.
        const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
    }
    const int file = ::openat(folder, "deep.bin", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(folder);
}

// Undoes makeDeepChain and relies on the same 200-character folder name and on deep.bin at the
// bottom. The root itself stays and is left to its owner.
void removeDeepChain(const QString& root) {
    // Folders too deep for a path are removed from the bottom, each relative to its parent.
    std::vector<int> folders{::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY)};
    const std::string name(200, 'd');
    // Walks down until openat fails, which happens in the last folder because it has no child of
    // that name. The descriptors stay open for the way back: 30 levels give 31 entries, the root
    // first.
    for (int next; (next = ::openat(folders.back(), name.c_str(), O_RDONLY | O_DIRECTORY)) >= 0;)
        folders.push_back(next);
    ::unlinkat(folders.back(), "deep.bin", 0);
    // AT_REMOVEDIR removes empty folders only, so deep.bin goes first and then each folder from
    // the bottom up, through the descriptor of its parent. The loop stops at index 1, since the
    // root has no parent in the list.
    for (size_t i = folders.size() - 1; i > 0; --i) {
        ::close(folders[i]);
        ::unlinkat(folders[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    ::close(folders.front());
}

TEST(ModelFolder, AllocatedSizeGoesOnPastWhatItCannotReach) {
    QTemporaryDir dir;
    qint64 expected = 0;
    for (int i = 0; i < 20; ++i) {
        writeFile(dir.filePath(QStringLiteral("f%1.bin").arg(i)), QByteArray(5000, 'x'));
        expected += blocksOf(dir.filePath(QStringLiteral("f%1.bin").arg(i)));
    }
    // Each level adds 201 characters with its slash, so 30 levels make about 6030, past the 4096
    // of Linux and the 1024 of macOS.
    makeDeepChain(dir.path(), 30); // beyond PATH_MAX
    // Starts at -1 so that a call that throws also fails the comparison below, as the expected sum
    // is never negative.
    qint64 size = -1;
    EXPECT_NO_THROW(size = allocatedSizeOfDirectory(dir.path()));
    // A lower bound, because the test leaves open whether deep.bin is reached. What matters is
    // that the 20 plain files are counted in whichever order the folder is listed.
    EXPECT_GE(size, expected) << "every file beside the deep chain counts";
    removeDeepChain(dir.path());
}

} // namespace
