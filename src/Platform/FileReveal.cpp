#include "Platform/FileReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace {

void openParentFolder(const QString& path, const std::function<void(const QString&)>& failed,
                      const FolderOpener& openFolder) {
    const QString folder = QFileInfo(path).absolutePath();
    const QUrl url = QUrl::fromLocalFile(folder);
    const bool opened = openFolder ? openFolder(url) : QDesktopServices::openUrl(url);
    if (!opened && failed)
        failed(noFileManagerSentence(folder));
}

} // namespace

QString noFileManagerSentence(const QString& folder) {
    return QStringLiteral("No file manager could show the folder. It is at %1.")
        .arg(QDir::toNativeSeparators(folder));
}

void revealInFileManager(const QString& path, std::function<void(const QString& sentence)> failed,
                         FolderOpener openFolder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openParentFolder(path, failed, openFolder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [path, failed = std::move(failed), openFolder = std::move(openFolder)](QDBusPendingCallWatcher* w) {
            if (w->isError())
                openParentFolder(path, failed, openFolder);
            w->deleteLater();
        });
}
