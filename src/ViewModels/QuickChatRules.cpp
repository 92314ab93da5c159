#include "ViewModels/QuickChatRules.h"

#include <QUuid>
#include <cmath>

namespace QuickChatRules {

QString fieldHint(const EngineState& state) {
    if (state.isUnloaded())
        return QStringLiteral("No model loaded");
    return QStringLiteral("Ask ") + shortModelName(state.repoID()) + QChar(0x2026);
}

bool fieldEnabled(const EngineState& state) {
    return !state.isUnloaded();
}

std::optional<LoadHint> loadHint(const EngineState& state, const QList<LocalModel>& models) {
    if (!state.isUnloaded())
        return std::nullopt;
    if (models.isEmpty())
        return LoadHint{QStringLiteral("Download a model in the Library first."), std::nullopt};
    const LocalModel& recent = models.first();
    return LoadHint{QStringLiteral("Load ") + recent.name() + QStringLiteral(" to use Quick Chat"),
                    recent.repoID};
}

QString loadButtonTitle() {
    return QStringLiteral("Load");
}

std::optional<QString> acceptedQuestion(const QString& text, bool generating, const EngineState& state) {
    // trimmed() drops every Unicode white space, line breaks included.
    const QString question = text.trimmed();
    if (question.isEmpty() || generating || state.isUnloaded())
        return std::nullopt;
    return question;
}

Conversation scratchConversation(const GenerationParams& params, const QDateTime& now) {
    Conversation c;
    c.id = QUuid::createUuid();
    c.title = QStringLiteral("New Chat");
    c.params = params;
    c.createdAt = now;
    c.updatedAt = now;
    return c;
}

QPoint panelOrigin(const QRect& available, const QSize& panel) {
    // The rule is stated with y upwards from the area's bottom: bottom edge at midY + 0.12 h.
    const double left = available.x() + (available.width() - panel.width()) / 2.0;
    const double bottom = available.y() + available.height() * (0.5 - 0.12);
    return {int(std::lround(left)), int(std::lround(bottom - panel.height()))};
}

QString failureAnswer(const QString& sentence) {
    return u'*' + sentence + u'*';
}

} // namespace QuickChatRules
