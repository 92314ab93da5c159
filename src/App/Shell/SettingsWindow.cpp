/*
 * Wraps the settings view in a top-level window that takes its fixed size and its title from the
 * view.
 */
#include "App/Shell/SettingsWindow.h"

#include "App/Shell/AppCommands.h"
#include "App/Shell/WindowPlacement.h"
#include "Views/Settings/SettingsView.h"

#include <QApplication>
#include <QVBoxLayout>

SettingsWindow::SettingsWindow(AppModel* app, AppCommands* commands, QWidget* parent)
    : QWidget(parent, Qt::Window), m_view(new SettingsView(app, this)) {
    setObjectName(QStringLiteral("SettingsWindow"));
    // Closing deletes the window, so an owner that keeps a pointer needs one that clears itself,
    // such as QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The application's commands reach this window too (Close Window, Quit, Settings…).
    if (commands)
        addActions(commands->all());
    connect(m_view, &SettingsView::currentTabChanged, this, &SettingsWindow::showTitle);
    // The signal reports only later changes, so the first title is set here.
    showTitle();
}

void SettingsWindow::showTitle() {
    setWindowTitle(SettingsView::title(m_view->currentTab()));
}

void SettingsWindow::showEvent(QShowEvent* event) {
    // Placed once only, so a window the user has moved stays put when shown again.
    if (!m_placed) {
        m_placed = true;
        placeOverOpener(this);
    }
    QWidget::showEvent(event);
}
