#pragma once

#include "Engine/EngineValues.h"
#include "Models/LocalModel.h"

#include <QList>
#include <QString>
#include <optional>

// What the compare window shows, as pure functions: the statistics line and the picker's rows.
namespace CompareViewRules {

// "⚡ 42.3 tok/s · 512 tok · 0.8s TTFT", with the C locale's digits whatever the user's locale.
QString statsText(const GenerationStats& stats);

struct PickerRow {
    QString title;
    std::optional<QString> repoID; // none: the "Choose…" row

    bool operator==(const PickerRow&) const = default;
};

// "Choose…", then the installed models in the store's order. A chosen model the store no longer
// holds keeps a row of its own at the end while it stays chosen, so the picker goes on naming
// what its column holds until the user picks again.
QList<PickerRow> pickerRows(const QList<LocalModel>& models, const std::optional<QString>& selection);

// The row standing for `selection` (0 for none).
int rowOf(const QList<PickerRow>& rows, const std::optional<QString>& selection);

} // namespace CompareViewRules
