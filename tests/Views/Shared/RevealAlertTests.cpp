#include "Platform/PlatformText.h"
#include "Views/Shared/RevealAlert.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <gtest/gtest.h>

namespace {

QList<QMessageBox*> openAlerts() {
    QList<QMessageBox*> alerts;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
            alerts.append(box);
    return alerts;
}

} // namespace

TEST(RevealAlert, TheReasonIsShownOnTheWindowItCameFrom) {
    QWidget window;
    window.resize(400, 300);
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    showRevealFailure(&window, QStringLiteral("No file manager could show /tmp/x."));
    QPointer<QMessageBox> alert = window.findChild<QMessageBox*>(QStringLiteral("revealFailedAlert"));
    ASSERT_TRUE(alert);
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return alert->isVisible(); }));
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert->windowTitle(), PlatformText::text(QStringLiteral("Reveal in Finder")));
    EXPECT_EQ(alert->text(), QStringLiteral("The folder could not be shown."));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("No file manager could show /tmp/x."));
    alert->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(ViewTestKit::waitFor([&] { return alert.isNull(); })) << "deleted once answered";
}

TEST(RevealAlert, WithoutAWindowNothingIsShown) {
    const qsizetype before = openAlerts().size();
    showRevealFailure(nullptr, QStringLiteral("No file manager could show /tmp/x."));
    QCoreApplication::processEvents();
    EXPECT_EQ(openAlerts().size(), before);
}
