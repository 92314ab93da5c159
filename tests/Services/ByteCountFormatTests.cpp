#include "Services/ByteCountFormat.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

TEST(ByteCountFormat, FileStyleCountsInThousandsMemoryStyleInPowersOf1024) {
    const struct {
        qint64 bytes;
        const char* file;
        const char* memory;
    } cases[] = {
        {0, "Zero KB", "Zero KB"},
        {1, "1 byte", "1 byte"},
        {532, "532 bytes", "532 bytes"},
        {2000, "2 KB", "2 KB"},
        {2048, "2 KB", "2 KB"},
        {1500000, "1.5 MB", "1.4 MB"},
        {1572864, "1.6 MB", "1.5 MB"},
        {1230000000, "1.23 GB", "1.15 GB"},
        {qint64(3) << 30, "3.22 GB", "3 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFileByteCount(c.bytes), QString::fromLatin1(c.file)) << c.bytes;
        EXPECT_EQ(formatMemoryByteCount(c.bytes), QString::fromLatin1(c.memory)) << c.bytes;
    }
}

TEST(ByteCountFormat, SpeedTruncatesToWholeBytesAndAnyInputGivesText) {
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double bytesPerSecond;
        QString text;
    } cases[] = {
        {1536.9, formatFileByteCount(1536) + "/s"},
        {0, "Zero KB/s"},
        {0.99, "Zero KB/s"},
        {999.9, "999 bytes/s"},
        {-1536.9, formatFileByteCount(-1536) + "/s"},
        {std::nan(""), "Zero KB/s"},
        {infinity, formatFileByteCount(std::numeric_limits<qint64>::max()) + "/s"},
        {1e300, formatFileByteCount(std::numeric_limits<qint64>::max()) + "/s"},
        {-infinity, formatFileByteCount(std::numeric_limits<qint64>::min()) + "/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatSpeed(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}
