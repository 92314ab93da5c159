#include "Views/Settings/SettingsSection.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Separator.h"
#include "Views/Shared/Surface.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr double kCardRadius = 8;

class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Surface::paint(p, QRectF(rect()), kCardRadius, OrvikTheme::surface.resolve(this),
                       OrvikTheme::border.resolve(this));
    }
};

} // namespace

SettingsSection::SettingsSection(const QString& header, QWidget* parent)
    : QWidget(parent), m_card(new Card(this)), m_rows(new QVBoxLayout(m_card)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header.isEmpty()) {
        m_header = new PlainLabel(
            header, OrvikTheme::font(12, QFont::DemiBold), [] { return OrvikTheme::textSecondary; }, this);
        m_header->setObjectName(QStringLiteral("SettingsSectionHeader"));
        m_header->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(m_header);
    }
    m_card->setObjectName(QStringLiteral("SettingsSectionCard"));
    m_rows->setContentsMargins(12, 4, 12, 4);
    m_rows->setSpacing(0);
    layout->addWidget(m_card);
}

void SettingsSection::addRow(QWidget* row) {
    if (m_rows->count() > 0)
        m_rows->addWidget(new Separator(Qt::Horizontal, Separator::Weight::hairline, m_card));
    row->setParent(m_card);
    row->setContentsMargins(0, 7, 0, 7);
    m_rows->addWidget(row);
}
