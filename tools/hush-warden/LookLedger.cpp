#include "tools/hush-warden/LookLedger.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"
#include "platform/process/ProcessEntry.h"
#include "platform/process/StuckWorkers.h"

namespace hushwarden {

namespace {

constexpr std::size_t ledgerLimit = 64U * 1024U;

// The start of the process `pid` names now, when it is one of this account's that has not
// ended: a pid taken by another process since, or by another account's, says nothing of the
// worker or run that was noted.
std::optional<std::uint64_t> liveStartOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::optional<ProcessEntry> process = ProcessEntry::open(pid);
    if (!process) return std::nullopt;
    const std::optional<ProcStatFields> stat = process->readStat();
    if (!stat || stat->state == 'Z') return std::nullopt;
    if (process->readEffectiveUserId() != std::optional<std::uint32_t>(::geteuid())) return std::nullopt;
    return stat->startTimeTicks;
}

bool alive(pid_t pid, std::uint64_t start) { return start != 0 && liveStartOf(pid) == start; }

template <typename Number>
bool number(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string textOf(const std::vector<LookLedger::Line>& lines) {
    std::string text;
    for (const LookLedger::Line& line : lines) {
        text += std::to_string(line.worker) + " " + std::to_string(line.workerStart) + " " + std::to_string(line.owner) +
                " " + std::to_string(line.ownerStart) + " " + std::to_string(line.mount) + " " + line.folder + "\n";
    }
    return text;
}

}  // namespace

std::vector<LookLedger::Line> LookLedger::parse(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view rest = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::array<std::string_view, 5> fields;
        bool whole = true;
        for (std::string_view& field : fields) {
            const std::size_t space = rest.find(' ');
            if (space == std::string_view::npos) {
                whole = false;
                break;
            }
            field = rest.substr(0, space);
            rest.remove_prefix(space + 1);
        }
        Line line;
        if (!whole || rest.empty() || !number(fields[0], line.worker) || !number(fields[1], line.workerStart) ||
            !number(fields[2], line.owner) || !number(fields[3], line.ownerStart) || !number(fields[4], line.mount) ||
            line.worker <= 0 || line.owner < 0) {
            continue;
        }
        line.folder = std::string(rest);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string LookLedger::accountRuntimeFolder() { return "/run/user/" + std::to_string(::geteuid()); }

std::optional<UniqueFd> LookLedger::folder(const std::string& runtimeFolder, const std::string& accountRuntimeFolder,
                                           const std::string& homeDirectory) {
    enum class Owner { any, accountOnly, accountWritesAlone };
    const auto inside = [](const std::string& path, Owner owner, SafeFiles::MissingFolders missing)
        -> std::optional<UniqueFd> {
        if (!path.starts_with('/')) return std::nullopt;
        try {
            const UniqueFd base = SafeFiles::openAbsoluteDirectoryThroughOwnLinks(path, missing);
            if (owner != Owner::any) {
                // A folder of another account's, or one others may write in (a ~/.cache link
                // to /tmp): they could put their own "hushwarden" there first, or take ours
                // away, and with it the record of the workers left stuck.
                const mode_t others = owner == Owner::accountOnly ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
                struct stat status {};
                if (::fstat(base.get(), &status) != 0 || status.st_uid != ::geteuid() ||
                    (status.st_mode & others) != 0) {
                    return std::nullopt;
                }
            }
            return SafeFiles::ensureDirectoryAt(base, folderName, 0700);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // The session's own first; it may name another account's (su keeps it), and then the
    // next is tried.
    if (auto found = inside(runtimeFolder, Owner::any, SafeFiles::MissingFolders::fail)) return found;
    if (auto found = inside(accountRuntimeFolder, Owner::accountOnly, SafeFiles::MissingFolders::fail)) return found;
    if (homeDirectory.starts_with('/')) {
        const std::string cache = homeDirectory + (homeDirectory.ends_with('/') ? ".cache" : "/.cache");
        if (auto found = inside(cache, Owner::accountWritesAlone, SafeFiles::MissingFolders::create)) return found;
    }
    return std::nullopt;
}

LookLedger::LookLedger(UniqueFd folder, std::chrono::milliseconds wait, MountTable mounts)
    : folder_(std::move(folder)), patience_(wait), mounts_(std::move(mounts)), ownPid_(::getpid()),
      ownStart_(liveStartOf(::getpid()).value_or(0)) {}

LookLedger::Held::~Held() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
}

// Another run's decision takes microseconds: asked again soon, and given up on at the bound
// rather than waited for without end (flock without LOCK_NB would wait for a run that is
// itself stopped, say in a debugger, for good).
std::optional<LookLedger::Held> LookLedger::lockWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!file_.valid()) {
            // Opened and judged by LockFile's rules once (private, one link, 0600, still so
            // named once locked); its own lock is let go, and the same open file is locked
            // for each decision from then on.
            try {
                auto attempt = LockFile::attemptExclusiveAt(folder_, fileName, mode_t{0600});
                if (auto* lock = std::get_if<FileLock>(&attempt)) {
                    file_ = UniqueFd(::fcntl(lock->descriptor().get(), F_DUPFD_CLOEXEC, 0));
                    if (!file_.valid()) return std::nullopt;
                } else if (std::get<LockFile::Refusal>(attempt) != LockFile::Refusal::held) {
                    return std::nullopt;
                }
            } catch (const std::exception&) {
                return std::nullopt;  // a ledger file that is not sound: no ledger this look
            }
        }
        if (file_.valid()) {
            if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) return Held(file_.get());
            if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<LookLedger::Line> LookLedger::read(const Held& held) {
    // Read whole from the start under the lock, never past the cap. A file grown beyond it is
    // not as a run of ours leaves it: the whole lines within the cap are read, and the next
    // write rewrites it from them (padded over everything read, then cut, as any write).
    overgrown_ = false;
    std::string text(std::max<std::size_t>(size_ + 1, 4096), '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (filled > ledgerLimit) break;
            text.resize(std::min(text.size() * 2, ledgerLimit + 1));
        }
        const ssize_t n = ::pread(held.fd(), text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Nothing of it can be read: rewritten from what this run knows.
            overgrown_ = true;
            return {};
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    size_ = filled;
    if (filled > ledgerLimit) {
        overgrown_ = true;
        text.resize(text.rfind('\n', ledgerLimit - 1) + 1);
    } else {
        text.resize(filled);
    }
    return parse(text);
}

bool LookLedger::write(const Held& held, const std::vector<Line>& lines) noexcept {
    try {
        std::string text = textOf(lines);
        const std::size_t length = text.size();
        // Padded with empty lines to the old length first, then cut: a run killed between the
        // two leaves whole lines, never the tail of an old one.
        if (text.size() < size_) text.append(size_ - text.size(), '\n');
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::pwrite(held.fd(), text.data() + written, text.size() - written,
                                       static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            written += static_cast<std::size_t>(n);
        }
        if (length < text.size() && ::ftruncate(held.fd(), static_cast<off_t>(length)) != 0) return false;
        size_ = length;
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::uint64_t> LookLedger::workerStart(pid_t pid, bool fresh) {
    // A kept worker is the same process as at its first look: its pid cannot name another
    // while this run has not reaped it.
    if (!fresh && workerStart_ && workerStart_->first == pid) return workerStart_->second;
    const std::optional<std::uint64_t> start = liveStartOf(pid);
    if (start) workerStart_.emplace(pid, *start);
    return start;
}

LookLedger::Assessed LookLedger::assess(const std::vector<Line>& read, const std::string& key,
                                        std::uint64_t mount) const {
    Assessed assessed;
    std::vector<Line> underWay;
    for (Line line : read) {
        // This run's own, not struck off (the rewrite failed): its look is over.
        const bool own = line.owner == ownPid_ && line.ownerStart == ownStart_;
        if (own || !alive(line.worker, line.workerStart)) {
            assessed.changed = true;
            continue;
        }
        if (line.owner != 0 && alive(line.owner, line.ownerStart)) {
            underWay.push_back(line);
        } else {
            // Its run ended while it looked (Ctrl-C, SIGTERM, a crash) or left it stuck.
            if (line.owner != 0) assessed.changed = true;
            line.owner = 0;
            line.ownerStart = 0;
            StuckWorkers::adopt(line.worker, line.workerStart, line.folder, line.mount);
        }
        assessed.kept.push_back(std::move(line));
    }
    if (!key.empty() && StuckWorkers::stuckIn(key)) {
        assessed.verdict = Verdict::stuck;
        return assessed;
    }
    if (!key.empty() && std::any_of(underWay.begin(), underWay.end(), [&](const Line& line) {
            return StuckWorkers::folderKey(line.folder) == key;
        })) {
        assessed.verdict = Verdict::folderUnderWay;
        return assessed;
    }
    // Also for a worker kept from an earlier answer: left stuck, it would be one more there.
    std::vector<StuckWorkers::Stuck> stuck = StuckWorkers::stuck();
    if (StuckWorkers::fullFor(mount, stuck)) {
        assessed.verdict = Verdict::full;
        return assessed;
    }
    // Looks under way may yet be left stuck: room for this one only once they are over.
    for (const Line& line : underWay) stuck.push_back({line.worker, line.workerStart, line.folder, line.mount});
    assessed.verdict = StuckWorkers::fullFor(mount, stuck) ? Verdict::limitUnderWay : Verdict::go;
    return assessed;
}

SharedLooks::Turn LookLedger::begin(const std::string& folder, bool fresh,
                                    std::chrono::steady_clock::time_point deadline, int cancel,
                                    const std::function<std::optional<pid_t>()>& worker) {
    const std::string key = StuckWorkers::folderKey(folder);
    const std::uint64_t mount = StuckWorkers::mountOf(folder, mounts_);
    noted_.reset();
    for (;;) {
        Verdict waiting = Verdict::go;
        {
            const std::optional<Held> held = lockWithin(patience_);
            if (!held) {
                // Unnoted, as with no ledger at all: one more worker for the next run at most.
                if (StuckWorkers::fullFor(mount, StuckWorkers::stuck())) return Turn::full;
                return worker() ? Turn::go : Turn::notStarted;
            }
            Assessed assessed = assess(read(*held), key, mount);
            if (overgrown_) assessed.changed = true;
            switch (assessed.verdict) {
            case Verdict::go: {
                const std::optional<pid_t> looking = worker();
                if (looking) {
                    const std::optional<std::uint64_t> start = workerStart(*looking, fresh);
                    if (start && !key.empty() && key.find('\n') == std::string::npos) {
                        Line line{.worker = *looking, .workerStart = *start, .owner = ownPid_,
                                  .ownerStart = ownStart_, .mount = mount, .folder = key};
                        assessed.kept.push_back(line);
                        if (write(*held, assessed.kept)) noted_ = std::move(line);
                        return Turn::go;
                    }
                }
                if (assessed.changed) (void)write(*held, assessed.kept);
                return looking ? Turn::go : Turn::notStarted;
            }
            case Verdict::stuck:
            case Verdict::full:
                if (assessed.changed) (void)write(*held, assessed.kept);
                return assessed.verdict == Verdict::stuck ? Turn::stuck : Turn::full;
            case Verdict::folderUnderWay:
            case Verdict::limitUnderWay:
                if (assessed.changed) (void)write(*held, assessed.kept);
                waiting = assessed.verdict;
                break;
            }
        }
        // Waited for outside the lock, taking it only to read the ledger again (a run that
        // holds it meanwhile is passed over until the next round), to this look's own
        // deadline: the other run's look there ends within its bound, or is left stuck.
        // Decided again under the lock once it has.
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return waiting == Verdict::folderUnderWay ? Turn::stuck : Turn::full;
            pollfd cancelled{.fd = cancel, .events = POLLIN, .revents = 0};
            if (::poll(&cancelled, cancel >= 0 ? 1 : 0, static_cast<int>(std::min(left, recheck).count())) > 0) {
                return Turn::stuck;
            }
            const std::optional<Held> held = lockWithin(std::chrono::milliseconds(0));
            if (!held) continue;
            const Verdict now = assess(read(*held), key, mount).verdict;
            if (now != Verdict::folderUnderWay && now != Verdict::limitUnderWay) break;
        }
    }
}

void LookLedger::settle(bool stuck) noexcept {
    if (!noted_) return;
    Line looked = *std::exchange(noted_, std::nullopt);
    try {
        const std::optional<Held> held = lockWithin(patience_);
        // Without it the line stays this run's: read as over once this run has ended, or
        // dropped by its next look.
        if (!held) return;
        std::vector<Line> lines = read(*held);
        const auto own = [&](const Line& line) {
            return line.worker == looked.worker && line.owner == ownPid_ && line.ownerStart == ownStart_;
        };
        const bool found = std::any_of(lines.begin(), lines.end(), own);
        std::erase_if(lines, own);
        // Noted again when the ledger no longer holds it (it could not be read whole, or
        // another run rewrote it without): this run's stuck worker is the one the next run
        // most needs to know of.
        if (stuck) {
            looked.owner = 0;
            looked.ownerStart = 0;
            lines.push_back(std::move(looked));
        }
        if (found || stuck || overgrown_) (void)write(*held, lines);
    } catch (...) {
        // No memory: the line is settled as above once this run has ended.
    }
}

void LookLedger::answered() noexcept { settle(false); }

void LookLedger::leftStuck() noexcept { settle(true); }

}  // namespace hushwarden
