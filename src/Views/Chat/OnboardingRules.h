#pragma once

// The texts of the first-run screen that depend on the machine.

#include <QString>
#include <QtGlobal>

namespace OnboardingRules {

// Installed memory in whole gibibytes, rounded down ("16" for 17,179,869,184 bytes; "0" when the
// memory could not be read).
QString memoryFigure(quint64 physicalMemoryBytes);

// The hero's two-line message, in this platform's words.
QString message(quint64 physicalMemoryBytes);

// A catalogue download size, "%.1f GB".
QString sizeText(double sizeGB);

} // namespace OnboardingRules
