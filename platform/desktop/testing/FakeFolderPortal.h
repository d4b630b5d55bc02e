#pragma once

#include <functional>

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace hushwarden::testing {

// A session bus of the test's own: a dbus-daemon under the private-bus configuration, which
// activates no service of the machine, so no real portal ever answers on it. The daemon and
// every connection opened through connect() go with the object.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // False where dbus-daemon did not start or print its address.
    [[nodiscard]] bool started() const { return !address_.isEmpty(); }
    [[nodiscard]] const QString& address() const { return address_; }
    // A connection to this bus under `name`, dropped with the bus.
    [[nodiscard]] QDBusConnection connect(const QString& name);

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// The desktop's file chooser portal: takes the portal's name on `connection` and answers every
// OpenFile with `code` and `results`. It answers before the call returns, so a chooser that
// listens only once the call has returned misses the answer.
class FakeFolderPortal final : public QDBusVirtualObject {
public:
    // Without the file chooser, only the portal's name is taken: calls find no such object.
    explicit FakeFolderPortal(QDBusConnection connection, bool withFileChooser = true);
    ~FakeFolderPortal() override;
    FakeFolderPortal(const FakeFolderPortal&) = delete;
    FakeFolderPortal& operator=(const FakeFolderPortal&) = delete;

    [[nodiscard]] bool registered() const { return registered_; }
    // Answers with `folder` as the one chosen file URI.
    void answerFolder(const QString& folder);
    // Answers as when the person closes the chooser with Cancel.
    void answerCancelled();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    uint code = 0;
    QVariantMap results;
    // Takes the call and never answers, as a portal that is about to go away.
    bool silent = false;
    // Runs before the answer is sent, with the request's path: what another connection does
    // first. On the bus's thread.
    std::function<void(const QString& requestPath)> beforeAnswer;

    // What the last call asked. Written on the bus's thread: read once the answer has arrived.
    int calls = 0;
    QString parentWindow;
    QString title;
    QVariantMap options;

private:
    QDBusConnection connection_;
    bool withFileChooser_;
    bool registered_ = false;
};

}  // namespace hushwarden::testing
