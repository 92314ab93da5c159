#include "Views/Shared/Formatters.h"

#include <cmath>

QString formatETA(double seconds) {
    // Casting a value outside the integer range is undefined; such a time has no useful text.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        return QStringLiteral("—");
    if (seconds < 90)
        return QString::number(qint64(std::trunc(seconds))) + QStringLiteral(" s left");
    if (seconds < 5400)
        return QString::number(qint64(std::trunc(seconds / 60))) + QStringLiteral(" min left");
    const qint64 hours = qint64(std::trunc(seconds / 3600));
    const qint64 minutes = qint64(std::trunc(std::fmod(seconds, 3600) / 60));
    return QString::number(hours) + QStringLiteral(" h ") + QString::number(minutes) +
           QStringLiteral(" min left");
}
