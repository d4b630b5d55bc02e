#include "app/work/QtMainThreadExecutor.h"

#include <future>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <QThread>

namespace hushwarden {

QtMainThreadExecutor::QtMainThreadExecutor() : context_(std::make_unique<QObject>()) {}

QtMainThreadExecutor::~QtMainThreadExecutor() { close(); }

bool QtMainThreadExecutor::isMainThread() {
    const auto* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

void QtMainThreadExecutor::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!context_) return;  // the task is destroyed here, unrun
    QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainThreadExecutor::runAndWait(const std::function<void()>& job) {
    if (isMainThread()) {
        job();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([job, done]() mutable {
        job();
        done->set_value();
    });
    // Dropping the task unrun destroys the last promise: the wait ends with broken_promise.
    done.reset();
    try {
        finished.get();
    } catch (const std::future_error&) {
        throw std::runtime_error(std::string(shuttingDownMessage));
    }
}

void QtMainThreadExecutor::close() {
    std::unique_ptr<QObject> context;
    {
        std::lock_guard lock(mutex_);
        context = std::move(context_);
    }
    // Destroying the context drops its posted tasks.
}

}  // namespace hushwarden
