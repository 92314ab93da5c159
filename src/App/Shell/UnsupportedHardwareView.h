#pragma once

#include <QWidget>

// Stands in for the main window's content in a build whose hardware gate fails.
class UnsupportedHardwareView : public QWidget {
    Q_OBJECT

public:
    explicit UnsupportedHardwareView(QWidget* parent = nullptr);
};
