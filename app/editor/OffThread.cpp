#include "app/editor/OffThread.h"

#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>

namespace hushwarden {

namespace {
std::mutex deliveryMutex;
QObject* deliveryTarget = nullptr;  // the application object while it is whole

void applicationEnding() {
    const std::lock_guard lock(deliveryMutex);
    deliveryTarget = nullptr;
}
}  // namespace

void prepareUiThreadDelivery() {
    const std::lock_guard lock(deliveryMutex);
    if (deliveryTarget != nullptr) return;
    deliveryTarget = QCoreApplication::instance();
    // Post routines run first thing while the application object is destroyed.
    if (deliveryTarget != nullptr) qAddPostRoutine(applicationEnding);
}

void postToUiThread(std::function<void()> task) {
    const std::lock_guard lock(deliveryMutex);
    if (deliveryTarget == nullptr) return;
    QMetaObject::invokeMethod(deliveryTarget, std::move(task), Qt::QueuedConnection);
}

}  // namespace hushwarden
