/*
 * Presents one side of a CompareController as a ReplySource: texts and rate are read from the
 * controller on demand, and its per-side signals are passed on only for this side.
 */
#include "ViewModels/CompareColumnReply.h"

#include "ViewModels/CompareController.h"

CompareColumnReply::CompareColumnReply(const CompareController* controller, int side, QObject* parent)
    : ReplySource(parent), m_controller(controller), m_side(side) {
    connect(controller, &CompareController::outputChanged, this, [this](int changed) {
        if (changed == m_side)
            Q_EMIT answerTextChanged();
    });
    connect(controller, &CompareController::thinkingChanged, this, [this](int changed) {
        if (changed == m_side)
            Q_EMIT reasoningTextChanged();
    });
    connect(controller, &CompareController::statsChanged, this, [this](int changed) {
        if (changed != m_side)
            return;
        // New statistics need not mean a new rate: a first reply reporting 0 equals the initial
        // m_rate and emits nothing.
        const double rate = liveTokensPerSecond();
        if (rate == m_rate)
            return;
        // Stored before the signal, so a slot that reenters compares against the new rate.
        m_rate = rate;
        Q_EMIT liveTokensPerSecondChanged();
    });
}

QString CompareColumnReply::answerText() const {
    return m_controller->output(m_side);
}

QString CompareColumnReply::reasoningText() const {
    return m_controller->thinking(m_side);
}

double CompareColumnReply::liveTokensPerSecond() const {
    // Empty again from each broadcast() until the new reply's statistics arrive, so the rate drops
    // to 0 meanwhile.
    const std::optional<GenerationStats>& stats = m_controller->stats(m_side);
    return stats ? stats->tokensPerSecond : 0;
}
