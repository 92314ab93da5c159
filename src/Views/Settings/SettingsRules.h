#pragma once

#include "Models/LocalModel.h"

#include <QList>
#include <QString>
#include <optional>

// What the settings tabs show, as plain functions of the values they edit.
namespace SettingsRules {

// One entry of the "Load on launch:" picker: its text and the repository id it stands for
// (none: load no model).
struct LaunchEntry {
    QString title;
    std::optional<QString> repoID;
    friend bool operator==(const LaunchEntry&, const LaunchEntry&) = default;
};

// "None", then one entry per installed model in the store's order.
QList<LaunchEntry> launchEntries(const QList<LocalModel>& models);
// The entry standing for `repoID`; -1 when none does (a model since deleted).
int launchIndex(const QList<LaunchEntry>& entries, const std::optional<QString>& repoID);

// "<size> across <count> models", the word "models" for every count.
QString usageText(qint64 totalBytes, qsizetype modelCount);

// The token field's placeholder: the Hub's access-token prefix and an ellipsis.
QString tokenPlaceholder();
// The caption under the token field, naming the one host the token is sent to.
QString tokenCaption();

} // namespace SettingsRules
