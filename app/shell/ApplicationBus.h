#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QDBusContext>
#include <QObject>

namespace hushwarden {

// The application on the session bus: it owns the name com.hushwarden.app, so a D-Bus
// activation of that name (the helper's start by name) reaches the running copy instead of
// starting another, and a second launch asks the running copy to come forward.
class ApplicationBus final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.hushwarden.app")

public:
    static constexpr const char* serviceName = "com.hushwarden.app";
    static constexpr const char* objectPath = "/com/hushwarden/app";

    explicit ApplicationBus(std::function<void()> onActivate, QObject* parent = nullptr);

    // Exports the object and claims the name. False when there is no session bus or the
    // name is held by someone else; the application then runs without it.
    bool claim();
    // Lets go of the name and the object, once, at the end: a new start then owns the name
    // even while something of this process is still going away. Also on destruction.
    void release();
    // The same from a thread that is not the main thread, for an end that does not wait for
    // it: the bus is asked to drop the name, and the answer waited for `limitMilliseconds` at
    // most.
    static void releaseNameWithin(int limitMilliseconds) noexcept;
    // How long a forced end waits for the bus to drop the name: a small part of its bound.
    static constexpr int forcedEndReleaseLimitMilliseconds = 300;
    ~ApplicationBus() override;
    // Asks the copy that owns the name to come forward, without starting one. False when
    // none answered within a second.
    static bool activateRunningCopy();
    // A second start asks the copy that owns the name to show its window under the alert it is
    // about to open: raised, the keyboard left to the alert. `shown` runs, in `context`, once the
    // copy answered that its window is on the screen, or when none answered in time; a copy
    // that only knows Activate is asked that instead. A copy whose password prompt waits for
    // an answer says so and shows nothing: an alert opened then would take the keys typed for
    // the prompt, and their Return would answer the alert. It is asked again until the prompt
    // has closed.
    static void showRunningCopyUnderAlert(QObject* context, std::function<void()> shown);
    // How long a second start waits for the running copy's window before its alert opens anyway.
    static constexpr int showUnderAlertLimitMilliseconds = 10000;
    // How soon a second start asks again while the running copy's password prompt is open.
    static constexpr int askAgainAfterPromptMilliseconds = 500;
    // Hands a click on one of the application's notifications to the running copy, which
    // the bus starts when none runs. False when no copy answered.
    static bool openNotification(const std::string& identifier);

    // Called when a second start asks for the window under its alert, with what answers it:
    // true when a password prompt is open and nothing was shown.
    std::function<void(std::function<void(bool promptOpen)> answer)> onShowUnderAlert;
    // Called with the identifier of a notification clicked while another process showed it.
    std::function<void(const std::string&)> onNotification;

public slots:
    // Anyone on the session bus may ask; all it does is show the window.
    Q_SCRIPTABLE void Activate();
    // Shows the window without taking the keyboard; answers once it is on the screen, false.
    // True, at once and with nothing shown, while a password prompt is open. A second start
    // of an earlier version reads no answer and opens its alert as before.
    Q_SCRIPTABLE bool ShowUnderAlert();
    // The same for anyone: all it does is open the page the notification is about.
    Q_SCRIPTABLE void OpenNotification(const QString& identifier);

private:
    std::function<void()> onActivate_;
    bool claimed_ = false;
};

// The entries that let the desktop and the bus start this copy by its identifier:
// <data home>/applications/com.hushwarden.app.desktop and
// <data home>/dbus-1/services/com.hushwarden.app.service, both running the executable with
// --background. Written only when missing or naming another program.
class DesktopRegistration final {
public:
    enum class Result { written, unchanged, refused };
    // $XDG_DATA_HOME when absolute, else ~/.local/share.
    [[nodiscard]] static std::string defaultDataHome();
    [[nodiscard]] static std::string desktopEntryText(std::string_view executable);
    [[nodiscard]] static std::string serviceFileText(std::string_view executable);
    // A program path both entries can name: absolute, without control characters, and
    // without "%", which the desktop's launcher cannot start from an entry.
    [[nodiscard]] static bool isRegistrablePath(std::string_view executable) noexcept;
    static Result registerApplication(std::string_view executable, const std::string& dataHome);

    // The menu entry of the copy installed in ~/Applications, kept apart from the entry above
    // (which shows in no menu and starts the program in the background):
    // <data home>/applications/com.hushwarden.app.menu.desktop, starting the installed program,
    // and its icon <data home>/icons/hicolor/256x256/apps/com.hushwarden.app.png.
    static constexpr std::string_view menuEntryName = "com.hushwarden.app.menu.desktop";
    static constexpr std::string_view iconName = "com.hushwarden.app";
    // The icon: a PNG file's bytes, and a stamp that changes whenever they do.
    struct MenuIcon {
        std::string_view png;
        std::string_view stamp;
    };
    // The one the build drew and stamped.
    [[nodiscard]] static MenuIcon builtMenuIcon() noexcept;
    // The entry names its icon's stamp, so that the entry and its icon are identified by the
    // entry alone: the program it starts and the icon it shows.
    [[nodiscard]] static std::string menuEntryText(std::string_view installedExecutable, std::string_view iconStamp);
    // The installed copy writes its entry when missing or different, and its icon with it (or
    // when the icon file is gone); an entry that is the same says the icon is too, so a start
    // reads one small file. Any other copy leaves them while the installed program is there
    // and removes them once it is gone: the entry goes with the application it starts.
    static Result placeMenuEntry(std::string_view executable, std::string_view installedExecutable,
                                 const std::string& dataHome, const MenuIcon& icon);
};

}  // namespace hushwarden
