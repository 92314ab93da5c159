/*
 * Formats the statistics line and builds the picker's rows, with rowOf() finding a selection again
 * in the rows that pickerRows() made.
 */
#include "Views/Compare/CompareViewRules.h"

namespace CompareViewRules {

QString statsText(const GenerationStats& stats) {
    // asprintf formats as the C locale does.
    return QString::asprintf("\u26A1 %.1f tok/s \u00B7 %lld tok \u00B7 %.1fs TTFT", stats.tokensPerSecond,
                             static_cast<long long>(stats.generationTokenCount), stats.timeToFirstToken);
}

QList<PickerRow> pickerRows(const QList<LocalModel>& models, const std::optional<QString>& selection) {
    QList<PickerRow> rows;
    // Room for the "Choose…" row and for a selection that is not installed.
    rows.reserve(models.size() + 2);
    rows.append({QStringLiteral("Choose\u2026"), std::nullopt});
    // Starting as true without a selection also guards the loop: the || below then never
    // dereferences the empty optional.
    bool listed = !selection;
    for (const LocalModel& model : models) {
        rows.append({model.name(), model.repoID});
        listed = listed || model.repoID == *selection;
    }
    if (!listed)
        rows.append({shortModelName(*selection), selection});
    return rows;
}

// An empty selection equals row 0's empty id; a selection with no row falls back to 0 too.
int rowOf(const QList<PickerRow>& rows, const std::optional<QString>& selection) {
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i].repoID == selection)
            return int(i);
    }
    return 0;
}

} // namespace CompareViewRules
