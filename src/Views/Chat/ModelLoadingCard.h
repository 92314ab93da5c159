#pragma once

// The small floating card over the transcript while the engine loads a model: a spinner, the
// model's short name and what is going on. Rises 6 px into place while fading in, on each load.

#include <QWidget>

class PlainLabel;

class ModelLoadingCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)
public:
    static constexpr int kPadding = 32;
    static constexpr int kSpacing = 16;
    static constexpr int kRise = 6;

    explicit ModelLoadingCard(const QString& repoID, QWidget* parent = nullptr);

    QString repoID() const { return m_repoID; }
    PlainLabel* titleLabel() const { return m_title; }
    PlainLabel* detailLabel() const { return m_detail; }
    // 0 before the entrance, 1 once in place.
    double entrance() const { return m_entrance; }
    void setEntrance(double value);

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect cardRect() const;

    QString m_repoID;
    QWidget* m_spinner;
    PlainLabel* m_title;
    PlainLabel* m_detail;
    double m_entrance = 0;
    bool m_appeared = false;
};
