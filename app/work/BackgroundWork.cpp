#include "app/work/BackgroundWork.h"

#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QTimer>

namespace hushwarden {

BackgroundWork::BackgroundWork()
    : mainThread_(std::make_shared<QtMainThreadExecutor>()), pending_(std::make_shared<std::size_t>(0)) {}

BackgroundWork::~BackgroundWork() { close(); }

std::function<void(const std::function<void()>&)> BackgroundWork::onMainThread() const {
    std::weak_ptr<QtMainThreadExecutor> mainThread = mainThread_;
    return [mainThread](const std::function<void()>& job) {
        const auto executor = mainThread.lock();
        if (!executor) throw std::runtime_error(std::string(MainThreadExecutor::shuttingDownMessage));
        executor->runAndWait(job);
    };
}

void BackgroundWork::close() { mainThread_->close(); }

bool BackgroundWork::waitUntilIdle(std::chrono::milliseconds timeout) {
    // Each round sleeps until the next event (a result posted back, a job a worker runs here,
    // the bound's timer): processEvents given only a time returns at once when nothing is
    // queued, so a loop over it would keep a core busy for as long as the work lasts. The
    // events still run here, so work that waits on this thread is not stuck behind this wait.
    bool boundReached = false;
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);
    QObject::connect(&bound, &QTimer::timeout, [&boundReached] { boundReached = true; });
    bound.start(timeout);
    while (*pending_ > 0) {
        if (boundReached) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

}  // namespace hushwarden
