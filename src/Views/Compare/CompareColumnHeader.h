#pragma once

#include "Views/Compare/CompareViewRules.h"

#include <QWidget>

class CompareController;
class ModelStore;
class Picker;
class PlainLabel;
class Spinner;

// The top of one compare column: the picker of installed models, the column's status (nothing,
// a turning ring while it loads, a green dot when ready) and the last reply's statistics.
class CompareColumnHeader : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPickerMaximumWidth = 280;

    CompareColumnHeader(const ModelStore* store, CompareController* controller, int side,
                        QWidget* parent = nullptr);

    Picker* picker() const { return m_picker; }
    const QList<CompareViewRules::PickerRow>& rows() const { return m_rows; }
    Spinner* spinner() const { return m_spinner; }
    QWidget* readyDot() const { return m_dot; }
    PlainLabel* statsLabel() const { return m_stats; }

Q_SIGNALS:
    // The user picked a row; the selection is already set.
    void picked();

private:
    void refill();
    void showState();
    void showStats();

    const ModelStore* m_store;
    CompareController* m_controller;
    int m_side;
    QList<CompareViewRules::PickerRow> m_rows;
    Picker* m_picker;
    Spinner* m_spinner;
    QWidget* m_dot;
    PlainLabel* m_stats;
};
