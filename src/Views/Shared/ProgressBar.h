#pragma once

#include <QWidget>

// A determinate bar of a fraction out of 1: the accent colour on a pale accent track, 4 px thick
// and centred in its height. A gliding bar moves to a new value over the motion module's progress
// duration; a plain one shows it at once.
class ProgressBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double shown READ shown WRITE setShown)

public:
    enum class Change { glide, jump };

    explicit ProgressBar(Change change, QWidget* parent = nullptr);

    // The fraction asked for, and the one drawn while the bar glides towards it.
    double value() const { return m_value; }
    void setValue(double fraction);
    double shown() const { return m_shown; }

    QSize sizeHint() const override { return {120, 6}; }
    QSize minimumSizeHint() const override { return {20, 4}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void setShown(double fraction);

    Change m_change;
    double m_value = 0;
    double m_shown = 0;
};
