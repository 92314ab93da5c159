/*
 * Pins down how a size in bytes is judged against a machine's memory, how decimal gigabytes become
 * bytes, how verdicts map to raw strings, and that the reported memory is no less than the
 * kernel's total. The first three work on fixed inputs; the last reads the machine it runs on.
 */
#include "Services/MemoryAdvisor.h"

#include <QFile>
#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr quint64 GiB = quint64(1) << 30;
using Verdict = MemoryAdvisor::Verdict;

struct VerdictCase {
    const char* name;
    quint64 physical;
    qint64 bytes;
    Verdict expected;
};

TEST(MemoryAdvisor, VerdictBoundsAreInclusiveAndUnrounded) {
    // 60 % of 16 GiB is 10'307'921'510.4 bytes, so 10'307'921'510 fits and one byte more is tight.
    // 75 % is exactly 12'884'901'888, which is still tight. With no memory both limits are 0, so 0
    // bytes fit and 1 byte is too large.
    const VerdictCase cases[] = {
        {"16 GiB just under 60 %", 16 * GiB, 10'307'921'510, Verdict::fits},
        {"16 GiB just over 60 %", 16 * GiB, 10'307'921'511, Verdict::tight},
        {"16 GiB exactly 75 %", 16 * GiB, 12'884'901'888, Verdict::tight},
        {"16 GiB just over 75 %", 16 * GiB, 12'884'901'889, Verdict::tooLarge},
        {"8 GiB, 4.53 GB row", 8 * GiB, 4'530'000'000, Verdict::fits},
        {"8 GiB, 8.07 GB row", 8 * GiB, 8'070'000'000, Verdict::tooLarge},
        {"16 GiB, 8.32 GB row", 16 * GiB, 8'320'000'000, Verdict::fits},
        {"16 GiB, 12.1 GB row", 16 * GiB, 12'100'000'000, Verdict::tight},
        {"16 GiB, 13.28 GB row", 16 * GiB, 13'280'000'000, Verdict::tooLarge},
        {"nothing fits nothing", 0, 0, Verdict::fits},
        {"one byte on a failed read", 0, 1, Verdict::tooLarge},
        {"zero bytes on a real machine", 64 * GiB, 0, Verdict::fits},
        {"largest size", 64 * GiB, std::numeric_limits<qint64>::max(), Verdict::tooLarge},
    };
    for (const VerdictCase& c : cases)
        EXPECT_EQ(MemoryAdvisor::verdict(c.bytes, c.physical), c.expected) << c.name;
}

TEST(MemoryAdvisor, GigabytesTruncateTowardZero) {
    EXPECT_EQ(MemoryAdvisor::bytesForGigabytes(0.35), 350'000'000);
    EXPECT_EQ(MemoryAdvisor::bytesForGigabytes(16.87), 16'870'000'000);
    // 2.01 × 10^9 is 2009999999.9999998 in double precision.
    EXPECT_EQ(MemoryAdvisor::bytesForGigabytes(2.01), 2'009'999'999);
}

TEST(MemoryAdvisor, RawValuesAreTheCaseNames) {
    for (const Verdict verdict : {Verdict::fits, Verdict::tight, Verdict::tooLarge})
        EXPECT_EQ(MemoryAdvisor::verdictFromRawValue(MemoryAdvisor::rawValue(verdict)), verdict);
    EXPECT_EQ(MemoryAdvisor::rawValue(Verdict::tooLarge), QStringLiteral("tooLarge"));
    // Matching is exact: display wording, another letter case, a shortened name and the empty
    // string all give no verdict.
    for (const char* display : {"Too large", "Fits", "fit", "TIGHT", ""})
        EXPECT_FALSE(MemoryAdvisor::verdictFromRawValue(QString::fromUtf8(display)).has_value()) << display;
}

TEST(MemoryAdvisor, PhysicalMemoryIsAtLeastWhatTheKernelReports) {
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (!meminfo.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no /proc/meminfo";
    // The kernel pads this line with spaces; simplified() collapses them so the number is field 1.
    // It counts units of 1024 bytes, hence the factor below.
    const QList<QByteArray> fields = meminfo.readLine().simplified().split(' ');
    ASSERT_EQ(fields.value(0), "MemTotal:");
    const quint64 memTotal = fields.value(1).toULongLong() * 1024;
    ASSERT_GT(memTotal, 0u);
    // Installed memory includes what the kernel keeps for itself, so it is never below MemTotal.
    EXPECT_GE(MemoryAdvisor::physicalMemoryBytes(), memTotal);
}

} // namespace
