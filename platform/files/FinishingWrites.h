#pragma once

#include <chrono>
#include <optional>

namespace hushwarden {

// Writes into a person's folder that stand a temporary beside the file until they finish (a
// new .env.warden written under another name, then renamed into place). The program's end
// cuts whatever still runs, so it first lets no such write begin and gives the ones in
// progress a short grace: a cut then falls before a write's temporary exists or after it has
// gone, except in a folder that stopped answering mid-write.
class FinishingWrite final {
public:
    // A write about to make its temporary; nothing once the end has begun: the write must not
    // start.
    [[nodiscard]] static std::optional<FinishingWrite> begin() noexcept;
    FinishingWrite(FinishingWrite&& other) noexcept;
    FinishingWrite& operator=(FinishingWrite&&) = delete;
    FinishingWrite(const FinishingWrite&) = delete;
    FinishingWrite& operator=(const FinishingWrite&) = delete;
    // The temporary is gone (renamed into place or removed).
    ~FinishingWrite();

    // The end has begun: no write begins from now on. Safe on any thread, at any time.
    static void stopNew() noexcept;
    // stopNew, then waits up to `grace` for the writes in progress; true when none is left.
    static bool stopNewAndWait(std::chrono::milliseconds grace) noexcept;

private:
    FinishingWrite() noexcept = default;
    bool held_ = true;
};

}  // namespace hushwarden
