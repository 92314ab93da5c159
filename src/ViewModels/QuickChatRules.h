#pragma once

// What the Quick Chat panel shows and accepts, from the engine's state, the installed models and
// whether an answer streams; pure, so the tables of cases are tested without widgets.

#include "Engine/EngineValues.h"
#include "Models/Conversation.h"
#include "Models/GenerationParams.h"
#include "Models/LocalModel.h"

#include <QDateTime>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace QuickChatRules {

// The question field's placeholder: "No model loaded", or "Ask " + the short name + "…", already
// while the model loads.
QString fieldHint(const EngineState& state);
// The field takes input unless no model is loaded or loading.
bool fieldEnabled(const EngineState& state);

// The row under the field while no model is loaded or loading.
struct LoadHint {
    QString text;
    // The model the row's "Load" button loads; none: nothing to press.
    std::optional<QString> repoID;
};
// `models` in the store's order, most recently used first; none while a model is loaded or loads.
std::optional<LoadHint> loadHint(const EngineState& state, const QList<LocalModel>& models);
QString loadButtonTitle();

// The question a Return sends: the field's text trimmed of white space and line breaks; none when
// that is empty, while an answer streams or while no model is loaded or loading.
std::optional<QString> acceptedQuestion(const QString& text, bool generating, const EngineState& state);

// The conversation one question runs on, made for it and never stored: a new id, "New Chat", no
// messages, model or system prompt, the given parameters, both dates `now`.
Conversation scratchConversation(const GenerationParams& params, const QDateTime& now);

// Where the panel's top-left corner goes on a screen's available area (screen coordinates, y
// down): centred across, its bottom edge 12 % of the area's height above the middle. A panel that
// later grows keeps its top, so a long answer grows down the screen.
QPoint panelOrigin(const QRect& available, const QSize& panel);

// A failed question's answer: its sentence in Markdown italics, in place of what had arrived.
QString failureAnswer(const QString& sentence);

} // namespace QuickChatRules
