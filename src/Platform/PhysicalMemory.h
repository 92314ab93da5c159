#pragma once

#include <QString>
#include <QtGlobal>

// The machine's installed memory in bytes; 0 when it cannot be read.
namespace PhysicalMemory {

// Read from the system on the first call and kept for the run: the figure does not change while
// the application runs, and reading it walks about a thousand files.
quint64 installedBytes();
// How many times this process has read the figure from the system.
int systemReads();

// The Linux reading with its sources given: the sum of the online memory blocks under
// sysMemoryDir (block_size_bytes times the online blocks), else MemTotal of meminfoPath.
// MemTotal alone leaves out what the kernel reserves, so whole-gibibyte figures would drop.
quint64 installedBytesFromLinux(const QString& sysMemoryDir, const QString& meminfoPath);

} // namespace PhysicalMemory
