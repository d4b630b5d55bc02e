#include "app/shell/ApplicationEnd.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <unistd.h>

#include <QCoreApplication>

#include "app/shell/TerminationSignals.h"
#include "app/work/WorkerPool.h"
#include "platform/files/FinishingWrites.h"

namespace hushwarden {

namespace {

// The application object a signal asks to quit, for as long as it exists. The signals'
// thread asks while the main thread may be making or destroying the object: each side holds
// the lock for that moment only.
class QuitTarget final {
public:
    void ask() {
        const std::lock_guard lock(mutex_);
        asked_ = true;
        quitIfAsked();
    }
    void set(QCoreApplication* application) {
        const std::lock_guard lock(mutex_);
        application_ = application;
        quitIfAsked();
    }

private:
    // Queued: the event loop quits as soon as it runs, or at once when it does.
    void quitIfAsked() {
        if (asked_ && application_ != nullptr) {
            QMetaObject::invokeMethod(application_, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    }

    std::mutex mutex_;
    QCoreApplication* application_ = nullptr;
    bool asked_ = false;
};

}  // namespace

int runApplication(const std::function<std::unique_ptr<QCoreApplication>()>& make, const std::function<int()>& live) {
    auto target = std::make_shared<QuitTarget>();
    // First in, last out: the bound covers the object's making and its end.
    const TerminationSignals terminate([target] { target->ask(); });
    const std::unique_ptr<QCoreApplication> application = make();
    struct Aim {
        QuitTarget& target;
        explicit Aim(QuitTarget& t, QCoreApplication* application) : target(t) { target.set(application); }
        ~Aim() { target.set(nullptr); }
        Aim(const Aim&) = delete;
        Aim& operator=(const Aim&) = delete;
    } const aim(*target, application.get());
    const int status = live();
    leaveIfFileWorkWaits(status);
    return status;
}

void leaveIfFileWorkWaits(int status) {
    if (fileWorkPool().idle()) return;
    // Work about to finish gets a moment: a write into a person's folder first, which no
    // longer begins, then the rest. Done within it, the usual end follows.
    (void)FinishingWrite::stopNewAndWait(fileWorkGrace);
    if (fileWorkPool().idleWithin(fileWorkGrace)) return;
    std::cout.flush();
    std::cerr.flush();
    (void)std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace hushwarden
