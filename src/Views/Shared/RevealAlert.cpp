#include "Views/Shared/RevealAlert.h"

#include "Platform/FileReveal.h"
#include "Platform/PlatformText.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

void showRevealFailure(QWidget* window, const QString& sentence) {
    if (!window)
        return;
    auto* alert =
        new QMessageBox(QMessageBox::Warning, PlatformText::text(QStringLiteral("Reveal in Finder")),
                        QStringLiteral("The folder could not be shown."), QMessageBox::Ok, window);
    alert->setObjectName(QStringLiteral("revealFailedAlert"));
    alert->setInformativeText(sentence);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

void revealWithAlert(QWidget* from, const QString& path) {
    QPointer<QWidget> window(from ? from->window() : nullptr);
    revealInFileManager(path, [window](const QString& sentence) { showRevealFailure(window, sentence); });
}
