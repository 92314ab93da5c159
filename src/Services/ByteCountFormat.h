#pragma once

#include <QString>

// A byte count as the platform's file-style formatter writes it (decimal units):
// "Zero KB", "1 byte", "532 bytes", "2 KB", "1.5 MB", "1.23 GB".
QString formatFileByteCount(qint64 bytes);
