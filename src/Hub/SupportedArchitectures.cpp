/*
 * Copies the runtime's registered architecture names into a set and looks up a search result's
 * model type in it.
 */
#include "Hub/SupportedArchitectures.h"

#include <orvik/model_container.h>

const QSet<QString>& SupportedArchitectures::all() {
    // A function-local static is initialised once, even when threads make the first call together.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const std::string& type : orvik::registeredArchitectures())
            set.insert(QString::fromStdString(type));
        return set;
    }();
    return names;
}

std::optional<bool> SupportedArchitectures::supports(const HubService::ModelSummary& result) {
    if (!result.config || !result.config->modelType)
        return std::nullopt;
    return all().contains(*result.config->modelType);
}
