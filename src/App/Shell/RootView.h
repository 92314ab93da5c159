#pragma once

#include "ViewModels/AppModel.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QMessageBox;
class QSplitter;
class SidebarView;
class AppCommands;

// The main window's content: the sidebar beside a detail column that shows the chat or the
// library as the application model's route says, and the one alert for the model's last failure.
class RootView : public QWidget {
    Q_OBJECT

public:
    static constexpr int sidebarMinimumWidth = 260;
    static constexpr int sidebarIdealWidth = 260;
    static constexpr int sidebarMaximumWidth = 320;

    // Makes the detail for a route; the detail reads what it needs from app.
    using DetailFactory =
        std::function<QWidget*(AppModel::DetailRoute route, AppModel* app, QWidget* parent)>;

    // The detail column shows the chat (ChatView) or the library (LibraryView).
    RootView(AppModel* app, AppCommands* commands, QWidget* parent = nullptr);

    // Replaces what the detail column shows for each route and makes the current detail anew; for
    // tests of the column itself.
    void setDetailFactory(DetailFactory factory);

    SidebarView* sidebar() const { return m_sidebar; }
    QSplitter* splitter() const { return m_splitter; }
    QWidget* detail() const { return m_detail; }
    QMessageBox* alert() const { return m_alert; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showDetail();
    void showLastError();

    AppModel* m_app;
    SidebarView* m_sidebar;
    QSplitter* m_splitter;
    QWidget* m_detailColumn;
    QPointer<QWidget> m_detail;
    QMessageBox* m_alert;
    DetailFactory m_detailFactory;
};
