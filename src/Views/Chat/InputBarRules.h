#pragma once

// What the input bar shows and allows, from the engine's state, the installed models, whether a
// reply streams and the composed text; pure, so the rule tables are tested without widgets.

#include "Engine/EngineValues.h"

#include <QString>

namespace InputBarRules {

// A model is there to talk to: ready or generating, whatever its repository id.
bool modelReady(const EngineState& state);
// Ready, something other than white space and line breaks typed, and no reply streaming.
bool canSend(const EngineState& state, const QString& text, bool isGenerating);
// The field's placeholder.
QString inputHint(bool modelsInstalled, const EngineState& state);
// With no model installed the field stays editable; with some installed it needs a ready one.
bool fieldEnabled(bool modelsInstalled, const EngineState& state);
// What a send hands to the chat controller.
QString prompt(const QString& text);

} // namespace InputBarRules
