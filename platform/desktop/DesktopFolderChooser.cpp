#include "platform/desktop/DesktopFolderChooser.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QUrl>

namespace hushwarden {

namespace {

// A token the portal accepts as an object path element: letters, digits and '_' only.
QString randomHandleToken() {
    return QStringLiteral("hushwarden_%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

}  // namespace

DesktopFolderChooser::DesktopFolderChooser(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {}

DesktopFolderChooser::~DesktopFolderChooser() {
    if (!open_) return;
    // The chooser is the portal's window: without this it would stay on screen for a page
    // that is gone. The answer is not waited for.
    const QString handle = requestHandle_.isEmpty() ? listeningPath_ : requestHandle_;
    stopListening();
    if (handle.isEmpty() || !connection_.isConnected()) return;
    connection_.send(QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), handle,
                                                    QString::fromLatin1(requestInterfaceName),
                                                    QStringLiteral("Close")));
}

QString DesktopFolderChooser::requestPath(const QString& uniqueName, const QString& handleToken) {
    QString sender = uniqueName.startsWith(QLatin1Char(':')) ? uniqueName.mid(1) : uniqueName;
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, handleToken);
}

std::optional<QString> DesktopFolderChooser::localFolderOf(const QVariantMap& results) {
    const QVariant uris = results.value(QStringLiteral("uris"));
    if (uris.metaType() != QMetaType::fromType<QStringList>()) return std::nullopt;
    const QStringList list = uris.toStringList();
    if (list.size() != 1) return std::nullopt;
    const QUrl url(list.constFirst(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file") || !url.host().isEmpty() || url.hasQuery() ||
        url.hasFragment()) {
        return std::nullopt;
    }
    // Decoded: "%00" and the like count as what they stand for.
    const QString path = url.toLocalFile();
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(u'\0'))) return std::nullopt;
    return path;
}

void DesktopFolderChooser::open(const DesktopFolderRequest& request) {
    if (open_) return;
    open_ = true;
    const auto unanswered = [this] {
        QMetaObject::invokeMethod(this, [this] { finish(Outcome::unanswered); }, Qt::QueuedConnection);
    };
    if (!connection_.isConnected()) return unanswered();
    // The portal may answer before the call returns the request's path: the Response is
    // listened for at the path it will have before asking.
    const QString token = randomHandleToken();
    if (!listenAt(requestPath(connection_.baseService(), token))) return unanswered();
    // A portal that goes away with its chooser open would never answer.
    auto* gone = new QDBusServiceWatcher(QString::fromLatin1(serviceName), connection_,
                                         QDBusServiceWatcher::WatchForUnregistration, this);
    connect(gone, &QDBusServiceWatcher::serviceUnregistered, this, [this, gone] {
        gone->deleteLater();
        finish(Outcome::failed);
    });

    QByteArray folder = QFile::encodeName(request.currentFolder);
    folder.append('\0');  // the portal takes a C string
    const QVariantMap options{
        {QStringLiteral("handle_token"), token},
        {QStringLiteral("accept_label"), request.acceptLabel},
        {QStringLiteral("modal"), true},
        {QStringLiteral("directory"), true},
        {QStringLiteral("current_folder"), folder},
    };
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(interfaceName), QStringLiteral("OpenFile"));
    call << request.parentWindow << request.title << options;
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, &DesktopFolderChooser::callAnswered);
}

void DesktopFolderChooser::callAnswered(QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    if (!open_) return;  // answered already, before the call returned
    const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
    if (reply.isError()) {
        // No portal (ServiceUnknown) or one without a file chooser (UnknownMethod and the
        // like): the application's own dialog instead, as where there is no desktop. Any
        // other failure (no reply in time, a refusal) is a portal that did not work.
        switch (reply.error().type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::UnknownMethod:
        case QDBusError::UnknownObject:
        case QDBusError::UnknownInterface: finish(Outcome::unanswered); return;
        default: finish(Outcome::failed); return;
        }
    }
    requestHandle_ = reply.value().path();
    // Portals older than handle_token put the request elsewhere.
    if (requestHandle_ != listeningPath_) {
        stopListening();
        if (!listenAt(requestHandle_)) finish(Outcome::unanswered);
    }
}

void DesktopFolderChooser::response(uint code, const QVariantMap& results) {
    if (!open_) return;
    switch (code) {
    case 0:
        if (const auto folder = localFolderOf(results)) {
            finish(Outcome::chosen, *folder);
        } else {
            finish(Outcome::failed);
        }
        return;
    case 1:
        finish(Outcome::cancelled);
        return;
    default:
        finish(Outcome::failed);
        return;
    }
}

bool DesktopFolderChooser::listenAt(const QString& path) {
    // From the portal's name only: a Response another connection sends to this path is not
    // the person's answer.
    if (!connection_.connect(QString::fromLatin1(serviceName), path, QString::fromLatin1(requestInterfaceName),
                             QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)))) {
        return false;
    }
    listeningPath_ = path;
    return true;
}

void DesktopFolderChooser::stopListening() {
    if (listeningPath_.isEmpty()) return;
    connection_.disconnect(QString::fromLatin1(serviceName), listeningPath_, QString::fromLatin1(requestInterfaceName),
                           QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    listeningPath_.clear();
}

void DesktopFolderChooser::finish(Outcome outcome, const QString& folder) {
    if (!open_) return;
    open_ = false;
    stopListening();
    emit finished(outcome, outcome == Outcome::chosen ? folder : QString());
}

}  // namespace hushwarden
