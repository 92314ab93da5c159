/*
 * Turns the engine's state, the installed models and the memory verdict into the chip's text and
 * look and into what each switcher row allows, keeping no state of its own.
 */
#include "Views/Chat/ModelChipRules.h"

#include "DesignSystem/OrvikTheme.h"
#include "Services/ByteCountFormat.h"

namespace ModelChipRules {

// With a short name of "Tiny-7B-4bit" and the quantization "4bit", the result is "Tiny-7B · 4bit".
// A name that spells it differently, such as "-4BIT", keeps its suffix and still gets the part
// after the dot.
QString chipTitle(const QString& repoID, const std::optional<LocalModel>& model) {
    QString title = shortModelName(repoID);
    if (!model || !model->quantization)
        return title;
    const QString& quant = *model->quantization;
    title.remove(QStringLiteral("-") + quant, Qt::CaseSensitive);
    return title + QStringLiteral(" · ") + quant;
}

ChipLook chipLook(const EngineState& state, bool anyInstalled, const std::optional<LocalModel>& loaded) {
    switch (state.kind()) {
    case EngineState::Kind::Loading:
        return {Indicator::spinner,
                QStringLiteral("Loading ") + shortModelName(state.repoID()) + QStringLiteral("…"),
                TextStyle::caption, OrvikTheme::textSecondary};
    case EngineState::Kind::Ready:
    case EngineState::Kind::Generating:
        return {Indicator::readyDot, chipTitle(state.repoID(), loaded), TextStyle::bodyEmphasis,
                OrvikTheme::textPrimary};
    case EngineState::Kind::Unloaded:
        break;
    }
    return {Indicator::idleDot, anyInstalled ? QStringLiteral("Choose a model") : QStringLiteral("No model"),
            TextStyle::body, OrvikTheme::textSecondary};
}

bool isCurrent(const EngineState& state, const QString& repoID) {
    return !state.isUnloaded() && state.repoID() == repoID;
}

bool rowEnabled(bool current, MemoryAdvisor::Verdict verdict) {
    return current || verdict != MemoryAdvisor::Verdict::tooLarge;
}

// Differs from rowEnabled() only for the current model, whose row is enabled but loads nothing.
bool picks(bool current, MemoryAdvisor::Verdict verdict) {
    return !current && verdict != MemoryAdvisor::Verdict::tooLarge;
}

bool showsUnload(const EngineState& state) {
    return !state.isUnloaded();
}

// "owner/name" gives "owner" and "/name" gives "name", because split() yields an empty first part
// that is skipped; "//" comes back whole.
QString ownerPart(const QString& repoID) {
    for (const QString& part : repoID.split(QLatin1Char('/')))
        if (!part.isEmpty())
            return part;
    return repoID;
}

QString rowDetail(const LocalModel& model) {
    return ownerPart(model.repoID) + QStringLiteral(" · ") + formatFileByteCount(model.sizeBytes);
}

} // namespace ModelChipRules
