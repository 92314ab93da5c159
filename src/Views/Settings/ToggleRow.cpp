#include "Views/Settings/ToggleRow.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Switch.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>

ToggleRow::ToggleRow(const QString& title, Bindable<bool> value, QWidget* parent)
    : FormRow(QString(), new QWidget, parent), m_switch(new Switch(control())),
      m_label(new PlainLabel(
          title, OrvikTheme::body(), [] { return OrvikTheme::textPrimary; }, control())) {
    auto* layout = new QHBoxLayout(control());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(m_switch);
    layout->addWidget(m_label);
    m_switch->setAccessibleName(title);
    // The title is part of the control: a click on it flips the switch.
    m_label->installEventFilter(this);
    m_label->setCursor(Qt::PointingHandCursor);
    ControlBinding::bind(m_switch, std::move(value));
}

bool ToggleRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_label && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && m_switch->isEnabled()) {
        m_switch->click();
        return true;
    }
    return FormRow::eventFilter(watched, event);
}
