#include "Views/Shared/AppNotifications.h"

#include <QStringList>
#include <QWidget>

AppNotifications& AppNotifications::shared() {
    static AppNotifications* instance = new AppNotifications; // lives until the process ends
    return *instance;
}

bool AppNotifications::reaches(const QWidget* receiver, const QWidget* window) {
    return window != nullptr && receiver->window() == window;
}

QString AppNotifications::quoteText(const QString& content) {
    QStringList lines = content.split(u'\n');
    for (QString& line : lines)
        line.prepend(QStringLiteral("> "));
    return lines.join(u'\n') + QStringLiteral("\n\n");
}
