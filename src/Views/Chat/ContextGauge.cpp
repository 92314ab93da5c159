#include "Views/Chat/ContextGauge.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/PlainLabel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kBarHeight = 4;

} // namespace

class ContextGauge::Bar : public QWidget {
public:
    explicit Bar(ContextGauge* gauge) : QWidget(gauge), m_gauge(gauge) {
        setObjectName(QStringLiteral("contextBar"));
        setFixedHeight(kBarHeight);
    }

private:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF track(rect());
        const double radius = track.height() / 2;
        p.setBrush(OrvikTheme::surfaceSecondary.resolve(this));
        p.drawRoundedRect(track, radius, radius);
        const double filled = track.width() * m_gauge->fraction();
        if (filled > 0) {
            p.setBrush(m_gauge->tint());
            p.drawRoundedRect(QRectF(0, 0, std::max(filled, track.height()), track.height()), radius, radius);
        }
    }

    ContextGauge* m_gauge;
};

ContextGauge::ContextGauge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("contextGauge"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new PlainLabel(
        QStringLiteral("Context"), OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, this));
    line->addStretch();
    m_figures = new PlainLabel(
        QString(),
        OrvikTheme::font(OrvikTheme::caption().pixelSize(), QFont::Normal, OrvikTheme::Design::monospaced),
        [] { return OrvikTheme::textSecondary; }, this);
    m_figures->setObjectName(QStringLiteral("contextFigures"));
    line->addWidget(m_figures);
    column->addLayout(line);
    m_bar = new Bar(this);
    column->addWidget(m_bar);
    setUsage(m_usage);
}

void ContextGauge::setUsage(const ChatHeaderRules::ContextUsage& usage) {
    m_usage = usage;
    m_figures->setText(ChatHeaderRules::gaugeText(usage));
    m_bar->update();
}

double ContextGauge::fraction() const {
    return ChatHeaderRules::gaugeFraction(m_usage);
}

QColor ContextGauge::tint() const {
    return (ChatHeaderRules::gaugeWarns(m_usage) ? OrvikTheme::warning : OrvikTheme::accent()).resolve(this);
}

QString ContextGauge::figuresText() const {
    return m_figures->text();
}
