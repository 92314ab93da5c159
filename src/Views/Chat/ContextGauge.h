#pragma once

#include "Views/Chat/ChatHeaderRules.h"

#include <QColor>
#include <QWidget>

class PlainLabel;

// How full the engine's context window is: "Context", the figures, and a bar that turns to the
// warning colour past three quarters of the window.
class ContextGauge : public QWidget {
    Q_OBJECT

public:
    explicit ContextGauge(QWidget* parent = nullptr);

    void setUsage(const ChatHeaderRules::ContextUsage& usage);
    ChatHeaderRules::ContextUsage usage() const { return m_usage; }

    double fraction() const;
    QColor tint() const;
    QString figuresText() const;

private:
    class Bar;

    ChatHeaderRules::ContextUsage m_usage;
    PlainLabel* m_figures;
    Bar* m_bar;
};
