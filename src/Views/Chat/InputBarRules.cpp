/*
 * Turns the engine state, install flag, streaming flag and typed text into the input bar's
 * permissions and placeholder. The functions keep no state, and the send and field checks share
 * one readiness test.
 */
#include "Views/Chat/InputBarRules.h"

#include "Models/LocalModel.h"

namespace InputBarRules {

bool modelReady(const EngineState& state) {
    return state.isReady() || state.isGenerating();
}

// Tests the text through prompt(), so a draft of only spaces and line breaks counts as empty.
bool canSend(const EngineState& state, const QString& text, bool isGenerating) {
    return modelReady(state) && !prompt(text).isEmpty() && !isGenerating;
}

QString inputHint(bool modelsInstalled, const EngineState& state) {
    if (!modelsInstalled)
        return QStringLiteral("Download a model to start chatting");
    if (!modelReady(state))
        return QStringLiteral("Load a model to start chatting");
    return QStringLiteral("Message ") + shortModelName(state.repoID()) + QChar(0x2026);
}

bool fieldEnabled(bool modelsInstalled, const EngineState& state) {
    return modelReady(state) || !modelsInstalled;
}

QString prompt(const QString& text) {
    // trimmed() drops every Unicode white space, line breaks included.
    return text.trimmed();
}

} // namespace InputBarRules
