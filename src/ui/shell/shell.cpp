#include "shell/shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>

namespace zuvex {

bool move_to_trash(const QString& path) { return QFile::moveToTrash(path); }

void open_with_default_application(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void show_in_file_manager(const QString& path, const QString& folder) {
    if (!path.isEmpty()) {
        // freedesktop.org's FileManager1 interface, as Nautilus, Dolphin and Thunar implement it.
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // Answered later: the window never waits for the bus; without a file manager the
            // folder opens instead.
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* done) {
                if (done->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
                done->deleteLater();
            });
            return;
        }
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace zuvex
