#pragma once

#include <QString>

// A byte count as the platform's file-style formatter writes it (decimal units):
// "Zero KB", "1 byte", "532 bytes", "2 KB", "1.5 MB", "1.23 GB".
QString formatFileByteCount(qint64 bytes);

// The same in memory style: binary units (1 KB = 1024 bytes), "1.5 GB" for 1.5 × 2^30 bytes.
QString formatMemoryByteCount(qint64 bytes);

// A speed in bytes per second: the count truncated toward zero, in file style, then "/s".
// Not a number counts as 0 and values past the 64-bit range as its ends, so any input gives text.
QString formatSpeed(double bytesPerSecond);
