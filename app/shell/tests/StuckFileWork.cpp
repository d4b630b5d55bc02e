// A program whose file work never returns, run from its application object's making to its end
// the way the application is, holding what a new start needs: the instance lock in FOLDER and
// a local server's socket there (test.sock), and, where a session bus is given
// (DBUS_SESSION_BUS_ADDRESS), the application's name on it, claimed and let go of as the
// application does.
//
//   hw_shell_stuck_file_work pool|main|finishing|done PATH FOLDER
//
// pool: a task on the file pool opens PATH for reading, a FIFO that nothing ever writes to, and
// so waits for good, as a read on a mount that stopped answering does.
// main: the main thread itself stats PATH, on a mount whose server never answers, and waits in
// the kernel where no signal handler can run.
// finishing: a task on the file pool writes PATH as a person's folder is written, through a
// temporary beside it (PATH.new), and holds it there until the program's end has begun (no
// new write may begin), then renames it into place: a write about to finish at the end.
// done: a task on the file pool runs and returns, so no file work is left at the end; an
// object made before the application object, and so destroyed after it, writes PATH from its
// destructor: the usual end runs every destructor.
//
// Writes "w" to its standard output as the wait begins. A byte on its standard input quits
// the event loop in order, as the tray's Quit does; SIGTERM asks the same. The orderly end
// lets go of the socket, the bus name and the lock before anything that may wait, as the
// application does; a forced end lets go of them through TerminationSignals.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Before Qt's headers, whose `slots` keyword would rename the listener's parameter.
#include "app/server/LocalSocketListener.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "app/shell/ApplicationBus.h"
#include "app/shell/ApplicationEnd.h"
#include "app/shell/TerminationSignals.h"
#include "app/work/WorkerPool.h"
#include "core/model/ApplicationInstanceLock.h"
#include "platform/files/FinishingWrites.h"

int main(int argc, char** argv) {
    hushwarden::TerminationSignals::blockInEveryThread();
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "pool" && mode != "main" && mode != "finishing" && mode != "done") {
        std::fprintf(stderr, "usage: %s pool|main|finishing|done PATH FOLDER\n", argv[0]);
        return 2;
    }
    const std::string path = argv[2];
    const std::string folder = argv[3];
    // Outlives the application object: its destructor runs only when the program ends by
    // returning from main, never at an _exit.
    struct WritesAtItsEnd {
        std::string path;
        explicit WritesAtItsEnd(std::string at) : path(std::move(at)) {}
        WritesAtItsEnd(const WritesAtItsEnd&) = delete;
        WritesAtItsEnd& operator=(const WritesAtItsEnd&) = delete;
        ~WritesAtItsEnd() {
            if (path.empty()) return;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
    } const atItsEnd(mode == "done" ? path : std::string());
    return hushwarden::runApplication(
        [&argc, argv] { return std::make_unique<QCoreApplication>(argc, argv); },
        [&] {
            auto lock = std::make_unique<hushwarden::ApplicationInstanceLock>(folder);
            lock->acquire();
            auto atForcedEnd = std::make_unique<hushwarden::TerminationSignals::LetGoFirst>(lock->descriptor());
            hushwarden::LocalSocketListener listener(
                {.folderPath = folder, .socketName = "test.sock"},
                std::make_shared<hushwarden::ConnectionSlots>(1, std::chrono::seconds(10), std::chrono::seconds(1)),
                [](hushwarden::UniqueFd&, hushwarden::ConnectionSlots::Slot&) {});
            listener.start();
            // Without a bus given, none is looked for: the name on the desktop's own bus is the
            // running application's.
            std::unique_ptr<hushwarden::ApplicationBus> bus;
            std::unique_ptr<hushwarden::TerminationSignals::LetGoOfName> nameAtForcedEnd;
            if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
                bus = std::make_unique<hushwarden::ApplicationBus>([] {});
                if (!bus->claim()) {
                    std::fprintf(stderr, "%s: the bus name could not be claimed\n", argv[0]);
                    return 3;
                }
                nameAtForcedEnd = std::make_unique<hushwarden::TerminationSignals::LetGoOfName>([] {
                    hushwarden::ApplicationBus::releaseNameWithin(
                        hushwarden::ApplicationBus::forcedEndReleaseLimitMilliseconds);
                });
            }
            if (mode == "finishing") {
                hushwarden::fileWorkPool().post([path] {
                    const std::optional<hushwarden::FinishingWrite> inProgress = hushwarden::FinishingWrite::begin();
                    const std::string temporary = path + ".new";
                    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (fd >= 0) ::close(fd);
                    (void)!::write(STDOUT_FILENO, "w", 1);
                    while (hushwarden::FinishingWrite::begin()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    (void)::rename(temporary.c_str(), path.c_str());
                });
            } else if (mode == "done") {
                hushwarden::fileWorkPool().post([] { (void)!::write(STDOUT_FILENO, "w", 1); });
            } else if (mode == "main") {
                QTimer::singleShot(0, [path] {
                    (void)!::write(STDOUT_FILENO, "w", 1);
                    struct stat status {};
                    (void)::stat(path.c_str(), &status);
                });
            } else {
                hushwarden::fileWorkPool().post([path] {
                    (void)!::write(STDOUT_FILENO, "w", 1);
                    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) ::close(fd);
                });
            }
            QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&input, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
            const int status = QCoreApplication::exec();
            listener.stop();
            nameAtForcedEnd.reset();
            if (bus) bus->release();
            atForcedEnd.reset();
            lock.reset();
            return status;
        });
}
