#include "Platform/PhysicalMemory.h"

#include <QDir>
#include <QFile>
#include <atomic>

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace {

QByteArray readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096).trimmed();
}

// block_size_bytes holds a hexadecimal number without a prefix, e.g. "8000000".
quint64 onlineBlockBytes(const QString& sysMemoryDir) {
    bool ok = false;
    const quint64 blockSize =
        readSmallFile(sysMemoryDir + QStringLiteral("/block_size_bytes")).toULongLong(&ok, 16);
    if (!ok || blockSize == 0)
        return 0;

    const QDir dir(sysMemoryDir);
    const QStringList blocks = dir.entryList({QStringLiteral("memory*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    quint64 online = 0;
    for (const QString& block : blocks) {
        bool isIndex = false;
        block.mid(6).toULongLong(&isIndex);
        if (!isIndex)
            continue;
        const QString base = dir.filePath(block);
        QByteArray flag = readSmallFile(base + QStringLiteral("/online"));
        if (flag.isEmpty())
            flag = readSmallFile(base + QStringLiteral("/state")) == "online" ? "1" : "0";
        if (flag == "1")
            ++online;
    }
    return online * blockSize;
}

quint64 memTotalBytes(const QString& meminfoPath) {
    QFile file(meminfoPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.startsWith("MemTotal:"))
            continue;
        const QList<QByteArray> parts = line.mid(9).simplified().split(' ');
        bool ok = false;
        const quint64 kibibytes = parts.value(0).toULongLong(&ok);
        if (!ok || parts.value(1) != "kB")
            return 0;
        return kibibytes * 1024;
    }
    return 0;
}

} // namespace

namespace PhysicalMemory {

quint64 installedBytesFromLinux(const QString& sysMemoryDir, const QString& meminfoPath) {
    if (const quint64 bytes = onlineBlockBytes(sysMemoryDir))
        return bytes;
    return memTotalBytes(meminfoPath);
}

namespace {

std::atomic<int> reads{0};

quint64 readInstalledBytes() {
    reads.fetch_add(1, std::memory_order_relaxed);
#ifdef __APPLE__
    quint64 value = 0;
    size_t length = sizeof(value);
    sysctlbyname("hw.memsize", &value, &length, nullptr, 0);
    return value;
#else
    return installedBytesFromLinux(QStringLiteral("/sys/devices/system/memory"),
                                   QStringLiteral("/proc/meminfo"));
#endif
}

} // namespace

quint64 installedBytes() {
    static const quint64 bytes = readInstalledBytes();
    return bytes;
}

int systemReads() {
    return reads.load(std::memory_order_relaxed);
}

} // namespace PhysicalMemory
