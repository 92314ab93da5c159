#pragma once

// The model types, as a repository's config.json names them under "model_type", that the
// runtime can load. Built once, on first use, from the runtime's architecture registry, so it
// names exactly what the runtime loads and grows with it. It only informs: nothing refuses a
// download or a load because of it.

#include "Hub/HubService.h"

#include <QSet>
#include <QString>
#include <optional>

class SupportedArchitectures {
public:
    SupportedArchitectures() = delete;

    static const QSet<QString>& all();

    // Whether a search result's model type is one of them, compared exactly (no trimming, no
    // case folding); nullopt when the result names no configuration or no type.
    static std::optional<bool> supports(const HubService::ModelSummary& result);
};
