#pragma once

#include "Models/LocalModel.h"        // shortModelName
#include "Services/ByteCountFormat.h" // formatSpeed

#include <QString>

// Seconds left as the download footer shows them: "N s left" below 90 s, "N min left" below
// 5400 s, else "H h M min left"; whole numbers, truncated. A time that is not finite or beyond
// the 64-bit range gives "—".
QString formatETA(double seconds);
