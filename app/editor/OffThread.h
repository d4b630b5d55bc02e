#pragma once

#include <functional>
#include <utility>

#include <QPointer>
#include <QThreadPool>

namespace hushwarden {

// Queues a task for the UI thread. Called from any thread; once the application object
// has begun to go away, the task is dropped instead of touching it.
void postToUiThread(std::function<void()> task);
// Called on the UI thread before work is handed to a pool.
void prepareUiThreadDelivery();

// Runs blocking work on the pool and hands its result to `done` on the UI thread, unless
// `context` was destroyed meanwhile: a sheet closed while a stalled mount still answers
// just drops the answer. (QFuture::then with a context asserts in that case in Qt 6.4.)
// The guard is read only on the UI thread, where the context is destroyed.
template <class Work, class Done>
void runOffThread(QThreadPool* pool, QObject* context, Work work, Done done) {
    prepareUiThreadDelivery();
    QPointer<QObject> guard(context);
    pool->start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        postToUiThread([guard, done, result = std::move(result)]() mutable {
            if (guard) done(std::move(result));
        });
    });
}

}  // namespace hushwarden
