#include "Views/Settings/SettingsForm.h"

#include "Views/Settings/SettingsSection.h"

#include <QVBoxLayout>

SettingsForm::SettingsForm(QWidget* parent)
    : QScrollArea(parent), m_content(new QWidget), m_sections(new QVBoxLayout(m_content)) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The window's background shows through.
    viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    m_sections->setContentsMargins(padding, padding, padding, padding);
    m_sections->setSpacing(18);
    m_sections->addStretch(1);
    setWidget(m_content);
}

SettingsSection* SettingsForm::addSection(const QString& header) {
    auto* section = new SettingsSection(header, m_content);
    m_sections->insertWidget(m_sections->count() - 1, section);
    return section;
}

void SettingsForm::addWidget(QWidget* widget) {
    widget->setParent(m_content);
    m_sections->insertWidget(m_sections->count() - 1, widget);
}
