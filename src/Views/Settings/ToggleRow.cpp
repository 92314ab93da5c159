#include "Views/Settings/ToggleRow.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Switch.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMetaProperty>
#include <QMouseEvent>

ToggleRow::ToggleRow(const QString& title, QObject* source, const char* property, QWidget* parent)
    : FormRow(QString(), new QWidget, parent), m_switch(new Switch(control())),
      m_label(new PlainLabel(
          title, OrvikTheme::body(), [] { return OrvikTheme::textPrimary; }, control())),
      m_source(source), m_property(property) {
    auto* layout = new QHBoxLayout(control());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(m_switch);
    layout->addWidget(m_label);
    m_switch->setAccessibleName(title);
    // The title is part of the control: a click on it flips the switch.
    m_label->installEventFilter(this);
    m_label->setCursor(Qt::PointingHandCursor);
    const QMetaObject* meta = source->metaObject();
    const QMetaProperty bound = meta->property(meta->indexOfProperty(property));
    Q_ASSERT(bound.isValid() && bound.hasNotifySignal());
    if (bound.hasNotifySignal()) {
        const QMetaMethod refresher = staticMetaObject.method(staticMetaObject.indexOfSlot("refresh()"));
        connect(source, bound.notifySignal(), this, refresher);
    }
    refresh();
    // clicked comes only from the user, never from showing a value.
    connect(m_switch, &Switch::clicked, this, [this](bool on) {
        if (m_source)
            m_source->setProperty(m_property.constData(), on);
    });
}

bool ToggleRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_label && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && m_switch->isEnabled()) {
        m_switch->click();
        return true;
    }
    return FormRow::eventFilter(watched, event);
}

void ToggleRow::refresh() {
    if (!m_source)
        return;
    const bool on = m_source->property(m_property.constData()).toBool();
    if (m_switch->isChecked() != on)
        m_switch->setChecked(on);
}
