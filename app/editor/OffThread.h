#pragma once

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>

namespace hushwarden {

// Runs blocking work on the pool and hands its result to `done` on the UI thread, unless
// `context` was destroyed meanwhile: a sheet closed while a stalled mount still answers
// just drops the answer. (QFuture::then with a context asserts in that case in Qt 6.4.)
// The guard is read only on the UI thread, where the context is destroyed.
template <class Work, class Done>
void runOffThread(QThreadPool* pool, QObject* context, Work work, Done done) {
    QPointer<QObject> guard(context);
    QObject* uiThread = QCoreApplication::instance();
    pool->start([guard, uiThread, work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        QMetaObject::invokeMethod(
            uiThread,
            [guard, done = std::move(done), result = std::move(result)]() mutable {
                if (guard) done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace hushwarden
