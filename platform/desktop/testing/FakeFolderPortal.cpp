/*
 * Runs a private message bus and a scripted file chooser portal, so that a folder chooser can be
 * tried against known answers. PrivateSessionBus starts the daemon and reads the address that its
 * connections use. FakeFolderPortal takes the portal's name on the connection it is given, records
 * each OpenFile call and answers from the code and results set beforehand.
 */
#include "platform/desktop/testing/FakeFolderPortal.h"

#include <utility>

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QUrl>

#include "platform/desktop/DesktopFolderChooser.h"

namespace hushwarden::testing {

PrivateSessionBus::PrivateSessionBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--config-file=" HW_PRIVATE_BUS_CONFIG), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address")});
    // Room for a sanitized build on a machine three times slower than this one.
    if (!daemon_.waitForStarted(30000)) return;
    // Output can arrive in pieces, so the address is read only once a full line is there. Leaving
    // early keeps it empty, which started() reports as false.
    while (!daemon_.canReadLine()) {
        if (!daemon_.waitForReadyRead(30000)) return;
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished();
}

QDBusConnection PrivateSessionBus::connect(const QString& name) {
    // Kept for the destructor, because QtDBus holds connections by name until they are
    // disconnected.
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
}

FakeFolderPortal::FakeFolderPortal(QDBusConnection connection, bool withFileChooser)
    : connection_(std::move(connection)), withFileChooser_(withFileChooser) {
    // The object goes up before the name, so a client that sees the name already finds the chooser
    // behind it.
    registered_ = connection_.isConnected() &&
                  (!withFileChooser_ || connection_.registerVirtualObject(DesktopFolderChooser::objectPath, this)) &&
                  connection_.registerService(DesktopFolderChooser::serviceName);
}

FakeFolderPortal::~FakeFolderPortal() {
    connection_.unregisterService(DesktopFolderChooser::serviceName);
    if (withFileChooser_) connection_.unregisterObject(DesktopFolderChooser::objectPath);
}

void FakeFolderPortal::answerFolder(const QString& folder) {
    code = 0;
    results = {{QStringLiteral("uris"), QStringList{QUrl::fromLocalFile(folder).toString()}}};
}

void FakeFolderPortal::answerCancelled() {
    code = 1;
    results = {};
}

QString FakeFolderPortal::introspect(const QString&) const { return {}; }

bool FakeFolderPortal::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.interface() != QLatin1String("org.freedesktop.portal.FileChooser") ||
        message.member() != QLatin1String("OpenFile")) {
        return false;
    }
    ++calls;
    parentWindow = message.arguments().value(0).toString();
    title = message.arguments().value(1).toString();
    options = qdbus_cast<QVariantMap>(message.arguments().value(2));
    // Built from the caller's bus name and its own token, so the caller can work out the same path
    // and listen on it before the call returns.
    const QString path =
        DesktopFolderChooser::requestPath(message.service(), options.value(QStringLiteral("handle_token")).toString());
    if (beforeAnswer) beforeAnswer(path);
    // Silence leaves out only the Response signal; the method reply below still carries the
    // request's path.
    if (!silent) {
        QDBusMessage response =
            QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << code << results;
        connection.send(response);
    }
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    return true;
}

}  // namespace hushwarden::testing
