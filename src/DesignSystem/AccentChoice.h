#pragma once

#include "DesignSystem/DynamicColor.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// The accent colours the user can pick, in the order the settings show them.
enum class AccentChoice { emerald, graphite, sky, amber, rose };

namespace AccentChoices {

const QList<AccentChoice>& allCases();
QString rawValue(AccentChoice choice);
std::optional<AccentChoice> fromRawValue(QStringView raw);

// The accent itself, brighter in dark appearance.
DynamicColor color(AccentChoice choice);
// Its pale companion: a light tint in light appearance, a deep shade in dark.
DynamicColor subtleColor(AccentChoice choice);

} // namespace AccentChoices
