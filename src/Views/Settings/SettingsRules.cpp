#include "Views/Settings/SettingsRules.h"

#include "Hub/HubService.h"
#include "Services/ByteCountFormat.h"

namespace SettingsRules {

QList<LaunchEntry> launchEntries(const QList<LocalModel>& models) {
    QList<LaunchEntry> entries{{QStringLiteral("None"), std::nullopt}};
    entries.reserve(models.size() + 1);
    for (const LocalModel& m : models)
        entries.append({m.name(), m.repoID});
    return entries;
}

int launchIndex(const QList<LaunchEntry>& entries, const std::optional<QString>& repoID) {
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (entries[i].repoID == repoID)
            return int(i);
    return -1;
}

QString usageText(qint64 totalBytes, qsizetype modelCount) {
    return formatFileByteCount(totalBytes) + QStringLiteral(" across ") + QString::number(modelCount) +
           QStringLiteral(" models");
}

QString tokenPlaceholder() {
    return QStringLiteral("hf_\u2026");
}

QString tokenCaption() {
    return QStringLiteral("Needed only for gated models (Llama, Gemma…). The token is sent only to %1.")
        .arg(HubService::publicHub().host());
}

} // namespace SettingsRules
