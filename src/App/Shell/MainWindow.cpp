/*
 * Assembles the main window: shared commands fill the menu bar, and the hardware gate picks the
 * central widget. Where the gate fails, m_root stays null.
 */
#include "App/Shell/MainWindow.h"

#include "App/Shell/AppCommands.h"
#include "App/Shell/HardwareGate.h"
#include "App/Shell/RootView.h"
#include "App/Shell/UnsupportedHardwareView.h"

#include <QMenuBar>

MainWindow::MainWindow(AppModel* app, AppCommands* commands, QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("MainWindow"));
    commands->populate(menuBar());
    if (HardwareGate::passes()) {
        m_root = new RootView(app, commands, this);
        m_root->setMinimumSize(minimumContentSize);
        setCentralWidget(m_root);
    } else {
        setCentralWidget(new UnsupportedHardwareView(this));
    }
    resize(defaultSize);
}

void MainWindow::showAndRaise() {
    // A plain show() would leave a minimised window minimised.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}
