/*
 * Runs ModelStore against real folders and a real metadata file. The constructor scans the models
 * folder, so each test lays out its files first and then creates the store; later changes on disk
 * show up after rescan. Use times and default parameters live in a JSON file apart from the
 * models, and the tests read it back as raw bytes, as parsed JSON or through a second store. The
 * deletion tests also check what must survive: sibling models, hidden files and whatever lies
 * behind a link.
 */
#include "Hub/ModelStore.h"
#include "Services/AppDirectory.h"
#include "support/ModelFixtures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

using TestSupport::makeModelFolder;
using TestSupport::writeFile;

namespace {

// Keeps the store's order, so a test can check the sorting and the contents in one comparison.
QStringList idsOf(const QList<LocalModel>& models) {
    QStringList ids;
    for (const LocalModel& m : models)
        ids << m.repoID;
    return ids;
}

// Raw bytes of the application's metadata file. A file that cannot be opened gives an empty array,
// so tests that care whether it exists ask QFileInfo instead.
QByteArray metaFile() {
    QFile file(ModelStore::metaFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ModelStoreTest : public TestSupport::ModelsFolderTest {};

TEST_F(ModelStoreTest, MissingRootIsCreatedAndEmpty) {
    // Constructing the store is enough to create the folder; no scan has to be asked for.
    ModelStore store(modelsRoot());
    EXPECT_TRUE(QDir(modelsRoot()).exists());
    EXPECT_TRUE(store.models().isEmpty());
    EXPECT_EQ(store.totalSizeBytes(), 0);
}

// A model's id is its owner folder and its own folder joined by a slash, which is why exactly two
// levels count. Each entry laid out here breaks the rule in one way, and two valid models remain.
TEST_F(ModelStoreTest, ScanLooksAtTwoLevelsAndSkipsHiddenEntriesAndFiles) {
    makeModelFolder(modelsRoot(), "o/good",
                    R"({"model_type":"llama","quantization":{"bits":4},"max_position_embeddings":8192})");
    makeModelFolder(modelsRoot(), ".hidden/model");
    makeModelFolder(modelsRoot(), "o/.hidden");
    makeModelFolder(modelsRoot(), "o/deeper/still"); // three levels down: not a model
    writeFile(modelsRoot() + "/o/file.txt");
    writeFile(modelsRoot() + "/loose.txt");
    // A model folder placed directly in the root is an owner, whose valid sub-folders are models.
    const QString direct = makeModelFolder(modelsRoot(), "direct");
    makeModelFolder(direct, "inner");
    writeFile(modelsRoot() + "/o/unfinished/config.json");

    ModelStore store(modelsRoot());
    // Sorted here because neither model has been used and their order is not what this test is
    // about.
    QStringList ids = idsOf(store.models());
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"direct/inner", "o/good"}));

    const LocalModel good = *store.model("o/good");
    EXPECT_EQ(good.directory, modelsRoot() + "/o/good");
    EXPECT_EQ(good.architecture, QStringLiteral("llama"));
    EXPECT_EQ(good.quantization, QStringLiteral("4bit"));
    EXPECT_EQ(good.contextWindow, 8192);
    EXPECT_GT(good.sizeBytes, 0);
    // The two listed models make up the whole total: skipped folders and loose files add nothing
    // to it.
    EXPECT_EQ(store.totalSizeBytes(), good.sizeBytes + store.model("direct/inner")->sizeBytes);
    EXPECT_FALSE(store.model("O/good").has_value()) << "ids compare exactly";
}

TEST_F(ModelStoreTest, ScanReadsConfigsWrittenByPythonAsTheRuntimeDoes) {
    makeModelFolder(modelsRoot(), "o/mamba",
                    R"({"model_type":"mamba2","quantization":{"bits":4},"time_step_limit":[0.0, Infinity],
                        "max_position_embeddings":4096})");
    // The closing brace is missing. The model_type before the break could be read, but a text that
    // does not parse as a whole must give no values.
    makeModelFolder(modelsRoot(), "o/broken", R"({"model_type":"mamba2","time_step_limit":[0.0, Infinity])");

    ModelStore store(modelsRoot());
    const std::optional<LocalModel> mamba = store.model("o/mamba");
    ASSERT_TRUE(mamba);
    EXPECT_EQ(mamba->architecture, QStringLiteral("mamba2"));
    EXPECT_EQ(mamba->quantization, QStringLiteral("4bit"));
    EXPECT_EQ(mamba->contextWindow, 4096);
    const std::optional<LocalModel> broken = store.model("o/broken");
    ASSERT_TRUE(broken) << "listed, as any complete folder is";
    EXPECT_EQ(broken->architecture, std::nullopt);
    EXPECT_EQ(broken->quantization, std::nullopt);
}

TEST_F(ModelStoreTest, ScanReadsNoConfigThatIsNotARegularFileInsideItsFolder) {
    // Read as they stand, the first would block the scan and the second never end.
    const QString fifo = makeModelFolder(modelsRoot(), "o/fifo");
    // makeModelFolder has already put a config.json there, and neither mkfifo nor a link can be
    // created over an existing name.
    QFile::remove(fifo + "/config.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo + "/config.json").constData(), 0600), 0);
    const QString zero = makeModelFolder(modelsRoot(), "o/zero");
    QFile::remove(zero + "/config.json");
    ASSERT_TRUE(QFile::link("/dev/zero", zero + "/config.json"));
    // Holds valid values, so an empty architecture below shows that the link was not followed, not
    // that the text was bad. As a loose file in the root it is no model itself.
    writeFile(modelsRoot() + "/elsewhere.json", R"({"model_type":"llama","max_position_embeddings":8192})");
    const QString outside = makeModelFolder(modelsRoot(), "o/outside");
    QFile::remove(outside + "/config.json");
    ASSERT_TRUE(QFile::link(modelsRoot() + "/elsewhere.json", outside + "/config.json"));
    makeModelFolder(modelsRoot(), "o/good", R"({"model_type":"qwen3","max_position_embeddings":4096})");

    ModelStore store(modelsRoot());
    // The three folders are still listed: an unreadable config costs a model its details, not its
    // place in the list.
    for (const char* id : {"o/fifo", "o/zero", "o/outside"}) {
        const std::optional<LocalModel> model = store.model(QString::fromUtf8(id));
        ASSERT_TRUE(model) << id;
        EXPECT_EQ(model->architecture, std::nullopt) << id;
        EXPECT_EQ(model->contextWindow, std::nullopt) << id;
    }
    // An ordinary folder scanned along with the others still gets its values, so one odd config
    // does not stop the scan.
    EXPECT_EQ(store.model("o/good")->architecture, QStringLiteral("qwen3"));
    EXPECT_EQ(store.model("o/good")->contextWindow, 4096);
}

TEST_F(ModelStoreTest, OrderIsMostRecentlyUsedFirstAndUseIsRecordedWithoutResorting) {
    for (const char* id : {"o/a", "o/b", "o/c"})
        makeModelFolder(modelsRoot(), id);
    writeFile(
        ModelStore::metaFilePath(),
        R"({"o/a":{"lastUsed":100},"o/c":{"lastUsed":300.5,"defaultParams":{"temperature":0.2,"topP":0.9}}})");
    ModelStore store(modelsRoot());
    // 300.5 comes before 100, and o/b, which has no entry and so was never used, goes last.
    ASSERT_EQ(idsOf(store.models()), (QStringList{"o/c", "o/a", "o/b"}));
    // lastUsed is stored as seconds since the start of 2001 in UTC, which is 978307200 seconds
    // after the Unix epoch. The stored 300.5 therefore becomes 978307200000 + 300500 milliseconds;
    // the fraction must not be cut off.
    EXPECT_EQ(store.models()[0].lastUsed,
              QDateTime::fromMSecsSinceEpoch(978307200000LL + 300500, QTimeZone::utc()));
    EXPECT_FLOAT_EQ(store.models()[0].defaultParams->temperature, 0.2f);

    // Attached after construction, so the first scan is not among the counted signals.
    QSignalSpy changed(&store, &ModelStore::modelsChanged);
    store.markUsed("o/b");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(idsOf(store.models()), (QStringList{"o/c", "o/a", "o/b"})) << "no re-sort until the next scan";
    // Index 2 is still o/b, because markUsed updates the entry where it stands.
    EXPECT_TRUE(store.models()[2].lastUsed.has_value());
    // The file writes the slash inside a key as \/, so a search in the raw bytes has to use the
    // escaped form.
    EXPECT_TRUE(metaFile().contains("\"o\\/b\":{\"lastUsed\":")) << metaFile().toStdString();

    store.rescan();
    EXPECT_EQ(idsOf(store.models()), (QStringList{"o/b", "o/c", "o/a"}));
    store.rescan();
    // One signal came from markUsed and one from the rescan that moved o/b to the front. The
    // second rescan found the same list and sent none.
    EXPECT_EQ(changed.count(), 2) << "an equal list notifies nobody";
}

TEST_F(ModelStoreTest, MetadataIsWrittenForEveryChangeInThePlatformForm) {
    makeModelFolder(modelsRoot(), "o/a");
    ModelStore store(modelsRoot());
    // The id is not in the list, yet its use is recorded; the entry is looked up in the file
    // further down.
    store.markUsed("x/not-installed");
    store.setDefaultParams(GenerationParams{0.5f, 0.9f, std::nullopt, 256, std::nullopt}, "o/a");
    EXPECT_EQ(store.model("o/a")->defaultParams->maxTokens, 256);

    // A second store has nothing but the file to go by, so equal parameters show that they were
    // written at once and survive the round trip.
    ModelStore reread(modelsRoot());
    EXPECT_EQ(reread.model("o/a")->defaultParams, store.model("o/a")->defaultParams);

    store.setDefaultParams(std::nullopt, "o/a");
    // Clearing the parameters of an id that has no entry still creates one, which makes o/b the
    // third key counted below.
    store.setDefaultParams(std::nullopt, "o/b");
    const std::optional<Json::Value> root = Json::parse(metaFile());
    ASSERT_TRUE(root.has_value());
    const Json::Object& o = root->toObject();
    ASSERT_EQ(o.size(), 3);
    EXPECT_EQ(o.at("o/a").toObject().size(), 0) << "an entry with neither field stays as an empty object";
    EXPECT_EQ(o.at("o/b").toObject().size(), 0);
    const double seconds = o.at("x/not-installed").toObject().at("lastUsed").toDouble();
    // Compared in seconds since 2001, with a minute of slack for the time the test takes. A value
    // written in Unix seconds would be off by 978307200.
    EXPECT_NEAR(seconds, double(QDateTime::currentSecsSinceEpoch() - 978307200), 60.0);
}

TEST_F(ModelStoreTest, UndecodableMetadataIsIgnoredWhole) {
    makeModelFolder(modelsRoot(), "o/a");
    makeModelFolder(modelsRoot(), "o/b");
    // The entry for o/a is fine by itself, but the text in place of a number for o/b makes the
    // whole file unusable, so neither model gets a date.
    writeFile(ModelStore::metaFilePath(), R"({"o/a":{"lastUsed":100},"o/b":{"lastUsed":"yesterday"}})");
    ModelStore store(modelsRoot());
    for (const LocalModel& m : store.models())
        EXPECT_FALSE(m.lastUsed.has_value()) << m.repoID.toStdString();
}

TEST_F(ModelStoreTest, MetadataThatIsNoRegularFileIsPassedOver) {
    makeModelFolder(modelsRoot(), "o/a");
    // Clears the name for the pipe, as mkfifo fails if something already exists there.
    QFile::remove(ModelStore::metaFilePath());
    ASSERT_EQ(::mkfifo(QFile::encodeName(ModelStore::metaFilePath()).constData(), 0600), 0);
    ModelStore store(modelsRoot()); // would block reading the pipe
    ASSERT_EQ(store.models().size(), 1);
    EXPECT_FALSE(store.models().first().lastUsed.has_value());
    QFile::remove(ModelStore::metaFilePath());
}

TEST_F(ModelStoreTest, DeleteRemovesTheFolderEmptyOwnerAndMetadata) {
    makeModelFolder(modelsRoot(), "solo/model");
    makeModelFolder(modelsRoot(), "pair/one");
    makeModelFolder(modelsRoot(), "pair/two");
    makeModelFolder(modelsRoot(), "kept/model");
    writeFile(modelsRoot() + "/kept/.DS_Store");
    ModelStore store(modelsRoot());
    store.markUsed("solo/model");
    // Read before the deletion, since the entry is gone from the store afterwards.
    const qint64 size = store.model("solo/model")->sizeBytes;

    // Returns the size the scan had recorded for the model. The owner folder goes too once it is
    // empty, and the model's metadata entry with it.
    EXPECT_EQ(store.deleteModel("solo/model"), size);
    EXPECT_FALSE(QFileInfo::exists(modelsRoot() + "/solo"));
    EXPECT_FALSE(metaFile().contains("solo"));

    store.deleteModel("pair/one");
    // The owner pair still holds another model, so it must stay.
    EXPECT_TRUE(QFileInfo::exists(modelsRoot() + "/pair/two"));
    store.deleteModel("kept/model");
    EXPECT_TRUE(QFileInfo::exists(modelsRoot() + "/kept/.DS_Store"))
        << "an owner holding a hidden file stays";
    EXPECT_EQ(idsOf(store.models()), (QStringList{"pair/two"}));

    // Deleted and installed again: never used.
    makeModelFolder(modelsRoot(), "solo/model");
    // The folder was put back behind the store's back and is found by this scan. Had the deletion
    // left the metadata entry, the old date would come back with it.
    store.rescan();
    EXPECT_FALSE(store.model("solo/model")->lastUsed.has_value());
}

TEST_F(ModelStoreTest, DeleteOfAnUnknownIdTouchesNothing) {
    makeModelFolder(modelsRoot(), "o/a");
    ModelStore store(modelsRoot());
    QSignalSpy changed(&store, &ModelStore::modelsChanged);
    // Joined to the models folder as plain paths, several of these would name something real: the
    // empty id the folder itself, o/a/.. an owner, and .. the parent. An id has to match a listed
    // model exactly, so all of them return 0.
    for (const char* id : {"o/missing", "", "..", "../outside", "o/a/..", "/o/a"})
        EXPECT_EQ(store.deleteModel(QString::fromUtf8(id)), 0) << id;
    // Not even an unchanged metadata file is written when nothing was deleted.
    EXPECT_FALSE(QFileInfo::exists(ModelStore::metaFilePath()));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(store.model("o/a").has_value());
}

TEST_F(ModelStoreTest, DeleteNeverLeavesTheModelsFolderThroughLinks) {
    // An owner folder that is a link to a folder outside: its model is listed, never removed there.
    makeModelFolder(outsideFolder(), "owner/model");
    // So far folders were made outside only, and a link needs its parent folder to exist.
    QDir().mkpath(modelsRoot());
    ASSERT_TRUE(QFile::link(outsideFolder() + "/owner", modelsRoot() + "/linked"));
    // A model folder that is a link: only the link goes.
    makeModelFolder(outsideFolder(), "other/model");
    QDir().mkpath(modelsRoot() + "/o");
    ASSERT_TRUE(QFile::link(outsideFolder() + "/other/model", modelsRoot() + "/o/link"));
    // A link inside a real model folder: removed as a link, its target stays.
    const QString real = makeModelFolder(modelsRoot(), "o/real");
    ASSERT_TRUE(QFile::link(outsideFolder(), real + "/escape"));

    ModelStore store(modelsRoot());
    // Linked owners and linked models are both listed, so the deletions below do reach the code
    // that handles links.
    ASSERT_TRUE(store.model("linked/model").has_value());
    ASSERT_TRUE(store.model("o/link").has_value());

    store.deleteModel("linked/model");
    // Deleting here would remove files outside the models folder, because the path passes through
    // the linked owner.
    EXPECT_TRUE(QFileInfo::exists(outsideFolder() + "/owner/model/config.json"));
    store.deleteModel("o/link");
    // isSymLink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_FALSE(QFileInfo(modelsRoot() + "/o/link").isSymLink());
    EXPECT_TRUE(QFileInfo::exists(outsideFolder() + "/other/model/config.json"));
    store.deleteModel("o/real");
    EXPECT_FALSE(QFileInfo::exists(real));
    // The link named escape points at the whole outside folder, so a recursive removal that
    // followed it would have taken this file too.
    EXPECT_TRUE(QFileInfo::exists(outsideFolder() + "/other/model/tokenizer.json"));
}

TEST_F(ModelStoreTest, RevealShowsTheModelFolderOnlyForInstalledModels) {
    makeModelFolder(modelsRoot(), "o/a");
    QStringList shown;
    // The store is given a function that records the path in place of the real one, so no window
    // opens. The list it captures by reference is declared first and so outlives the store.
    ModelStore store(modelsRoot(), [&](const QString& path, auto) { shown << path; });
    store.revealInFinder("o/missing");
    store.revealInFinder("o/a");
    EXPECT_EQ(shown, QStringList{modelsRoot() + "/o/a"});
}

TEST_F(ModelStoreTest, AGivenMetadataFileIsTheOnlyOneReadAndWritten) {
    makeModelFolder(modelsRoot(), "o/a");
    makeModelFolder(modelsRoot(), "o/b");
    // The path keeps its .. part, and metaFile must hand it back just as given, without tidying
    // it.
    const QString own = modelsRoot() + "/../own-meta.json";
    writeFile(own, R"({"o/a":{"lastUsed":100}})");
    writeFile(ModelStore::metaFilePath(), R"({"o/b":{"lastUsed":200}})");
    // Taken before the store exists and compared at the end, so any write to the application's
    // file would show as a difference.
    const QByteArray application = metaFile();

    ModelStore store(modelsRoot(), ModelStore::Revealer(), own);
    EXPECT_EQ(store.metaFile(), own);
    EXPECT_TRUE(store.model("o/a")->lastUsed.has_value());
    EXPECT_FALSE(store.model("o/b")->lastUsed.has_value()) << "the application's metadata is not read";
    store.markUsed("o/b");
    // A deletion also edits the given file: the entry for o/a disappears from it while the one
    // just made for o/b stays.
    store.deleteModel("o/a");
    QFile written(own);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    EXPECT_TRUE(bytes.contains("\"o\\/b\":{\"lastUsed\":")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("o\\/a")) << bytes.toStdString();
    EXPECT_EQ(metaFile(), application);
}

TEST_F(ModelStoreTest, MetadataLivesInTheApplicationFolderWhateverTheRoot) {
    makeModelFolder(modelsRoot(), "o/a");
    ModelStore store(modelsRoot());
    store.markUsed("o/a");
    // The location follows the application's folder, not the models folder handed to the store, so
    // stores on different roots share this file unless they are given their own.
    EXPECT_EQ(ModelStore::metaFilePath(), AppDirectory::path() + "/library-meta.json");
    EXPECT_TRUE(QFileInfo::exists(ModelStore::metaFilePath()));
    EXPECT_FALSE(QFileInfo::exists(modelsRoot() + "/library-meta.json"));
}

} // namespace
