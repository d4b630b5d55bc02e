#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "platform/base/UniqueFd.h"
#include "platform/process/MountTable.h"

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
    // Rewritten in place under a lock on itself, never replaced: a run opens and judges it
    // once, and each decision then costs a lock, a read and a write of a few lines, no new
    // file and no sync. Not synced since losing it costs little: after a crash the workers
    // it names are gone too, and a line lost otherwise costs a later run one look into a
    // folder that does not answer. Not the name earlier builds replaced by a rename, so
    // that a run of one never holds a lock on a file the other has renamed away.
    static constexpr const char* fileName = "looks";
    // How long a run waits for the lock: a few decisions of other runs, each a read and a
    // small write. Beyond it (a run stopped in a debugger holding it) the look goes ahead
    // unnoted rather than keep the terminal waiting.
    static constexpr std::chrono::milliseconds patience{1000};
    // How often a run that waits for another's look reads the ledger again.
    static constexpr std::chrono::milliseconds recheck{10};

    // The ledger's folder ("hushwarden", made 0700 when missing) in the first private folder
    // of the account's among: the runtime folder the session names ($XDG_RUNTIME_DIR), the
    // account's runtime folder (/run/user/<euid>) when it exists and is private to it, and
    // ~/.cache (the home from the account database, made 0700 when missing) when it is the
    // account's and writable by nobody else. Each is walked from "/" by the safe-files rules,
    // a link on the way followed only when root or the account owns it (a home under
    // /home -> usr/home, a ~/.cache kept on another disk); never a folder others share.
    // Nothing when none is sound (then each run finds the stuck folders for itself).
    [[nodiscard]] static std::optional<UniqueFd> folder(const std::string& runtimeFolder,
                                                        const std::string& accountRuntimeFolder,
                                                        const std::string& homeDirectory);
    // "/run/user/" and this process's effective user id.
    [[nodiscard]] static std::string accountRuntimeFolder();

    // `mounts`: the mount table the run read once, to count each look's share by.
    explicit LookLedger(UniqueFd folder, std::chrono::milliseconds wait = patience,
                        MountTable mounts = MountTable::read());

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
    // The ledger file locked for one decision, unlocked when this goes.
    class Held final {
    public:
        explicit Held(int fd) noexcept : fd_(fd) {}
        Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
        Held& operator=(Held&&) = delete;
        ~Held();
        [[nodiscard]] int fd() const noexcept { return fd_; }

    private:
        int fd_;
    };
    // The lock on the ledger within `wait`, the file opened and judged at the first.
    [[nodiscard]] std::optional<Held> lockWithin(std::chrono::milliseconds wait);
    // The ledger as it stands, under the lock, as far as it can be read.
    [[nodiscard]] std::vector<Line> read(const Held& held);
    enum class Verdict { go, stuck, full, folderUnderWay, limitUnderWay };
    struct Assessed {
        // The lines to keep: those whose workers still wait, each marked stuck whose run ended.
        std::vector<Line> kept;
        bool changed = false;
        Verdict verdict = Verdict::go;
    };
    // What the ledger's lines say of a look into `key` on `mount` (the stuck ones adopted).
    [[nodiscard]] Assessed assess(const std::vector<Line>& lines, const std::string& key, std::uint64_t mount) const;
    bool write(const Held& held, const std::vector<Line>& lines) noexcept;
    // The lines of a look begun last, rewritten under the lock: struck off, or left stuck.
    void settle(bool stuck) noexcept;
    // The start of this run's worker `pid`: read once for each new worker.
    [[nodiscard]] std::optional<std::uint64_t> workerStart(pid_t pid, bool fresh);

    UniqueFd folder_;
    // The ledger file, opened at the first decision and kept for the run.
    UniqueFd file_;
    // Its size as last read or written under the lock.
    std::size_t size_ = 0;
    std::chrono::milliseconds patience_;
    MountTable mounts_;
    pid_t ownPid_;
    std::uint64_t ownStart_;
    // Whether the ledger last read could not be read whole: rewritten at the next write.
    bool overgrown_ = false;
    // The line of the look begun last, while it stands.
    std::optional<Line> noted_;
    std::optional<std::pair<pid_t, std::uint64_t>> workerStart_;
};

}  // namespace hushwarden
