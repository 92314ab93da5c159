#pragma once

// What the model chip and its switcher show and allow, as plain functions of the engine state,
// the installed models and the machine's memory.

#include "DesignSystem/DynamicColor.h"
#include "Engine/EngineValues.h"
#include "Engine/MemoryAdvisor.h"
#include "Models/LocalModel.h"

#include <QString>
#include <optional>

namespace ModelChipRules {

// The title of a ready (or generating) model: its short name without any exact "-<quantization>",
// then " · <quantization>"; the short name alone when the model or its quantization is unknown.
QString chipTitle(const QString& repoID, const std::optional<LocalModel>& model);

enum class Indicator { spinner, readyDot, idleDot };
enum class TextStyle { caption, body, bodyEmphasis };

struct ChipLook {
    Indicator indicator = Indicator::idleDot;
    QString text;
    TextStyle style = TextStyle::body;
    DynamicColor color;
};

// The chip for an engine state; `loaded` is the store's entry for the state's model, if any.
ChipLook chipLook(const EngineState& state, bool anyInstalled, const std::optional<LocalModel>& loaded);

// A row's model is current while it is loading, ready or generating.
bool isCurrent(const EngineState& state, const QString& repoID);
// A row takes clicks unless it is too large for this machine; the current model's row always does.
bool rowEnabled(bool current, MemoryAdvisor::Verdict verdict);
// A click loads the row's model only when it is neither current nor too large.
bool picks(bool current, MemoryAdvisor::Verdict verdict);
// The unload section shows while the engine holds or loads a model (and a model is installed).
bool showsUnload(const EngineState& state);

// The first non-empty "/"-separated part of the id, or the whole id when it has none.
QString ownerPart(const QString& repoID);
// "<owner> · <size on disk>".
QString rowDetail(const LocalModel& model);

} // namespace ModelChipRules
