/*
 * Hosts one compare view in a top-level window and ties the window's life to the models'. Closing
 * accepts the event at once, then a detached coroutine waits for the controller's teardown before
 * it deletes the window.
 */
#include "App/Shell/CompareWindow.h"

#include "App/Shell/WindowPlacement.h"
#include "Concurrency/Async.h"
#include "Views/Compare/CompareView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

CompareWindow::CompareWindow(AppModel* app, CompareController::Environment environment, QWidget* parent)
    : QWidget(parent, Qt::Window), m_view(new CompareView(app, std::move(environment), this)) {
    setObjectName(QStringLiteral("compareWindow"));
    setWindowTitle(QStringLiteral("Compare Models"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    resize(kDefaultWidth, kDefaultHeight);
}

void CompareWindow::showEvent(QShowEvent* event) {
    // Show events recur, for instance after minimising, so placement happens only the first time
    // and a window the user has moved stays put.
    if (!m_placed) {
        m_placed = true;
        placeOverOpener(this);
    }
    QWidget::showEvent(event);
}

void CompareWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // A repeated close must not start a second teardown.
    if (m_closing)
        return;
    m_closing = true;
    // The controller stops both replies and unloads both models; the window goes after that, so
    // nothing is left in memory once it has.
    QPointer<CompareWindow> self(this);
    QPointer<CompareController> controller(m_view->controller());
    spawnDetached(QCoreApplication::instance(), [self, controller]() -> QCoro::Task<> {
        if (controller)
            co_await controller->teardown();
        // The window may have been destroyed during the wait.
        if (self)
            self->deleteLater();
    });
}
