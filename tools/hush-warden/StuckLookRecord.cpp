#include "tools/hush-warden/StuckLookRecord.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/base/SecretBytes.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"
#include "platform/process/StuckWorkers.h"

namespace hushwarden {

namespace {

constexpr std::size_t recordLimit = 64U * 1024U;

// Another run's rewrite takes a millisecond or so: asked again soon, and given up on at the
// bound rather than waited for without end (flock without LOCK_NB would wait for a run that
// is itself stopped, say in a debugger, for good).
std::optional<FileLock> lockWithin(const UniqueFd& folder, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        try {
            auto attempt = LockFile::attemptExclusiveAt(folder, StuckLookRecord::lockName, mode_t{0600});
            if (auto* held = std::get_if<FileLock>(&attempt)) return std::move(*held);
            if (std::get<LockFile::Refusal>(attempt) != LockFile::Refusal::held) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;  // a lock file that is not sound: no record this run
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::optional<UniqueFd> StuckLookRecord::folder(const std::string& runtimeFolder) {
    if (runtimeFolder.empty()) return std::nullopt;
    try {
        const UniqueFd runtime = SafeFiles::openAbsoluteDirectory(runtimeFolder);
        return SafeFiles::ensureDirectoryAt(runtime, folderName, 0700);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool StuckLookRecord::adopt(const UniqueFd& folder) {
    try {
        const std::optional<UniqueFd> file = SafeFiles::openRegularFileIfExists(folder, fileName);
        if (!file) return false;
        const SecretBytes bytes = SafeFiles::readCapped(*file, recordLimit);
        const std::string_view text(reinterpret_cast<const char*>(bytes.expose().data()), bytes.size());
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line = text.substr(at, end - at);
            at = end + 1;
            const std::size_t first = line.find(' ');
            const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second == std::string_view::npos || second + 1 >= line.size()) continue;
            char* stop = nullptr;
            const std::string pid(line.substr(0, first));
            const std::string start(line.substr(first + 1, second - first - 1));
            const long number = std::strtol(pid.c_str(), &stop, 10);
            if (stop == pid.c_str() || *stop != '\0' || number <= 0 || number > INT32_MAX) continue;
            const unsigned long long ticks = std::strtoull(start.c_str(), &stop, 10);
            if (stop == start.c_str() || *stop != '\0') continue;
            StuckWorkers::adopt(static_cast<pid_t>(number), ticks, std::string(line.substr(second + 1)));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool StuckLookRecord::update(const UniqueFd& folder, std::chrono::milliseconds wait) {
    const std::optional<FileLock> lock = lockWithin(folder, wait);
    // Without it, a rewrite could drop what another run wrote between our read and our
    // write: its workers would then be started again beside the stuck ones. Our own lines
    // are lost instead, one more worker at most for the next run.
    if (!lock) return false;
    // Read again under the lock: what other runs recorded since, while still waiting, is
    // this run's to keep as well.
    const bool hadRecord = adopt(folder);
    std::string text;
    for (const StuckWorkers::Stuck& stuck : StuckWorkers::stuck()) {
        if (stuck.startTicks == 0 || stuck.folder.find('\n') != std::string::npos) continue;
        text += std::to_string(stuck.pid) + " " + std::to_string(stuck.startTicks) + " " + stuck.folder + "\n";
    }
    if (text.empty() && !hadRecord) return true;
    try {
        SafeFiles::writeFileAtomically(folder, fileName,
                                       std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                                       0600, SafeFiles::ReplaceMode::replace);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace hushwarden
