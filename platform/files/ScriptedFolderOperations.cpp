/*
 * Forwards folder operations to system() while recording each call, and lets a test make a chosen
 * call fail or run a change just before or after it. Every operation takes the same path: begin()
 * records the call and fires the triggers set for before it, the real operation runs unless
 * begin() refused, and finish() fires those set for after it. A trigger is used up by the first
 * call it matches, so a test has to set it ahead of that call.
 */
#include "platform/files/ScriptedFolderOperations.h"

#include <cerrno>
#include <utility>

namespace hushwarden::testing {

// Looks at the newest entry of calls_, so begin() must have recorded the call first. An empty name
// in a trigger matches every call of its kind.
bool ScriptedFolderOperations::fires(const Trigger& trigger, Timing timing) const {
    if (trigger.timing != timing) return false;
    if (trigger.number) return *trigger.number == calls_.size();
    const Call& now = calls_.back();
    return trigger.call->kind == now.kind && (trigger.call->name.empty() || trigger.call->name == now.name);
}

bool ScriptedFolderOperations::begin(Call::Kind kind, std::string_view name) {
    calls_.push_back(Call{kind, std::string(name)});
    std::optional<int> error;
    // Each trigger is taken out before its change runs, so a change that goes through
    // these operations itself cannot fire it twice.
    for (auto it = triggers_.begin(); it != triggers_.end();) {
        if (!fires(*it, Timing::before)) {
            ++it;
            continue;
        }
        Trigger trigger = std::move(*it);
        it = triggers_.erase(it);
        if (trigger.change) trigger.change();
        // The first error set wins; later matching triggers still run their change and are used
        // up.
        if (trigger.error && !error) error = trigger.error;
    }
    if (error) {
        finish(false);
        // Set last, so that nothing overwrites it before the caller reads it.
        errno = *error;
        return false;
    }
    return true;
}

void ScriptedFolderOperations::finish(bool succeeded) {
    // Running a change or dropping a trigger may alter errno, and the caller needs the value the
    // operation left.
    const int saved = errno;
    for (auto it = triggers_.begin(); it != triggers_.end();) {
        if (!fires(*it, Timing::after)) {
            ++it;
            continue;
        }
        Trigger trigger = std::move(*it);
        it = triggers_.erase(it);
        // After a failed call the trigger is gone without its change having run.
        if (succeeded) trigger.change();
    }
    errno = saved;
}

UniqueFd ScriptedFolderOperations::createFile(const ProjectFolder& folder, std::string_view name, mode_t mode) {
    if (!begin(Call::Kind::createFile, name)) return UniqueFd();
    UniqueFd file = system().createFile(folder, name, mode);
    finish(file.valid());
    return file;
}

bool ScriptedFolderOperations::setPermissions(const UniqueFd& file, mode_t mode) {
    // Calls on a descriptor are recorded without a name, so a trigger that gives one does not
    // match them.
    if (!begin(Call::Kind::setPermissions, {})) return false;
    const bool done = system().setPermissions(file, mode);
    finish(done);
    return done;
}

bool ScriptedFolderOperations::write(const UniqueFd& file, std::span<const unsigned char> bytes) {
    if (!begin(Call::Kind::write, {})) return false;
    const bool done = system().write(file, bytes);
    finish(done);
    return done;
}

bool ScriptedFolderOperations::syncFile(const UniqueFd& file) {
    if (!begin(Call::Kind::syncFile, {})) return false;
    const bool done = system().syncFile(file);
    finish(done);
    return done;
}

bool ScriptedFolderOperations::rename(const ProjectFolder& folder, std::string_view from, std::string_view to,
                                      RenameMode mode) {
    // An exchange counts as a kind of its own. Both kinds are recorded under from, so a trigger
    // must give that name and not to.
    if (!begin(mode == RenameMode::exchange ? Call::Kind::exchange : Call::Kind::rename, from)) return false;
    const bool done = system().rename(folder, from, to, mode);
    finish(done);
    return done;
}

bool ScriptedFolderOperations::remove(const ProjectFolder& folder, std::string_view name) {
    if (!begin(Call::Kind::remove, name)) return false;
    const bool done = system().remove(folder, name);
    finish(done);
    return done;
}

bool ScriptedFolderOperations::syncFolder(const ProjectFolder& folder) {
    if (!begin(Call::Kind::syncFolder, {})) return false;
    const bool done = system().syncFolder(folder);
    finish(done);
    return done;
}

void ScriptedFolderOperations::failCall(std::size_t n, int error) {
    // n counts from 1: with 3 calls recorded, failCall(2, EIO) stores 5 and hits the second call
    // from here, whatever its kind.
    triggers_.push_back(Trigger{calls_.size() + n, std::nullopt, Timing::before, nullptr, error});
}

void ScriptedFolderOperations::fail(Call::Kind kind, std::string name, int error) {
    triggers_.push_back(Trigger{std::nullopt, Call{kind, std::move(name)}, Timing::before, nullptr, error});
}

void ScriptedFolderOperations::before(Call::Kind kind, std::string name, std::function<void()> change) {
    triggers_.push_back(Trigger{std::nullopt, Call{kind, std::move(name)}, Timing::before, std::move(change), {}});
}

void ScriptedFolderOperations::after(Call::Kind kind, std::string name, std::function<void()> change) {
    triggers_.push_back(Trigger{std::nullopt, Call{kind, std::move(name)}, Timing::after, std::move(change), {}});
}

}  // namespace hushwarden::testing
