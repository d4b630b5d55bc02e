#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The ledger of the tool's looks into folders, shared by all its runs of the account: a line
// for each worker sent into a folder, written before it is sent and struck off once it
// answers, so that a run ended by Ctrl-C, SIGTERM or anything else leaves its stuck worker
// known to the next run, which then says at once that the folder does not answer and starts
// no worker beside it. Each line: the worker's pid and start (clock ticks since boot), the
// pid and start of the run that looks through it (0 0 once that run left it stuck), the
// device of the mount holding the folder, the folder. A line whose worker has ended, whose
// pid now names another process, or a process of another account's, is dropped when read. A
// look is decided and noted under the ledger's lock, so that runs started together keep to
// one look a folder and to StuckWorkers' limit: a run that finds another's look under way
// there waits for it (to its own deadline), and counts it as stuck if it does not end.
class LookLedger final : public SharedLooks {
public:
    static constexpr const char* folderName = "hushwarden";
    static constexpr const char* fileName = "folder-looks";
    // Held across a decision's read and write: the ledger itself is replaced by a rename,
    // and a lock on it would be a lock on a file no longer named.
    static constexpr const char* lockName = "folder-looks.lock";
    // How long a run waits for the lock: a few rewrites of other runs, each a read and a
    // small write. Beyond it (a run stopped in a debugger holding it) the look goes ahead
    // unnoted rather than keep the terminal waiting.
    static constexpr std::chrono::milliseconds patience{1000};
    // How often a run that waits for another's look reads the ledger again.
    static constexpr std::chrono::milliseconds recheck{10};

    // The ledger's folder ("hushwarden", made 0700 when missing) in the first private folder
    // of the account's among: the runtime folder the session names ($XDG_RUNTIME_DIR), the
    // account's runtime folder (/run/user/<euid>) when it exists and is private to it, and
    // ~/.cache (the home from the account database, made 0700 when missing). Each is walked
    // from "/" by the safe-files rules; never a folder others share. Nothing when none is
    // sound (then each run finds the stuck folders for itself).
    [[nodiscard]] static std::optional<UniqueFd> folder(const std::string& runtimeFolder,
                                                        const std::string& accountRuntimeFolder,
                                                        const std::string& homeDirectory);
    // "/run/user/" and this process's effective user id.
    [[nodiscard]] static std::string accountRuntimeFolder();

    explicit LookLedger(UniqueFd folder, std::chrono::milliseconds wait = patience);

    Turn begin(const std::string& folder, bool fresh, std::chrono::steady_clock::time_point deadline, int cancel,
               const std::function<std::optional<pid_t>()>& worker) override;
    void answered() noexcept override;
    void leftStuck() noexcept override;

    struct Line {
        pid_t worker = 0;
        std::uint64_t workerStart = 0;
        pid_t owner = 0;
        std::uint64_t ownerStart = 0;
        std::uint64_t mount = 0;
        std::string folder;
    };
    // The lines of a ledger's text; malformed ones are passed over.
    [[nodiscard]] static std::vector<Line> parse(std::string_view text);

private:
    // The ledger as it stands: whole, as each rewrite renames a new one into place.
    [[nodiscard]] std::vector<Line> read() const;
    enum class Verdict { go, stuck, full, folderUnderWay, limitUnderWay };
    struct Assessed {
        // The lines to keep: those whose workers still wait, each marked stuck whose run ended.
        std::vector<Line> kept;
        bool changed = false;
        Verdict verdict = Verdict::go;
    };
    // What the ledger's lines say of a look into `key` on `mount` (the stuck ones adopted).
    [[nodiscard]] Assessed assess(const std::vector<Line>& lines, const std::string& key, std::uint64_t mount) const;
    bool writeLocked(const std::vector<Line>& lines) noexcept;
    // The lines of a look begun last, rewritten under the lock: struck off, or left stuck.
    void settle(bool stuck) noexcept;

    UniqueFd folder_;
    std::chrono::milliseconds patience_;
    pid_t ownPid_;
    std::uint64_t ownStart_;
    // The worker of the look begun last, while its line stands.
    std::optional<pid_t> noted_;
};

}  // namespace hushwarden
