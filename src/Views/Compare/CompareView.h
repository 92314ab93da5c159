#pragma once

#include "ViewModels/CompareController.h"

#include <QWidget>

class AppModel;
class CompareColumnHeader;
class CompareColumnView;
class ComparePromptRow;
class PlainLabel;
class QScrollArea;

// The content of the compare window: two columns side by side, each with its model picker, status
// and statistics over its reply, the warning line under the headers, and one prompt row that sends
// the same prompt to both models. All the work is done by its own controller, made with the view.
class CompareView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 560;
    static constexpr int kHeaderHeight = 52;

    explicit CompareView(AppModel* app, CompareController::Environment environment = {},
                         QWidget* parent = nullptr);

    CompareController* controller() const { return m_controller; }
    CompareColumnHeader* header(int side) const { return m_headers[side]; }
    CompareColumnView* column(int side) const { return m_columns[side]; }
    QScrollArea* scrollArea(int side) const { return m_scrolls[side]; }
    ComparePromptRow* promptRow() const { return m_prompt; }
    PlainLabel* warningLabel() const { return m_warning; }

    // The prompt has text beyond white space, both columns are ready and neither streams.
    bool canSend() const;
    // Sends the trimmed prompt with the settings' default parameters as they are now, and empties
    // the field; nothing happens while canSend() is false.
    void broadcast();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void showWarning();

    AppModel* m_app;
    CompareController* m_controller;
    std::array<CompareColumnHeader*, CompareController::kColumns> m_headers{};
    std::array<CompareColumnView*, CompareController::kColumns> m_columns{};
    std::array<QScrollArea*, CompareController::kColumns> m_scrolls{};
    PlainLabel* m_warning;
    ComparePromptRow* m_prompt;
};
