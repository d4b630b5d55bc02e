#pragma once

#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariant>

class QDBusPendingCallWatcher;

namespace hushwarden {

// What the chooser is opened with. The parent window is the desktop's handle for the window
// the chooser belongs to ("x11:" and the X window id in hexadecimal), empty where it has none.
struct DesktopFolderRequest {
    QString parentWindow;
    QString title;
    QString acceptLabel;
    QString currentFolder;
};

// The desktop's file chooser portal (org.freedesktop.portal.FileChooser) asked for one
// folder. The portal shows its chooser in a process of its own, so the folders it lists
// are never looked at on the application's threads. Lives on the thread that made it.
class DesktopFolderChooser final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* interfaceName = "org.freedesktop.portal.FileChooser";
    static constexpr const char* requestInterfaceName = "org.freedesktop.portal.Request";

    enum class Outcome {
        chosen,      // one local folder
        cancelled,   // the person closed the chooser
        unanswered,  // no portal or no file chooser in it: the caller shows its own dialog
        // The portal was there but gave no folder that can be taken: an answer not taken (a
        // location not on this computer, several, none), the chooser ended some other way,
        // the portal went away with it open, or its call failed. The caller shows its own
        // dialog and says why, since the person may have chosen a folder already.
        failed,
    };
    Q_ENUM(Outcome)

    explicit DesktopFolderChooser(QDBusConnection connection = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    // A chooser still open is closed with its owner.
    ~DesktopFolderChooser() override;

    // Asks once. finished follows exactly once, always after this call has returned.
    void open(const DesktopFolderRequest& request);
    [[nodiscard]] bool isOpen() const noexcept { return open_; }

    // Where the portal will put the request for `handleToken`: the caller's unique name
    // without its ':' and with '.' as '_'.
    [[nodiscard]] static QString requestPath(const QString& uniqueName, const QString& handleToken);
    // The one local folder a Response's results name; nothing for any other answer. The
    // URIs come from another process: only a file URI without host, query or fragment whose
    // path is absolute and holds no NUL is taken.
    [[nodiscard]] static std::optional<QString> localFolderOf(const QVariantMap& results);

signals:
    // `folder` is set only for chosen.
    void finished(hushwarden::DesktopFolderChooser::Outcome outcome, const QString& folder);

private slots:
    void response(uint code, const QVariantMap& results);

private:
    bool listenAt(const QString& path);
    void stopListening();
    void callAnswered(QDBusPendingCallWatcher* watcher);
    void finish(Outcome outcome, const QString& folder = {});

    QDBusConnection connection_;
    QString listeningPath_;
    QString requestHandle_;
    bool open_ = false;
};

}  // namespace hushwarden
