#include "Views/Sidebar/LoadedModelChip.h"

#include "DesignSystem/OrvikTheme.h"
#include "Models/LocalModel.h"
#include "Services/MemoryAdvisor.h"
#include "ViewModels/AppModel.h"
#include "Views/Sidebar/SidebarRules.h"

#include <QPainter>
#include <QPainterPath>

namespace {

constexpr double kDot = 7;
constexpr double kSpacing = 4;
constexpr double kPadX = 8;
constexpr double kPadY = 3;

QString placeholder() {
    return QStringLiteral("No model loaded");
}

} // namespace

LoadedModelChip::LoadedModelChip(AppModel* app, QWidget* parent)
    : QWidget(parent), m_app(app), m_physicalMemory([] { return MemoryAdvisor::physicalMemoryBytes(); }) {
    setObjectName(QStringLiteral("LoadedModelChip"));
    connect(m_app, &AppModel::engineStateChanged, this, &LoadedModelChip::refresh);
    connect(m_app, &AppModel::liveMemoryBytesChanged, this, &LoadedModelChip::refresh);
    refresh();
}

void LoadedModelChip::setPhysicalMemorySource(std::function<quint64()> source) {
    m_physicalMemory = std::move(source);
    update();
}

bool LoadedModelChip::showsModel() const {
    return !m_app->engineState().isUnloaded();
}

QString LoadedModelChip::text() const {
    if (!showsModel())
        return placeholder();
    QString text = shortModelName(m_app->engineState().repoID());
    if (const auto memory = SidebarRules::chipMemoryText(m_app->liveMemoryBytes()))
        text += QLatin1Char(' ') + *memory;
    return text;
}

QColor LoadedModelChip::dotColor() const {
    switch (SidebarRules::memoryDot(m_app->liveMemoryBytes(), m_physicalMemory())) {
    case SidebarRules::MemoryDot::success:
        return OrvikTheme::success.resolve(this);
    case SidebarRules::MemoryDot::warning:
        return OrvikTheme::warning.resolve(this);
    case SidebarRules::MemoryDot::danger:
        break;
    }
    return OrvikTheme::danger.resolve(this);
}

void LoadedModelChip::refresh() {
    setToolTip(showsModel() ? QStringLiteral("Loaded model \u00b7 active memory") : QString());
    updateGeometry();
    update();
}

QSize LoadedModelChip::sizeHint() const {
    const QFontMetricsF caption(OrvikTheme::caption());
    if (!showsModel())
        return QSize(int(std::ceil(caption.horizontalAdvance(placeholder()))),
                     int(std::ceil(caption.height())));
    double width =
        kPadX + kDot + kSpacing + caption.horizontalAdvance(shortModelName(m_app->engineState().repoID()));
    if (const auto memory = SidebarRules::chipMemoryText(m_app->liveMemoryBytes()))
        width += kSpacing + caption.horizontalAdvance(*memory);
    width += kPadX;
    return QSize(int(std::ceil(width)), int(std::ceil(caption.height() + 2 * kPadY)));
}

void LoadedModelChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont caption = OrvikTheme::caption();
    painter.setFont(caption);
    const QRectF area = rect();
    if (!showsModel()) {
        painter.setPen(OrvikTheme::textTertiary.resolve(this));
        painter.drawText(area, Qt::AlignRight | Qt::AlignVCenter, placeholder());
        return;
    }
    const QFontMetricsF metrics(caption);
    const QSizeF hint = sizeHint();
    const QRectF capsule(area.right() - hint.width(), area.center().y() - hint.height() / 2, hint.width(),
                         hint.height());
    QPainterPath path;
    path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    QColor fill = OrvikTheme::surfaceSecondary.resolve(this);
    fill.setAlphaF(0.7f);
    painter.fillPath(path, fill);

    double x = capsule.left() + kPadX;
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    painter.drawEllipse(QRectF(x, capsule.center().y() - kDot / 2, kDot, kDot));
    x += kDot + kSpacing;

    const QString name = shortModelName(m_app->engineState().repoID());
    painter.setPen(OrvikTheme::textSecondary.resolve(this));
    const double nameWidth = metrics.horizontalAdvance(name);
    painter.drawText(QRectF(x, capsule.top(), nameWidth + 1, capsule.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, name);
    x += nameWidth + kSpacing;
    if (const auto memory = SidebarRules::chipMemoryText(m_app->liveMemoryBytes())) {
        painter.setPen(OrvikTheme::textTertiary.resolve(this));
        painter.drawText(QRectF(x, capsule.top(), capsule.right() - x, capsule.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, *memory);
    }
}
