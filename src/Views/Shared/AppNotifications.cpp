#include "Views/Shared/AppNotifications.h"

#include <QStringList>

AppNotifications& AppNotifications::shared() {
    static AppNotifications* instance = new AppNotifications; // lives until the process ends
    return *instance;
}

QString AppNotifications::quoteText(const QString& content) {
    QStringList lines = content.split(u'\n');
    for (QString& line : lines)
        line.prepend(QStringLiteral("> "));
    return lines.join(u'\n') + QStringLiteral("\n\n");
}
