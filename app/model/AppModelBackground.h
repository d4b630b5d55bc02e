#pragma once

#include <memory>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/QtMainThreadExecutor.h"
#include "app/server/SerialThreadExecutor.h"

namespace hushwarden {

// The one way work leaves the main thread: `work` runs on the worker (it must not
// throw; it turns failures into its result), and `apply` runs afterwards on the main
// thread, only while the model still exists.
template <class Result>
void AppModel::inBackground(SerialThreadExecutor& worker, std::function<Result()> work,
                            std::function<void(Result)> apply) {
    QPointer<AppModel> self(this);
    auto mainThread = mainThread_;
    ++outstandingBackgroundWork_;
    worker.post([work = std::move(work), apply = std::move(apply), mainThread, self]() {
        auto result = std::make_shared<Result>(work());
        mainThread->post([apply, result, self]() {
            if (!self) return;
            --self->outstandingBackgroundWork_;
            apply(std::move(*result));
        });
    });
}

}  // namespace hushwarden
