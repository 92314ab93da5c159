#pragma once

#include <QString>
#include <QtGlobal>

// The machine's installed memory in bytes, read anew on every call; 0 when it cannot be read.
namespace PhysicalMemory {

quint64 installedBytes();

// The Linux reading with its sources given: the sum of the online memory blocks under
// sysMemoryDir (block_size_bytes times the online blocks), else MemTotal of meminfoPath.
// MemTotal alone leaves out what the kernel reserves, so whole-gibibyte figures would drop.
quint64 installedBytesFromLinux(const QString& sysMemoryDir, const QString& meminfoPath);

} // namespace PhysicalMemory
