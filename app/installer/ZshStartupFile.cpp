#include "app/installer/ZshStartupFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/installer/InstallationArtifacts.h"
#include "app/installer/ShellIntegrationError.h"
#include "core/model/Unicode.h"
#include "platform/base/SystemCalls.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;

// A regular file of ours that nobody else may write and that no second name reaches.
bool isOwnSingleFile(const struct stat& status) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0022) == 0 &&
           status.st_nlink == 1;
}

bool sameObject(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name still leads to the open file: a regular file with its device and inode.
bool namesLockedFile(const OwnedDirectoryHandle& folder, const std::string& name, const struct stat& locked) {
    const std::optional<struct stat> entry = InstallationFiles::statEntry(folder, name);
    return entry && S_ISREG(entry->st_mode) && sameObject(*entry, locked);
}

}  // namespace

std::string withoutEnvironmentBlocks(std::string_view text) {
    std::string rest(text);
    for (const std::string_view block : environmentBlocks()) {
        for (std::size_t at = rest.find(block); at != std::string::npos; at = rest.find(block, at)) {
            rest.erase(at, block.size());
        }
    }
    return rest;
}

std::optional<std::string> ZshStartupFile::readEnvironmentText(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    try {
        std::string text = readAtMost(fd, ZshStartupFile::kCap);
        if (text.size() > ZshStartupFile::kCap) return std::nullopt;
        return text;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

ZshStartupFile::ZshStartupFile(const InstallationFiles& files, std::string configuredPath, InstallHook installHook,
                               std::function<void()> beforeAppend, ProjectFolderOperations& operations,
                               std::string_view block)
    : files_(files),
      configured_(InstallationFiles::standardizedPath(configuredPath)),
      installHook_(std::move(installHook)),
      beforeAppend_(std::move(beforeAppend)),
      operations_(operations),
      block_(block) {
    if (configured_.empty()) configured_ = std::move(configuredPath);
}

std::string ZshStartupFile::resolve() const {
    files_.checkDirectoryChain(folderOf(configured_), /*finalPrivate=*/false);
    const std::optional<struct stat> configured = InstallationFiles::lstatIfPresent(configured_);
    std::string resolved = configured_;
    if (configured && S_ISLNK(configured->st_mode) && configured->st_uid == ::getuid()) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(configured_.c_str(), target.data(), target.size());
        if (length < 0) throwErrno("readlink");
        if (static_cast<std::size_t>(length) >= target.size()) throw ShellIntegrationError(Code::unsafeFile, configured_);
        target.resize(static_cast<std::size_t>(length));
        resolved = InstallationFiles::standardizedPath(target.starts_with('/') ? target
                                                                              : folderOf(configured_) + "/" + target);
        // Only below the home folder, never the home folder itself.
        if (resolved.empty() || resolved == files_.homeDirectory() || !files_.contains(resolved)) {
            throw ShellIntegrationError(Code::unsafeFile, configured_);
        }
        // One level only: the target must be a plain file of ours, or nothing yet.
        const std::optional<struct stat> target_status = InstallationFiles::lstatIfPresent(resolved);
        if (target_status && !isOwnSingleFile(*target_status)) throw ShellIntegrationError(Code::unsafeFile, resolved);
    } else if (configured && !isOwnSingleFile(*configured)) {
        throw ShellIntegrationError(Code::unsafeFile, configured_);
    }
    files_.checkDirectoryChain(folderOf(resolved), /*finalPrivate=*/false);
    return resolved;
}

ZshrcPlan ZshStartupFile::plan() const {
    ZshrcPlan plan;
    plan.path = resolve();
    plan.previous = InstallationFiles::readSnapshot(plan.path, kCap);
    std::string_view text;
    if (plan.previous) {
        text = std::string_view(reinterpret_cast<const char*>(plan.previous->data.data()), plan.previous->data.size());
        if (!unicode::isValidUtf8(text)) throw ShellIntegrationError(Code::unsafeFile, plan.path);
        if (block_ == kManagedBlock && text.find(block_) != std::string_view::npos) return plan;
        if (block_ == kManagedBlock && hasUnmanagedSourceLine(text)) {
            throw ShellIntegrationError(Code::unmanagedSourceLine);
        }
    }
    if (block_ == kEnvironmentBlock) {
        // Every copy of this block and of an earlier build's (appended at the end, or there
        // twice) gives way to the one at the top; nothing else changes.
        const std::string rest = withoutEnvironmentBlocks(text);
        if (text.starts_with(block_) && rest.size() + block_.size() == text.size()) return plan;
        std::string whole(block_);
        whole += rest;
        if (whole.size() > kCap) throw ShellIntegrationError(Code::unsafeFile, plan.path);
        plan.replacementData = std::vector<unsigned char>(whole.begin(), whole.end());
        return plan;
    }
    std::string append;
    if (!text.empty() && !text.ends_with('\n')) append += '\n';
    append += block_;
    // The file must stay within the cap once the block is in: every later read of it
    // (the check after the write, the undo, the refresh) is bounded by the same cap, and a
    // file they could no longer read could be neither verified nor restored.
    if (text.size() + append.size() > kCap) throw ShellIntegrationError(Code::unsafeFile, plan.path);
    plan.appendData = std::vector<unsigned char>(append.begin(), append.end());
    return plan;
}

FileMutation ZshStartupFile::append(std::span<const unsigned char> bytes, const std::string& path,
                                    const std::shared_ptr<OwnedDirectoryHandle>& folder,
                                    const std::optional<FileSnapshot>& previous) const {
    const std::string name = lastComponentOf(path);
    files_.revalidateDirectory(*folder);
    const bool creating = !previous;
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (creating ? O_CREAT | O_EXCL : 0);
    const UniqueFd fd(::openat(folder->descriptor().get(), name.c_str(), flags, 0600));
    if (!fd.valid()) {
        throw ShellIntegrationError(errno == EEXIST ? Code::fileChanged : Code::unsafeFile, path);
    }
    // Released with the descriptor, on every way out.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw ShellIntegrationError(Code::fileChanged, path);
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0) throw ShellIntegrationError(Code::unsafeFile, path);

    FileSnapshot before;
    try {
        before = InstallationFiles::snapshotOpenFile(fd, path);
    } catch (...) {
        // Ours since O_EXCL; taken away only while the name still leads to it.
        if (creating && namesLockedFile(*folder, name, locked)) (void)operations_.remove(folder->folder(), name);
        throw;
    }

    bool written = false;
    try {
        const bool asPlanned = previous ? before.fingerprint == previous->fingerprint : before.data.empty();
        if (!asPlanned || !namesLockedFile(*folder, name, locked)) {
            throw ShellIntegrationError(Code::fileChangedBeforeWrite, path);
        }
        if (creating && ::fchmod(fd.get(), 0600) != 0) throw ShellIntegrationError(Code::unsafeFile, path);
        if (beforeAppend_) beforeAppend_();
        files_.revalidateDirectory(*folder);
        if (!namesLockedFile(*folder, name, locked)) throw ShellIntegrationError(Code::fileChangedBeforeWrite, path);
        // From here the file may hold some of the bytes: a failure brings it back.
        written = true;
        writeAll(fd, bytes);
        if (installHook_) installHook_(InstallStep{InstallStep::Kind::afterZshrcWrite, {}});
        if (::fsync(fd.get()) != 0) throw ShellIntegrationError(Code::fileChangedAfterWrite, path);
        if (!namesLockedFile(*folder, name, locked)) throw ShellIntegrationError(Code::pathReplacedAfterWrite, path);
        files_.revalidateDirectory(*folder);
        FileMutation mutation;
        mutation.path = path;
        mutation.directory = folder;
        mutation.name = name;
        mutation.previous = previous;
        mutation.installed = InstallationFiles::snapshotOpenFile(fd, path).fingerprint;
        mutation.kind = FileMutation::Kind::appended;
        mutation.appendedBytes = bytes.size();
        mutation.maximumBytes = kCap;
        return mutation;
    } catch (...) {
        bool replaced = false;
        try {
            throw;
        } catch (const ShellIntegrationError& error) {
            replaced = error.code() == Code::pathReplacedAfterWrite;
        } catch (...) {
        }
        if (creating) {
            // Only while the name still leads to the file we made, and only if it is still
            // exactly what we read through our descriptor.
            if (namesLockedFile(*folder, name, locked)) {
                try {
                    const FileSnapshot now = InstallationFiles::snapshotOpenFile(fd, path);
                    AtomicFileCommitter(files_, {}, operations_)
                        .removeInstalledFileIfUnchanged(path, *folder, name, now.fingerprint, kCap);
                } catch (...) {
                    throw ShellIntegrationError(Code::rollbackFailed);
                }
            }
            throw;
        }
        if (!written) throw;
        // Back to the previous bytes, mode and times, on the descriptor we hold: the
        // replacement at the path, if any, is not touched.
        try {
            const FileSnapshot now = InstallationFiles::snapshotOpenFile(fd, path, replaced ? 0 : 1);
            struct stat status = now.status;
            if (!sameObject(status, locked)) throw ShellIntegrationError(Code::rollbackFailed);
            const struct stat& old = previous->status;
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            if (::ftruncate(fd.get(), old.st_size) != 0 || ::fchmod(fd.get(), old.st_mode & 0777) != 0) {
                throw ShellIntegrationError(Code::rollbackFailed);
            }
            const FileSnapshot restored = InstallationFiles::snapshotOpenFile(fd, path, replaced ? 0 : 1);
            if (restored.data != previous->data || ::futimens(fd.get(), times) != 0 || ::fsync(fd.get()) != 0) {
                throw ShellIntegrationError(Code::rollbackFailed);
            }
        } catch (...) {
            throw ShellIntegrationError(Code::rollbackFailed);
        }
        throw;
    }
}

void ZshStartupFile::requireStartupFileIsRead(const std::vector<std::string>& systemEnvironmentFiles,
                                              const std::optional<std::string>& xdgConfigHome,
                                              std::optional<bool> zshKeepsFolder) const {
    if (zshKeepsFolder == true) return;
    // The folder zsh must take .zshrc from: the one of the configured file (a link there
    // is still read through that name).
    const std::string folder = folderOf(configured_);
    std::vector<std::string> candidates = systemEnvironmentFiles;
    for (const std::string& own : {folder + "/.zshenv", files_.homeDirectory() + "/.zshenv"}) {
        if (std::find(candidates.begin(), candidates.end(), own) == candidates.end()) candidates.push_back(own);
    }
    for (const std::string& candidate : candidates) {
        const std::optional<std::string> text = readEnvironmentText(candidate);
        if (!text) continue;
        if (const std::optional<ZdotdirAssignment> other =
                otherZdotdirAssignment(*text, folder, files_.homeDirectory(), xdgConfigHome)) {
            // Neither zsh nor the text says which folder: "start without ZDOTDIR" would end here
            // again, so the refusal asks for the one start that settles it.
            const bool unsaid = !zshKeepsFolder.has_value() && !other->folder;
            throw ShellIntegrationError(unsaid ? Code::startupFolderNotSaid : Code::startupFileNotRead, candidate,
                                        other->line);
        }
    }
    if (zshKeepsFolder != false) return;
    // zsh moved it with a line the text reads as this folder's (its value built at run time
    // some other way): that line is still the one to look at.
    for (const std::string& candidate : candidates) {
        const std::optional<std::string> text = readEnvironmentText(candidate);
        if (!text) continue;
        const std::vector<ZdotdirAssignment> assignments =
            zdotdirAssignments(*text, files_.homeDirectory(), xdgConfigHome);
        if (!assignments.empty()) throw ShellIntegrationError(Code::startupFileNotRead, candidate, assignments.front().line);
    }
    throw ShellIntegrationError(Code::startupFileNotRead);
}

}  // namespace hushwarden::installer
