#pragma once

// The first-run screen: the monogram, a greeting that names the machine's memory, up to four
// starter models from the catalogue sized for that memory, and the way to the model library.
// It fades in while rising into place each time it is created and shown.

#include <QList>
#include <QWidget>
#include <functional>

class AppModel;
class PlainLabel;
class PressableButton;
class QVBoxLayout;
class StarterCard;

class OnboardingHeroView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)

public:
    static constexpr int kStarterCount = 4;
    static constexpr int kSpacing = 24;
    static constexpr int kRise = 8;

    explicit OnboardingHeroView(AppModel* app, QWidget* parent = nullptr);

    // Physical memory for the figure and the picks; the machine's unless set. Read again on every
    // refresh.
    void setPhysicalMemorySource(std::function<quint64()> source);

    QString title() const;
    QString message() const;
    QList<StarterCard*> cards() const { return m_cards; }
    QWidget* cardRow() const { return m_row; }
    PressableButton* browseButton() const { return m_browse; }
    // 0 before the entrance, 1 once in place.
    double entrance() const { return m_entrance; }

    // Reads the memory and the picks again.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setEntrance(double value);
    void placeColumn();

    AppModel* m_app;
    std::function<quint64()> m_physicalMemory;
    QVBoxLayout* m_column;
    PlainLabel* m_title;
    QWidget* m_message;
    QWidget* m_row;
    PressableButton* m_browse;
    QList<StarterCard*> m_cards;
    double m_entrance = 0;
    bool m_appeared = false;
};
