// Hushwarden: the tray application. Starts quietly (tray only) with --launched-at-login or
// --background when the desktop has a tray; SIGTERM, SIGINT and SIGHUP stop the local
// services, remove their sockets and end the program, within a few seconds even when the
// main thread is busy. With --show-reminder IDENTIFIER TITLE
// BODY it only shows that notification, as a reminder's timer asks. Started by itself as
// hushwarden-pick, it only shows Qt's folder dialog and hands back the folder.
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <QApplication>
#include <QCoreApplication>
#include <QDBusServiceWatcher>
#include <QTimer>

#include "app/components/OwnFolderChooser.h"
#include "app/model/BundleCodeIdentities.h"
#include "app/shell/ApplicationBus.h"
#include "app/shell/ApplicationEnd.h"
#include "app/shell/HushwardenApp.h"
#include "app/shell/HushwardenApplicationDelegate.h"
#include "app/shell/StartStageTable.h"
#include "app/shell/TerminationSignals.h"
#include "app/translations/EnglishPlurals.h"
#include "app/services/ScheduledReminderCenter.h"
#include "app/work/Stages.h"
#include "core/ipc/FolderWorker.h"
#include "platform/base/SecretMemory.h"
#include "platform/desktop/FreedesktopNotifications.h"

namespace {

// What a reminder's timer runs, perhaps while the application is not running: one
// notification on the session bus (no window, no tray, no store), kept until it is clicked or
// closed, or its server ends. A click is handed to the application, which the bus starts when
// it is not running.
int showReminder(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const std::string identifier = argv[2];
    hushwarden::FreedesktopNotifications server;
    const std::optional<std::uint32_t> shown = server.notify({argv[3], argv[4], true, 0});
    if (!shown) return 69;
    int status = 0;
    server.onActivated = [&](std::uint32_t id) {
        if (id != *shown) return;
        if (!hushwarden::ApplicationBus::openNotification(identifier)) status = 69;
        QCoreApplication::quit();
    };
    server.onClosed = [&](std::uint32_t id) {
        if (id == *shown) QCoreApplication::quit();
    };
    QDBusServiceWatcher watcher(QString::fromLatin1(hushwarden::FreedesktopNotifications::serviceName),
                                QDBusConnection::sessionBus(), QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, [] { QCoreApplication::quit(); });
    (void)QCoreApplication::exec();
    return status;
}

// The folder worker this program starts (FolderWorker::programName).
std::string folderWorkerProgram() {
    if (const std::optional<std::string> bundle = hushwarden::BundleCodeIdentities::runningBundlePath()) {
        return *bundle + "/" + hushwarden::BundleCodeIdentities::folderWorkerRelativePath;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Unknown: a path no program can be at, so that every look is refused.
    if (error || !program.is_absolute()) return "/dev/null/" + std::string(hushwarden::FolderWorker::programName);
    return (program.parent_path() / hushwarden::FolderWorker::programName).string();
}

}  // namespace

int main(int argc, char** argv) {
    // Released values and unlocked keys pass through this process's memory and registers:
    // never into a core file. It stays dumpable all the same, since the command-line tool
    // and the shell helper check the running application from outside by opening
    // /proc/PID/exe, which the kernel refuses to a same-user peer of a non-dumpable process.
    hushwarden::forbidCoreFiles();
    // Started by itself to show Qt's folder dialog where no desktop chooser answers: that and
    // nothing else, so that a share that stops answering in the dialog holds that copy only.
    if (argc == hushwarden::OwnFolderChooser::programArguments &&
        std::string_view(argv[0]) == hushwarden::OwnFolderChooser::programName) {
        return hushwarden::OwnFolderChooser::serve(argc, argv);
    }
    hushwarden::StartStageTable::watchIfAsked();
    hushwarden::startStages.mark("main entered");
    if (argc == 5 && argv[1] == hushwarden::ScheduledReminderCenter::showReminderArgument) {
        return showReminder(argc, argv);
    }
    // Before the first thread, so that every thread inherits the mask and the termination
    // watcher alone takes these signals, whatever the main thread waits in. (The reminder
    // above keeps their default action: it has no watcher.)
    hushwarden::TerminationSignals::blockInEveryThread();
    // The person's folders are looked into and written by the bundle's folder worker, a small
    // program of its own, so that a share that stops answering holds one of those and never
    // this process. Outside a bundle (a build folder), the one beside this program. Opened
    // now: a build put in this one's place while it runs (its worker speaks no other build's
    // requests) does not start this one's workers. Where there is none, a look is refused:
    // it is never done here.
    hushwarden::FolderWorkers::setProgram(folderWorkerProgram());
    // Qt's folder dialog, where no desktop chooser answers, in a process of its own as well:
    // this very program started under the chooser's name.
    hushwarden::OwnFolderChooser::setProgram("/proc/self/exe");
    // Hashing the programs of the bundle takes a while: it runs as the toolkit starts, and
    // the model's start takes the result.
    auto identities = std::make_unique<hushwarden::BundleCodeIdentitiesReadAhead>(
        [] { return hushwarden::BundleCodeIdentities::read(hushwarden::CodeSignatureVerifier()); });
    try {
        // A signal asks the event loop for an orderly quit; a program that has not ended
        // within the grace period after it is not waited for, from before the application
        // object is made to the end, file work that does not return included.
        return hushwarden::runApplication(
            [&argc, argv] {
                auto made = std::make_unique<QApplication>(argc, argv);
                hushwarden::startStages.mark("application made");
                return made;
            },
            [&] {
                QApplication::setApplicationName(QStringLiteral("Hushwarden"));
                QApplication::setOrganizationName(QStringLiteral("Hushwarden"));
                QApplication::setDesktopFileName(QStringLiteral("com.hushwarden.app"));
                // The tray keeps the program alive when its window closes.
                QApplication::setQuitOnLastWindowClosed(false);
                // Counted texts read "1 variable", not "1 variables".
                hushwarden::installEnglishPlurals();

                std::vector<std::string> arguments;
                for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
                const hushwarden::LaunchArguments launch = hushwarden::parseLaunchArguments(arguments);

                hushwarden::HushwardenApp app(launch, std::move(identities));
                QObject::connect(qApp, &QCoreApplication::aboutToQuit, &app,
                                 [&app] {
                                     app.endOpenPrompts();
                                     app.delegate().applicationWillTerminate();
                                 });
                QTimer::singleShot(0, &app, [&app] {
                    hushwarden::startStages.mark("event loop entered");
                    app.delegate().applicationDidFinishLaunching();
                });
                const int status = QApplication::exec();
                app.shutdown();
                return status;
            });
    } catch (const std::exception& error) {
        std::cerr << "Hushwarden: " << error.what() << '\n';
        hushwarden::leaveIfFileWorkWaits(70);
        return 70;
    }
}
