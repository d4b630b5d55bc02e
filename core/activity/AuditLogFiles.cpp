#include "core/activity/AuditLogFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileIdentity.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

[[noreturn]] void failIntegrity() { throw HushwardenError(Code::auditLogIntegrityFailure); }
[[noreturn]] void failUnavailable() { throw HushwardenError(Code::auditLogUnavailable); }
[[noreturn]] void failFull() { throw HushwardenError(Code::auditLogFull); }

// No O_CREAT here: creation is always a separate, exclusive step, so an open never
// makes a file by accident and a creation never adopts one that someone planted.
// O_NONBLOCK and O_NOCTTY keep a planted FIFO or terminal from stalling or taking the
// process over before the judgement refuses it.
constexpr int kSlotFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool sameObject(const struct stat& a, const struct stat& b) noexcept {
    return FileIdentity::of(a).sameInode(FileIdentity::of(b));
}

// The user this process runs as, which never changes while it runs.
uid_t processUser() noexcept {
    static const uid_t user = ::getuid();
    return user;
}

// The name in dir still leads, without following a link, to the folder whose status
// `opened` was just taken from its descriptor.
bool folderStillNamed(const UniqueFd& dir, const std::string& name, const struct stat& opened) noexcept {
    struct stat named {};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(named.st_mode) && S_ISDIR(opened.st_mode) && sameObject(named, opened);
}

void fsyncFolder(const UniqueFd& dir) {
    if (::fsync(dir.get()) != 0) failUnavailable();
}

// Opens the slot file name in dir; when it is missing, creates it exclusively (0600,
// then fchmod so the umask cannot decide) and flushes the folder. A file created by
// someone else in between is opened like any existing one. The state of the returned
// descriptor is not judged here.
UniqueFd openOrCreateSlotFile(const UniqueFd& dir, const std::string& name) {
    UniqueFd fd(::openat(dir.get(), name.c_str(), kSlotFlags));
    if (fd.valid()) return fd;
    if (errno == ELOOP) failIntegrity();  // a link planted under our name
    if (errno != ENOENT) failUnavailable();
    fd.reset(::openat(dir.get(), name.c_str(), kSlotFlags | O_CREAT | O_EXCL, 0600));
    if (fd.valid()) {
        if (::fchmod(fd.get(), 0600) != 0) failUnavailable();
        fsyncFolder(dir);
        return fd;
    }
    if (errno != EEXIST) failUnavailable();
    fd.reset(::openat(dir.get(), name.c_str(), kSlotFlags));
    if (fd.valid()) return fd;
    if (errno == ELOOP) failIntegrity();
    failUnavailable();
}

void requirePrivateFile(const UniqueFd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failUnavailable();
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(fd.get(), processUser())) failIntegrity();
}

}  // namespace

AuditFileChangeGate& AuditFileChangeGate::alwaysOpen() noexcept {
    class Open final : public AuditFileChangeGate {
    public:
        void beforeChange(AuditFileChange) override {}
    };
    static Open gate;
    return gate;
}

AuditLogFiles::Names AuditLogFiles::standardNames() {
    return Names{std::string(HushwardenPaths::applicationSupportName), std::string(HushwardenPaths::auditDirectoryName),
                 std::string(HushwardenPaths::auditLogName)};
}

AuditLogFiles::AuditLogFiles(UniqueFd supportFolder, Names names, std::size_t maximumFileBytes,
                             AuditFileChangeGate& changes)
    : support_(std::move(supportFolder)),
      applicationName_(std::move(names.applicationFolder)),
      logFolderName_(std::move(names.logFolder)),
      maximumFileBytes_(maximumFileBytes),
      changes_(changes) {
    slotNames_[0] = std::move(names.slotFile);
    slotNames_[1] = slotNames_[0] + std::string(secondSlotSuffix);
    validNames_ = SafeFiles::validName(applicationName_) && SafeFiles::validName(logFolderName_) &&
                  SafeFiles::validName(slotNames_[0]) && SafeFiles::validName(slotNames_[1]);
}

const std::string& AuditLogFiles::slotName(AuditLogSlot slot) const noexcept {
    return slotNames_[slot == AuditLogSlot::a ? 0 : 1];
}

// Not SafeFiles::ensureDirectoryAt: a folder made here must survive a power loss (the
// parent is flushed) and get its mode whatever the umask.
UniqueFd AuditLogFiles::openOrCreateFolder(const UniqueFd& parent, const std::string& name) const {
    try {
        return SafeFiles::openDirectoryAt(parent, name);
    } catch (const SafeFilesError& e) {
        if (e.code() != SafeFilesError::Code::notFound) failIntegrity();
    }
    const bool created = ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) failUnavailable();
    // The new entry lives in the parent: flushed, so a power loss cannot undo the folder
    // while files inside it were already reported written.
    fsyncFolder(parent);
    UniqueFd folder;
    try {
        folder = SafeFiles::openDirectoryAt(parent, name);
    } catch (const SafeFilesError&) {
        failIntegrity();
    }
    if (created && ::fchmod(folder.get(), 0700) != 0) failUnavailable();
    return folder;
}

AuditLogFiles::Folder AuditLogFiles::openFolder() const {
    if (!validNames_ || !support_.valid()) failIntegrity();
    // The caller judged the support folder when it opened it. Removed since, it is a
    // folder nobody will find again: a log made in it would be lost, so it counts as
    // missing, like a support root that was never there.
    struct stat support {};
    if (::fstat(support_.get(), &support) != 0) failUnavailable();
    if (!S_ISDIR(support.st_mode) || support.st_nlink == 0) failIntegrity();
    Folder folder;
    folder.application_ = openOrCreateFolder(support_, applicationName_);
    folder.log_ = openOrCreateFolder(folder.application_, logFolderName_);
    validateFolder(folder);
    return folder;
}

void AuditLogFiles::validateFolder(const Folder& folder) const {
    // Each folder's status is taken once, judged, and compared with what its name leads to.
    struct stat application {};
    struct stat log {};
    const bool sound = FileDescriptorSecurityPolicy::isPrivateDirectory(folder.application_.get(), processUser(),
                                                                        application) &&
                       FileDescriptorSecurityPolicy::isPrivateDirectory(folder.log_.get(), processUser(), log) &&
                       folderStillNamed(support_, applicationName_, application) &&
                       folderStillNamed(folder.application_, logFolderName_, log);
    if (!sound) failIntegrity();
}

void AuditLogFiles::validateFile(const UniqueFd& file, const Folder& folder, std::string_view name) const {
    struct stat opened {};
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), processUser(), opened)) failIntegrity();
    struct stat named {};
    const std::string entry(name);
    if (::fstatat(folder.log_.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) failIntegrity();
    // Another file renamed over ours, or ours moved away, since it was opened.
    if (!S_ISREG(named.st_mode) || !sameObject(named, opened)) failIntegrity();
}

FileLock AuditLogFiles::acquireLockFile(std::string_view name) const {
    const Folder folder = openFolder();
    std::optional<FileLock> lock;
    try {
        // Never waits: a contender fails at once rather than queueing behind another writer.
        lock = LockFile::tryExclusiveAt(folder.log_, name);
    } catch (const SafeFilesError& e) {
        // A lock file that someone else can open, or that has a second name, is a lock
        // that someone else can hold or swap.
        if (e.code() == SafeFilesError::Code::ioFailure) failUnavailable();
        failIntegrity();
    }
    if (!lock) failUnavailable();
    validateFolder(folder);
    return std::move(*lock);
}

void AuditLogFiles::revalidateLockFile(const FileLock& lock, std::string_view name) const {
    revalidateLockFile(lock, name, openFolder());
}

void AuditLogFiles::revalidateLockFile(const FileLock& lock, std::string_view name, const Folder& folder) const {
    if (!LockFile::stillNamed(folder.log_, name, lock)) failIntegrity();
    validateFolder(folder);
}

AuditLogFiles::SlotFile AuditLogFiles::openSlot(AuditLogSlot slot, bool createIfMissing) const {
    return openSlot(openFolder(), slot, createIfMissing);
}

AuditLogFiles::SlotFile AuditLogFiles::openSlot(Folder folder, AuditLogSlot slot, bool createIfMissing) const {
    const std::string& name = slotName(slot);
    UniqueFd file(::openat(folder.log_.get(), name.c_str(), kSlotFlags));
    if (!file.valid()) {
        if (errno == ELOOP) failIntegrity();
        if (errno != ENOENT || !createIfMissing) failUnavailable();
        changes_.beforeChange(AuditFileChange::createSlotFile);
        file = openOrCreateSlotFile(folder.log_, name);
    }
    requirePrivateFile(file);
    validateFolder(folder);
    validateFile(file, folder, name);
    // Each operation holds the slot file alone from its first read to its last check,
    // so no other process appends between what it verified and what it writes.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) failUnavailable();
    return SlotFile(std::move(folder), std::move(file), slot);
}

void AuditLogFiles::revalidateSlot(const SlotFile& file) const {
    validateFile(file.file_, file.folder_, slotName(file.slot_));
    validateFolder(file.folder_);
}

bool AuditLogFiles::slotFileExists(AuditLogSlot slot) const { return slotFileExists(slot, openFolder()); }

bool AuditLogFiles::slotFileExists(AuditLogSlot slot, const Folder& folder) const {
    const std::string& name = slotName(slot);
    std::optional<UniqueFd> file;
    try {
        file = SafeFiles::openRegularFileIfExists(folder.log_, name);
    } catch (const SafeFilesError&) {
        failIntegrity();
    }
    if (!file) return false;
    validateFile(*file, folder, name);
    validateFolder(folder);
    return true;
}

bool AuditLogFiles::slotEntryExists(AuditLogSlot slot) const {
    const Folder folder = openFolder();
    struct stat st {};
    if (::fstatat(folder.log_.get(), slotName(slot).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        failUnavailable();
    }
    validateFolder(folder);
    return true;
}

void AuditLogFiles::removeSlotFile(AuditLogSlot slot, const std::optional<FileIdentity>& expected) const {
    const Folder folder = openFolder();
    changes_.beforeChange(AuditFileChange::removeSlotFile);
    try {
        // Unlinks (a link itself, never its target) and flushes the folder; a file that
        // changed since it was judged is left alone.
        (void)SafeFiles::removeFileAt(folder.log_, slotName(slot), expected);
    } catch (const SafeFilesError& e) {
        if (e.code() == SafeFilesError::Code::changed) failIntegrity();
        failUnavailable();
    }
    validateFolder(folder);
}

void AuditLogFiles::writeSlotFile(AuditLogSlot slot, std::span<const unsigned char> bytes,
                                  const std::function<void(const UniqueFd&)>& verify) const {
    const Folder folder = openFolder();
    const std::string& name = slotName(slot);
    changes_.beforeChange(AuditFileChange::writeSlotFile);
    UniqueFd file(::openat(folder.log_.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file.valid()) failUnavailable();
    struct stat created {};
    const bool known = ::fstat(file.get(), &created) == 0;
    try {
        if (::fchmod(file.get(), 0600) != 0) failUnavailable();
        fsyncFolder(folder.log_);
        requirePrivateFile(file);
        validateFile(file, folder, name);
        validateFolder(folder);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failUnavailable();
            written += static_cast<std::size_t>(n);
        }
        synchronize(file);
        validateFile(file, folder, name);
        verify(file);
        fsyncFolder(folder.log_);
        validateFolder(folder);
    } catch (...) {
        // A new chain that could not be proved must not stay where the next unlock
        // would take it for a leftover of a move; errors of this clean-up change nothing.
        // Only the file this call created: a name someone swapped in meanwhile stays.
        struct stat named {};
        if (known && ::fstatat(folder.log_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameObject(named, created)) {
            ::unlinkat(folder.log_.get(), name.c_str(), 0);
            ::fsync(folder.log_.get());
        }
        throw;
    }
}

std::uint64_t AuditLogFiles::fileSize(const UniqueFd& file) const {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_size < 0) failUnavailable();
    return static_cast<std::uint64_t>(st.st_size);
}

AuditLogFiles::FileBytes AuditLogFiles::readWholeFile(const UniqueFd& file) const {
    const std::uint64_t size = fileSize(file);
    if (size > maximumFileBytes_) failFull();
    FileBytes bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failIntegrity();
        filled += static_cast<std::size_t>(n);
    }
    const std::uint64_t after = fileSize(file);
    if (after > maximumFileBytes_) failFull();
    if (after != size) failIntegrity();
    return bytes;
}

bool AuditLogFiles::holdsExactly(const UniqueFd& file, std::span<const unsigned char> first,
                                 std::span<const unsigned char> second) const {
    const std::uint64_t size = fileSize(file);
    if (size != first.size() + second.size()) return false;
    constexpr std::size_t pieceBytes = 1 << 20;
    std::vector<unsigned char> piece(std::min<std::uint64_t>(pieceBytes, size));
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset));
        const ssize_t n = ::pread(file.get(), piece.data(), wanted, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failIntegrity();
        for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
            // The stretch of this piece that lies in `first`, then the one in `second`.
            const std::uint64_t at = offset + i;
            const bool inFirst = at < first.size();
            const std::span<const unsigned char> source = inFirst ? first : second;
            const std::size_t from = static_cast<std::size_t>(inFirst ? at : at - first.size());
            const std::size_t length = std::min(static_cast<std::size_t>(n) - i, source.size() - from);
            if (!std::equal(piece.begin() + static_cast<std::ptrdiff_t>(i),
                            piece.begin() + static_cast<std::ptrdiff_t>(i + length), source.begin() + from)) {
                return false;
            }
            i += length;
        }
        offset += static_cast<std::uint64_t>(n);
    }
    // Grown or shrunk while it was read: not the file that was compared.
    return fileSize(file) == size;
}

std::vector<unsigned char> AuditLogFiles::readAt(const UniqueFd& file, std::uint64_t offset,
                                                 std::size_t length) const {
    if (length > maximumFileBytes_) failFull();
    std::vector<unsigned char> bytes(length);
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t n =
            ::pread(file.get(), bytes.data() + filled, length - filled, static_cast<off_t>(offset + filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failIntegrity();
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool AuditLogFiles::holdsAt(const UniqueFd& file, std::uint64_t offset, std::span<const unsigned char> bytes) const {
    if (fileSize(file) != offset + bytes.size()) return false;
    const std::vector<unsigned char> stored = readAt(file, offset, bytes.size());
    // Grown or shrunk while it was read: not the file that was compared.
    return std::equal(stored.begin(), stored.end(), bytes.begin(), bytes.end()) &&
           fileSize(file) == offset + bytes.size();
}

void AuditLogFiles::appendFrame(const SlotFile& file, std::span<const unsigned char> frame) const {
    changes_.beforeChange(AuditFileChange::appendRecord);
    for (;;) {
        const ssize_t n = ::write(file.file_.get(), frame.data(), frame.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<std::size_t>(n) != frame.size()) failUnavailable();
        return;
    }
}

void AuditLogFiles::synchronize(const UniqueFd& file) const {
    // fsync on Linux flushes the data, the size and the drive's cache.
    for (;;) {
        if (::fsync(file.get()) == 0) return;
        if (errno != EINTR) failUnavailable();
    }
}

void AuditLogFiles::cutTail(const SlotFile& file, std::uint64_t size) const {
    changes_.beforeChange(AuditFileChange::cutTornTail);
    for (;;) {
        if (::ftruncate(file.file_.get(), static_cast<off_t>(size)) == 0) break;
        if (errno != EINTR) failUnavailable();
    }
    synchronize(file.file_);
}

}  // namespace hushwarden
