#pragma once

#include "ViewModels/CompareController.h"

#include <QWidget>

class AppModel;
class CompareView;

// The window "Compare Models", of which at most one exists: its content is a new CompareView, and
// with it a new controller, for every opening. Closing it hides it at once, unloads both models and
// then lets the window go; a request meanwhile opens a new window.
class CompareWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDefaultWidth = 1100;
    static constexpr int kDefaultHeight = 700;

    explicit CompareWindow(AppModel* app, CompareController::Environment environment = {},
                           QWidget* parent = nullptr);

    CompareView* view() const { return m_view; }
    bool isClosing() const { return m_closing; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    CompareView* m_view;
    bool m_closing = false;
    bool m_placed = false;
};
