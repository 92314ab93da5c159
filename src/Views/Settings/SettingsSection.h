#pragma once

#include <QWidget>

class PlainLabel;
class QVBoxLayout;

// One group of a settings form: an optional header over a rounded card whose rows are parted by
// hairlines, as the platform's grouped form draws a section.
class SettingsSection : public QWidget {
    Q_OBJECT

public:
    explicit SettingsSection(const QString& header = {}, QWidget* parent = nullptr);

    // The header's label, or nullptr without a header.
    PlainLabel* header() const { return m_header; }
    // Appends a row to the card; the section takes it.
    void addRow(QWidget* row);

private:
    PlainLabel* m_header = nullptr;
    QWidget* m_card;
    QVBoxLayout* m_rows;
};
