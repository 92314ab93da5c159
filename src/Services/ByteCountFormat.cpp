#include "Services/ByteCountFormat.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

QString formatByteCount(qint64 bytes, double base) {
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    const double magnitude = std::fabs(double(bytes));
    if (magnitude < 1000)
        return QString::number(bytes) +
               (std::llabs(bytes) == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    struct Unit {
        const char* name;
        int decimals;
    };
    static constexpr std::array<Unit, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    double value = double(bytes) / base;
    size_t unit = 0;
    while (unit + 1 < units.size()) {
        const double scale = std::pow(10.0, units[unit].decimals);
        if (std::fabs(std::round(value * scale) / scale) < 1000.0)
            break;
        value /= base;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", units[unit].decimals, value);
    QString number = QString::fromLatin1(text);
    if (number.contains(QLatin1Char('.'))) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit].name);
}

} // namespace

QString formatFileByteCount(qint64 bytes) {
    return formatByteCount(bytes, 1000.0);
}

QString formatMemoryByteCount(qint64 bytes) {
    return formatByteCount(bytes, 1024.0);
}

QString formatSpeed(double bytesPerSecond) {
    // A double-to-integer conversion out of range is undefined, so clamp before truncating.
    constexpr double kLimit = 9223372036854775808.0; // 2^63
    qint64 bytes = 0;                                // also for not a number
    if (bytesPerSecond >= kLimit)
        bytes = std::numeric_limits<qint64>::max();
    else if (bytesPerSecond < -kLimit)
        bytes = std::numeric_limits<qint64>::min();
    else if (!std::isnan(bytesPerSecond))
        bytes = qint64(std::trunc(bytesPerSecond));
    return formatFileByteCount(bytes) + QStringLiteral("/s");
}
