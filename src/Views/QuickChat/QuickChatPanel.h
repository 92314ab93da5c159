#pragma once

#include <QWidget>
#include <functional>

class AppModel;
class QuickChatView;

// The floating window that holds the Quick Chat view: frameless, above other windows, on every
// workspace, out of the task bar; as large as the view, whose rounded surface it takes as its
// shape. Moved by dragging its background. Hidden, never closed.
class QuickChatPanel : public QWidget {
    Q_OBJECT

public:
    explicit QuickChatPanel(AppModel* app, QWidget* parent = nullptr);

    QuickChatView* view() const { return m_view; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QuickChatView* m_view;
};
