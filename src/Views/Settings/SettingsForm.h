#pragma once

#include <QScrollArea>

class SettingsSection;
class QVBoxLayout;

// The content of one settings tab: its sections stacked top to bottom, padded 16 on every edge,
// scrolling when they are taller than the window.
class SettingsForm : public QScrollArea {
    Q_OBJECT

public:
    static constexpr int padding = 16;

    explicit SettingsForm(QWidget* parent = nullptr);

    // Appends a section (with a header when one is given).
    SettingsSection* addSection(const QString& header = {});
    // Appends a widget between sections, outside any card.
    void addWidget(QWidget* widget);

private:
    QWidget* m_content;
    QVBoxLayout* m_sections;
};
