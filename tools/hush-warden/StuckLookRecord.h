#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The record of the tool's folder workers stuck in a folder, a line each: pid, start (clock
// ticks since boot), folder. Kept private in a folder of the tool's own in the runtime folder,
// so that a run learns the folders earlier runs left a worker in (StuckWorkers::adopt) and
// starts none beside them.
class StuckLookRecord final {
public:
    StuckLookRecord() = delete;

    static constexpr const char* folderName = "hushwarden";
    static constexpr const char* fileName = "stuck-folder-looks";
    // Held across a rewrite's read and write, so that two runs at once keep each other's
    // lines: the record itself is replaced by a rename, and a lock on it would be a lock on
    // a file no longer named.
    static constexpr const char* lockName = "stuck-folder-looks.lock";
    // How long a run waits for another's rewrite: a few of them, each a read and a small
    // write; beyond it the run gives up its lines rather than keep the terminal waiting.
    static constexpr std::chrono::milliseconds patience{1000};

    // The record's folder, made when missing; nothing without a runtime folder or a sound one
    // (then each run finds the stuck folders for itself).
    [[nodiscard]] static std::optional<UniqueFd> folder(const std::string& runtimeFolder);
    // Those of the record that still wait, counted as this process's own; true when there
    // was a record.
    static bool adopt(const UniqueFd& folder);
    // The record rewritten as StuckWorkers has it now, with the lines other runs wrote since
    // this one read it (adopted first, under the lock): false when it was left as it was (the
    // lock not had within `wait`, or the write failed). Nothing is written where there was no
    // record and nothing is stuck.
    static bool update(const UniqueFd& folder, std::chrono::milliseconds wait = patience);
};

}  // namespace hushwarden
