#include "Platform/PhysicalMemory.h"
#include "Services/MemoryAdvisor.h"
#include "Services/ModelCatalog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

struct Block {
    const char* name;
    const char* file; // "online" or "state"
    const char* value;
};

struct LinuxCase {
    const char* name;
    const char* blockSize; // nullptr: no block_size_bytes file
    std::vector<Block> blocks;
    const char* meminfo; // nullptr: no meminfo file
    quint64 expected;
};

TEST(PhysicalMemory, LinuxReadsOnlineBlocksElseMemTotal) {
    const quint64 MiB128 = quint64(128) << 20;
    const char* meminfo = "MemTotal:       24682084 kB\nMemFree:         1000 kB\n";
    const LinuxCase cases[] = {
        {"online blocks, hexadecimal block size",
         "8000000\n",
         {{"memory0", "online", "1\n"},
          {"memory1", "online", "1\n"},
          {"memory2", "online", "0\n"},
          {"memory39", "online", "1\n"}},
         meminfo,
         3 * MiB128},
        {"a block with only a state file",
         "8000000\n",
         {{"memory0", "online", "1\n"}, {"memory1", "state", "online\n"}, {"memory2", "state", "offline\n"}},
         meminfo,
         2 * MiB128},
        {"entries that are not blocks are ignored",
         "8000000\n",
         {{"memory0", "online", "1\n"}, {"memoryfoo", "online", "1\n"}, {"power", "online", "1\n"}},
         meminfo,
         MiB128},
        {"no blocks online: MemTotal",
         "8000000\n",
         {{"memory0", "online", "0\n"}},
         meminfo,
         quint64(24682084) * 1024},
        {"no block size: MemTotal",
         nullptr,
         {{"memory0", "online", "1\n"}},
         meminfo,
         quint64(24682084) * 1024},
        {"unreadable block size: MemTotal",
         "zz\n",
         {{"memory0", "online", "1\n"}},
         meminfo,
         quint64(24682084) * 1024},
        {"nothing to read", nullptr, {}, nullptr, 0},
        {"MemTotal in another unit", nullptr, {}, "MemTotal: 12 MB\n", 0},
    };
    for (const LinuxCase& c : cases) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString sys = root.filePath(QStringLiteral("memory"));
        QDir().mkpath(sys);
        if (c.blockSize)
            writeFile(sys + QStringLiteral("/block_size_bytes"), c.blockSize);
        for (const Block& block : c.blocks)
            writeFile(sys + u'/' + QLatin1String(block.name) + u'/' + QLatin1String(block.file), block.value);
        const QString meminfoPath = root.filePath(QStringLiteral("meminfo"));
        if (c.meminfo)
            writeFile(meminfoPath, c.meminfo);
        EXPECT_EQ(PhysicalMemory::installedBytesFromLinux(sys, meminfoPath), c.expected) << c.name;
    }
}

} // namespace

TEST(PhysicalMemory, TheInstalledFigureIsReadOnceARun) {
    const quint64 first = PhysicalMemory::installedBytes();
    EXPECT_GT(first, 0u);
    // Every verdict and every card asks again; the system is not read again.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(PhysicalMemory::installedBytes(), first);
        EXPECT_EQ(MemoryAdvisor::physicalMemoryBytes(), first);
        (void)MemoryAdvisor::verdict(qint64(i) << 28);
    }
    (void)ModelCatalog::starterPicks(4);
    (void)ModelCatalog::featured().first().verdict();
    EXPECT_EQ(PhysicalMemory::systemReads(), 1);
}
