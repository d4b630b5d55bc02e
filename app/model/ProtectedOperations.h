#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/model/ActivityLog.h"
#include "app/modelrules/AuditCoordinators.h"
#include "app/work/BackgroundWork.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/model/PresentationRules.h"

namespace hushwarden {

class ProtectedOperations;

// The busy flag as one protected operation holds it. Given back once: by release(), or
// when the hold is destroyed on whatever way the operation ends.
class GateHold final {
public:
    GateHold(GateHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    GateHold& operator=(GateHold&& other) noexcept;
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    ~GateHold() { release(); }

    void release();
    // What holds the gate, in words for whoever is refused meanwhile (holderDescription).
    void describe(std::string holder);

private:
    friend class ProtectedOperations;
    explicit GateHold(ProtectedOperations* owner) : owner_(owner) {}
    QPointer<ProtectedOperations> owner_;
};

// The protected operations' one gate and one pipeline. The gate is the busy flag every
// protected operation, release and management request takes (a second is refused, never
// queued). The pipeline is the way every audited change runs, in this order:
//   1. the gate's checks and the audited start record,
//   2. the change, on the operation worker (or on the main thread for a change of the
//      main thread's own settings),
//   3. what the caller does on the main thread once the change is over,
//   4. the audited end record,
//   5. the readiness refresh,
//   6. the caller's answer, with the gate, which goes back when the caller lets it go.
// Main thread only.
class ProtectedOperations final : public QObject {
    Q_OBJECT
    friend class GateHold;

public:
    struct Change {
        AuditedOperationKind kind = AuditedOperationKind::secretAdd;
        std::optional<AuditEventDetail> detail;
        // A throw is a failed change.
        std::function<void()> change;
        bool onMainThread = false;
        // Step 3; gets the failure, null on success.
        std::function<void(const std::exception_ptr&)> afterChange;
    };
    struct Result {
        // False: refused at the gate or by the start record; its sentence is published.
        bool started = false;
        std::exception_ptr failure;
        [[nodiscard]] bool succeeded() const noexcept { return started && !failure; }
    };
    using Done = std::function<void(Result, GateHold)>;

    // `reportError` publishes the model's error message (nothing clears it).
    ProtectedOperations(ActivityLog& activity, BackgroundWork& background,
                        std::function<void(std::optional<std::string>)> reportError, QObject* parent = nullptr);
    // Ends the operation worker after its current job.
    ~ProtectedOperations() override;

    // Published: whether a protected operation holds the gate.
    [[nodiscard]] bool isBusy() const noexcept { return isBusy_; }
    // What holds the gate, as its holder described itself; empty when it did not.
    [[nodiscard]] const std::string& holderDescription() const noexcept { return holder_; }

    // The gate by hand, for callers that hold it across their own steps. Both return or
    // publish whether the flag changed.
    [[nodiscard]] bool tryBegin();
    void end();
    [[nodiscard]] std::optional<GateHold> take();

    // The thread of the store's protected work (changes, releases, reveals).
    [[nodiscard]] SerialThreadExecutor& worker() noexcept { return *worker_; }
    [[nodiscard]] BackgroundWork& background() noexcept { return background_; }
    [[nodiscard]] ActivityLog& activity() noexcept { return activity_; }

    // Runs `change` through the pipeline above. `done` is always called, once.
    void run(GateHold gate, Change change, Done done);

    // The sentence of a failure a change threw.
    [[nodiscard]] static std::string messageOf(const std::exception_ptr& failure);

signals:
    void busyChanged();

private:
    class Run;
    void setBusy(bool busy);

    ActivityLog& activity_;
    BackgroundWork& background_;
    std::function<void(std::optional<std::string>)> reportError_;
    bool isBusy_ = false;
    std::string holder_;
    ProtectedOperationCoordinator coordinator_;
    std::unique_ptr<SerialThreadExecutor> worker_;  // last: ends before what its jobs use
};

}  // namespace hushwarden
