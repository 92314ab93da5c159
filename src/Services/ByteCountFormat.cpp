#include "Services/ByteCountFormat.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

QString formatByteCount(qint64 bytes, double base) {
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    const double magnitude = std::fabs(double(bytes));
    if (magnitude < 1000)
        return QString::number(bytes) + (std::llabs(bytes) == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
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
