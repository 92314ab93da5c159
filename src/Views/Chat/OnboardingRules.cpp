/*
 * Pure text builders with no state: message() places memoryFigure()'s number in its second line,
 * while sizeText() stands alone.
 */
#include "Views/Chat/OnboardingRules.h"

#include "Platform/PlatformText.h"

namespace OnboardingRules {

QString memoryFigure(quint64 physicalMemoryBytes) {
    // Shifting right by 30 bits divides by 1,073,741,824 and drops the remainder, so 8,500,000,000
    // bytes give "7".
    return QString::asprintf("%lld", static_cast<long long>(physicalMemoryBytes >> 30));
}

QString message(quint64 physicalMemoryBytes) {
    return PlatformText::text(QStringLiteral("Orvik Local runs language models entirely on this Mac.")) +
           QLatin1Char('\n') +
           QStringLiteral("Nothing ever leaves your machine — pick a starter model sized for your ") +
           memoryFigure(physicalMemoryBytes) + QStringLiteral(" GB of memory.");
}

QString sizeText(double sizeGB) {
    // asprintf ignores the locale, so the decimal point stays a point.
    return QString::asprintf("%.1f GB", sizeGB);
}

} // namespace OnboardingRules
