#pragma once

#include <QWidget>
#include <functional>

class AppModel;

// The footer's loaded-model chip: the memory dot, the model's short name and its live memory
// while a model is loading or loaded; "No model loaded" otherwise. Not a control.
class LoadedModelChip : public QWidget {
    Q_OBJECT

public:
    explicit LoadedModelChip(AppModel* app, QWidget* parent = nullptr);

    // Physical memory, read each time the dot is drawn; the machine's unless set.
    void setPhysicalMemorySource(std::function<quint64()> source);

    // What the chip shows, for tests and accessibility.
    QString text() const;
    QColor dotColor() const;
    bool showsModel() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    AppModel* m_app;
    std::function<quint64()> m_physicalMemory;
};
