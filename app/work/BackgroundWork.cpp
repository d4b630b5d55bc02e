#include "app/work/BackgroundWork.h"

#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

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
    QElapsedTimer elapsed;
    elapsed.start();
    while (*pending_ > 0) {
        if (elapsed.hasExpired(timeout.count())) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

}  // namespace hushwarden
