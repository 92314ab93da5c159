#pragma once

#include "ViewModels/ReplySource.h"

class CompareController;

// One compare column's last reply as an assistant bubble reads it. The column's reasoning is shown
// finished, never live, so isReasoning stays false; the rate is the reply's own figure once its
// statistics have come, 0 before.
class CompareColumnReply : public ReplySource {
    Q_OBJECT

public:
    CompareColumnReply(const CompareController* controller, int side, QObject* parent = nullptr);

    int side() const { return m_side; }

    QString answerText() const override;
    QString reasoningText() const override;
    bool isReasoning() const override { return false; }
    double liveTokensPerSecond() const override;

private:
    const CompareController* m_controller;
    int m_side;
    double m_rate = 0;
};
