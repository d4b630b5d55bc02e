/*
 * Ties the application to the session bus and writes the files through which the desktop and the
 * bus can start it. claim exports the object and takes the name, after which the slots serve calls
 * from other processes; the static functions that ask for a window or open a notification are the
 * other end of those calls. release undoes claim, and releaseNameWithin gives up the name alone,
 * under a time limit. The registration functions compare each file with the content it should
 * have, replace it only when it differs, and turn an exception into the result refused.
 */
#include "app/shell/ApplicationBus.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QTimer>

#include "app/services/ApplicationEntry.h"
#include "core/model/HushwardenPaths.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

ApplicationBus::ApplicationBus(std::function<void()> onActivate, QObject* parent)
    : QObject(parent), onActivate_(std::move(onActivate)) {}

bool ApplicationBus::claim() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Exported before the name is claimed, so that a caller who finds the name finds the object as
    // well.
    if (!bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportScriptableSlots)) return false;
    // Set before the name is asked for: when another copy holds it, claim returns false, but
    // release still has the exported object to take back.
    claimed_ = true;
    return bus.registerService(QString::fromLatin1(serviceName));
}

void ApplicationBus::release() {
    // The exchange lets only the first call through, so the destructor does nothing after an
    // explicit release, nor when claim failed before the object was exported.
    if (!std::exchange(claimed_, false)) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // A name this copy never got is left alone: the bus refuses to release another's name.
    (void)bus.unregisterService(QString::fromLatin1(serviceName));
    bus.unregisterObject(QString::fromLatin1(objectPath));
}

ApplicationBus::~ApplicationBus() { release(); }

void ApplicationBus::releaseNameWithin(int limitMilliseconds) noexcept {
    try {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        // A plain call to the bus itself, because unregisterService takes no time limit. The
        // object stays exported and claimed_ is not touched, as this function has no instance.
        QDBusMessage call =
            QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
        call << QString::fromLatin1(serviceName);
        (void)bus.call(call, QDBus::Block, limitMilliseconds);
    } catch (...) {
        // The end goes on: the name then goes with the connection.
    }
}

bool ApplicationBus::activateRunningCopy() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(serviceName), QStringLiteral("Activate"));
    // Otherwise the bus could start a copy from the service file when none runs, and the caller
    // would take that one for a copy already there.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void ApplicationBus::showRunningCopyUnderAlert(QObject* context, std::function<void()> shown) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // With no bus there is no copy to wait for; shown then runs before this function returns,
        // not later from the event loop.
        shown();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(serviceName), QStringLiteral("ShowUnderAlert"));
    call.setAutoStartService(false);
    // The watcher is a child of context, and the connection ends with context too: if it goes
    // first, the answer is dropped and shown never runs.
    auto* answer = new QDBusPendingCallWatcher(bus.asyncCall(call, showUnderAlertLimitMilliseconds), context);
    QObject::connect(answer, &QDBusPendingCallWatcher::finished, context, [answer, context, shown = std::move(shown)] {
        // Deleted later, not here, since this code runs inside the watcher's own signal.
        answer->deleteLater();
        // A copy of an earlier version comes forward only with the keyboard.
        if (answer->isError() && answer->error().type() == QDBusError::UnknownMethod) (void)activateRunningCopy();
        // An error, a timeout included, leaves the list empty and counts as no open prompt. Only
        // an answer of true leads to another round; false or no answer goes on to shown.
        const QList<QVariant> said = answer->isError() ? QList<QVariant>() : answer->reply().arguments();
        if (!said.isEmpty() && said.front().toBool()) {
            // Said once, for whoever started this copy from a terminal and sees nothing come.
            static bool told = false;
            if (!std::exchange(told, true)) {
                std::cerr << "Hushwarden: the running copy's password prompt is open; this copy's alert waits for it\n";
            }
            // Each round is a new call with its own time limit, and the rounds go on for as long
            // as the prompt stays open. The timer is bound to context, whose end also ends the
            // asking.
            QTimer::singleShot(askAgainAfterPromptMilliseconds, context,
                               [context, shown] { showRunningCopyUnderAlert(context, shown); });
            return;
        }
        shown();
    });
}

bool ApplicationBus::openNotification(const std::string& identifier) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    // Automatic start is left on here, unlike in the calls above, so a click can bring up the
    // application. No time limit is given either, so the library's default applies, which gives a
    // starting copy longer than the one second of activateRunningCopy.
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                                       QString::fromLatin1(serviceName),
                                                       QStringLiteral("OpenNotification"));
    call.setArguments({QString::fromStdString(identifier)});
    return bus.call(call, QDBus::Block).type() == QDBusMessage::ReplyMessage;
}

void ApplicationBus::Activate() {
    if (onActivate_) onActivate_();
}

bool ApplicationBus::ShowUnderAlert() {
    // Without a handler the caller gets false at once, reads it as no open prompt and opens its
    // alert.
    if (!onShowUnderAlert || !calledFromDBus()) return false;
    // From here on the lambda sends the reply, perhaps long after this slot has returned, and the
    // false below is not sent. Connection and message are copied into it because QDBusContext
    // offers them only during the call. If the handler never runs its answer, the caller waits out
    // its limit.
    setDelayedReply(true);
    onShowUnderAlert([bus = connection(), request = message()](bool promptOpen) {
        (void)bus.send(request.createReply(QVariant(promptOpen)));
    });
    return false;
}

void ApplicationBus::OpenNotification(const QString& identifier) {
    if (onNotification) onNotification(identifier.toStdString());
}

std::string DesktopRegistration::defaultDataHome() {
    // The test of the first character turns away an empty value as well as a relative one.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
    return HushwardenPaths::homeDirectory() + "/.local/share";
}

bool DesktopRegistration::isRegistrablePath(std::string_view executable) noexcept {
    return DesktopKeyFile::isLaunchableProgramPath(executable);
}

std::string DesktopRegistration::desktopEntryText(std::string_view executable) {
    return ApplicationEntry::text(executable, "--background");
}

std::string DesktopRegistration::serviceFileText(std::string_view executable) {
    DesktopKeyFile service;
    service.setString(DesktopKeyFile::dbusServiceGroup, "Name", ApplicationBus::serviceName);
    service.setExec(DesktopKeyFile::dbusServiceGroup, {std::string(executable), "--background"},
                    DesktopKeyFile::ExecRules::dbusService);
    return service.text();
}

namespace {

// Whether the file already has exactly this content; a missing file counts as different.
bool holds(const UniqueFd& folder, std::string_view name, const std::string& text) {
    try {
        const auto file = SafeFiles::openRegularFileIfExists(folder, name);
        if (!file) return false;
        // The cap grows with the text, so an icon larger than 64 KiB can still be compared whole.
        const SecretBytes bytes = SafeFiles::readCapped(*file, std::max<std::size_t>(text.size(), 64 * 1024));
        return bytes.exposeText() == text;
    } catch (const SafeFilesError&) {
        return false;  // not a plain private file of ours: replaced below
    }
}

// True when the file was written, false when it already matched; callers build written and
// unchanged from this. Missing folders are created first, and errors in opening the folder or
// writing pass to the caller's catch.
bool writeEntry(const std::string& folderPath, std::string_view name, const std::string& text) {
    const UniqueFd folder = SafeFiles::openAbsoluteDirectory(folderPath, SafeFiles::MissingFolders::create);
    if (holds(folder, name, text)) return false;
    SafeFiles::writeFileAtomically(folder, name, {reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                                   0600, SafeFiles::ReplaceMode::replace);
    return true;
}

// Removes a file of ours; false when it or its folder is not there.
bool removeEntry(const std::string& folderPath, std::string_view name) {
    UniqueFd folder;
    try {
        // Opened without creating anything, so a removal leaves no new empty folders behind.
        folder = SafeFiles::openAbsoluteDirectory(folderPath);
    } catch (const SafeFilesError&) {
        return false;
    }
    return SafeFiles::removeFileAt(folder, name);
}

// Whether the two paths name one file: the running program is read through /proc as its
// resolved path, the installed one is spelled from the home folder.
bool sameFile(std::string_view a, std::string_view b) {
    // stat follows symbolic links, so different spellings of one file agree in device and inode. A
    // path that cannot be read gives false: a missing installed program is never taken for the
    // running one.
    struct stat first {};
    struct stat second {};
    return ::stat(std::string(a).c_str(), &first) == 0 && ::stat(std::string(b).c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool isRegularFile(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

constexpr std::string_view iconFolder = "/icons/hicolor/256x256/apps";

}  // namespace

// Drawn and stamped by the build (ApplicationIconData.cpp).
extern const unsigned char kApplicationIconPng[];
// Needed beside the array, whose declaration here has no bound for sizeof to use.
extern const std::size_t kApplicationIconPngSize;
extern const std::string_view kApplicationIconStamp;

DesktopRegistration::MenuIcon DesktopRegistration::builtMenuIcon() noexcept {
    // Both views point at data that lasts as long as the program, so the result can be kept.
    return {{reinterpret_cast<const char*>(kApplicationIconPng), kApplicationIconPngSize}, kApplicationIconStamp};
}

std::string DesktopRegistration::menuEntryText(std::string_view installedExecutable, std::string_view iconStamp) {
    return ApplicationEntry::menuText(installedExecutable, iconName, iconStamp);
}

DesktopRegistration::Result DesktopRegistration::placeMenuEntry(std::string_view executable,
                                                                std::string_view installedExecutable,
                                                                const std::string& dataHome, const MenuIcon& icon) {
    // Checked before any file is touched, so a refusal here changes nothing on disk.
    if (!isRegistrablePath(installedExecutable) || dataHome.empty() || dataHome.front() != '/') return Result::refused;
    const std::string iconFile = std::string(iconName) + ".png";
    const std::string iconFolderPath = dataHome + std::string(iconFolder);
    try {
        if (sameFile(executable, installedExecutable)) {
            const bool entry =
                writeEntry(dataHome + "/applications", menuEntryName, menuEntryText(installedExecutable, icon.stamp));
            // Relies on the entry having been handled first. A new stamp changes the entry's text,
            // so entry is true and the icon is compared too; with an equal entry and the icon file
            // in place, the icon is not even read.
            const bool picture = (entry || !isRegularFile(iconFolderPath + "/" + iconFile)) &&
                                 writeEntry(iconFolderPath, iconFile, std::string(icon.png));
            return entry || picture ? Result::written : Result::unchanged;
        }
        if (isRegularFile(installedExecutable)) return Result::unchanged;
        // Two separate steps, so that the icon is removed even when the entry was already gone,
        // and the other way round.
        const bool entry = removeEntry(dataHome + "/applications", menuEntryName);
        const bool picture = removeEntry(iconFolderPath, iconFile);
        return entry || picture ? Result::written : Result::unchanged;
    } catch (const std::exception&) {
        return Result::refused;
    }
}

DesktopRegistration::Result DesktopRegistration::registerApplication(std::string_view executable,
                                                                    const std::string& dataHome) {
    if (!isRegistrablePath(executable) || dataHome.empty() || dataHome.front() != '/') return Result::refused;
    try {
        const std::string identifier = ApplicationBus::serviceName;
        // Both results are stored before they are joined: in a single || expression, a freshly
        // written desktop entry would skip the service file.
        const bool desktop = writeEntry(dataHome + "/applications", identifier + ".desktop", desktopEntryText(executable));
        const bool service = writeEntry(dataHome + "/dbus-1/services", identifier + ".service", serviceFileText(executable));
        return desktop || service ? Result::written : Result::unchanged;
    } catch (const std::exception&) {
        return Result::refused;
    }
}

}  // namespace hushwarden
