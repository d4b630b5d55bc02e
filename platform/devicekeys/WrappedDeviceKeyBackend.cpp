#include "platform/devicekeys/WrappedDeviceKeyBackend.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/devicekeys/TpmSealedDeviceKey.h"
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;
using Clock = std::chrono::steady_clock;

[[noreturn]] void unavailable() { throw DeviceKeyError(DeviceKeyError::Code::unavailable); }
[[noreturn]] void deviceKeyMissing() { throw DeviceKeyError(DeviceKeyError::Code::deviceKeyMissing); }
[[noreturn]] void deviceKeyDamaged() { throw DeviceKeyError(DeviceKeyError::Code::deviceKeyDamaged); }

// The kind a device key file's bytes are of: the plain key has exactly its size, a sealed
// one its magic. Anything else is damage (or a plant).
DeviceKeyProtection protectionOf(std::span<const unsigned char> bytes) noexcept {
    if (bytes.size() == Format::kDeviceKeySize) return DeviceKeyProtection::file;
    if (TpmSealedDeviceKey::isSealed(bytes)) return DeviceKeyProtection::tpm;
    return DeviceKeyProtection::unknown;
}

// The DeviceKeys folder, judged private; nothing when it does not exist.
std::optional<UniqueFd> openFolderIfExists(const UniqueFd& supportRoot) {
    try {
        return SafeFiles::openDirectoryAt(supportRoot, WrappedDeviceKeyBackend::folderName);
    } catch (const SafeFilesError& error) {
        if (error.code() != SafeFilesError::Code::notFound) throw;
    }
    return std::nullopt;
}

// The key file as it stands, judged private, with its bytes; nothing when it does not exist.
struct KeyFile {
    UniqueFd file;
    FileIdentity identity;
    SecretBytes bytes;
};

std::optional<KeyFile> readKeyFile(const UniqueFd& folder) {
    FileIdentity identity;
    std::optional<UniqueFd> file =
        SafeFiles::openRegularFileIfExists(folder, WrappedDeviceKeyBackend::deviceKeyFileName, identity);
    if (!file) return std::nullopt;
    SecretBytes bytes = SafeFiles::readCapped(*file, TpmSealedDeviceKey::kMaxSealedSize);
    return KeyFile{std::move(*file), identity, std::move(bytes)};
}

// Whether the key file's name still leads to the very file of identity.
bool stillNamed(const UniqueFd& folder, const FileIdentity& identity) {
    struct stat st {};
    const std::string name(WrappedDeviceKeyBackend::deviceKeyFileName);
    return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           FileIdentity::of(st).unmodified(identity);
}

// flock without waiting: false when another holder's lock conflicts.
bool tryLock(const UniqueFd& file, int operation) {
    for (;;) {
        if (::flock(file.get(), operation | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
    }
}

// The exclusive lock every writer of the DeviceKeys folder takes, held briefly: for a
// write that is ready (a sealed key is sealed before) and for removing leftovers.
class FolderWriterLock {
public:
    explicit FolderWriterLock(const UniqueFd& folder) : folder_(folder) {
        while (::flock(folder_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "flock");
        }
    }
    ~FolderWriterLock() { (void)::flock(folder_.get(), LOCK_UN); }
    FolderWriterLock(const FolderWriterLock&) = delete;
    FolderWriterLock& operator=(const FolderWriterLock&) = delete;

private:
    const UniqueFd& folder_;
};

// The backend's lock let go for a wait (on the TPM, on another process) and taken again
// on every way out.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

}  // namespace

WrappedKeysCheck wrappedKeysIn(ItemStore& items, std::span<const std::string_view> services) {
    return [&items, names = std::vector<std::string>(services.begin(), services.end())] {
        for (const std::string& service : names) {
            const ItemListResult listed = items.copyAll(service, 0, 0);
            if (listed.status == KeychainStatus::success) return true;
            if (listed.status != KeychainStatus::itemNotFound) unavailable();
        }
        return false;
    };
}

WrappedDeviceKeyBackend::WrappedDeviceKeyBackend(UniqueFd supportRoot, const SessionLockState& lockState,
                                                 WrappedKeysCheck wrappedKeys, TpmAccess tpm) noexcept
    : supportRoot_(std::move(supportRoot)), lockState_(lockState), wrappedKeys_(std::move(wrappedKeys)),
      tpm_(std::move(tpm)) {}

bool WrappedDeviceKeyBackend::wrappedKeysStored() const {
    if (wrappedKeysHere_) return true;
    try {
        // No answer is no permission: only a store known to hold no wrapped key may get a
        // new device key.
        return !wrappedKeys_ || wrappedKeys_();
    } catch (...) {
        unavailable();
    }
}

WrappedDeviceKeyBackend::Claim WrappedDeviceKeyBackend::claim(const UniqueFd& file) const {
    // Nothing depends on it unless keys do, or another process of ours holds it (its
    // shared lock makes our exclusive one fail). A store that cannot say whether keys
    // are stored counts as one that has them: a key is never replaced on a guess.
    bool depended = true;
    try {
        depended = wrappedKeysStored();
    } catch (const DeviceKeyError&) {
    }
    if (!depended && tryLock(file, LOCK_EX)) return Claim::unclaimed;
    // A replacement elsewhere holds the exclusive lock only while it writes.
    return tryLock(file, LOCK_SH) ? Claim::held : Claim::busy;
}

SecretBytes WrappedDeviceKeyBackend::hold(HeldDeviceKey key) const {
    if (heldKey_ && heldKey_->identity.unmodified(key.identity) && heldKey_->claimed >= key.claimed) {
        // Another thread took up the same file while this one waited on the TPM.
        return heldKey_->key.clone();
    }
    heldKey_ = std::move(key);
    ++heldGeneration_;
    heldProtection_.store(heldKey_->protection);
    return heldKey_->key.clone();
}

std::optional<SecretBytes> WrappedDeviceKeyBackend::writeNewDeviceKey(
    std::unique_lock<std::mutex>& lock, std::optional<UniqueFd> folder,
    const std::optional<FileIdentity>& replacing) const {
    SecretBytes fresh = secureRandomSecret(Format::kDeviceKeySize);
    // Sealed before anything is written: a TPM that does not answer leaves nothing behind.
    const bool sealed = tpm_.availability() == TpmAvailability::usable;
    SecretBytes content;
    if (sealed) {
        const Unlocked waiting(lock);
        content = SecretBytes::copyOf(TpmSealedDeviceKey::seal(tpm_, fresh));
    } else {
        content = fresh.clone();
    }
    const UniqueFd dir = folder ? std::move(*folder) : SafeFiles::ensureDirectoryAt(supportRoot_, folderName, 0700);
    UniqueFd written;
    try {
        const FolderWriterLock writing(dir);
        (void)SafeFiles::removeTemporaries(dir);
        // The name appears whole (written, synced, then renamed) or not at all, already
        // locked shared, so no other process takes the new key for one nobody holds.
        SafeFiles::writeFileAtomically(
            dir, deviceKeyFileName, content.expose(), 0600,
            replacing ? SafeFiles::ReplaceMode::replace : SafeFiles::ReplaceMode::addOnly, replacing, nullptr,
            SafeFiles::FolderSync::now, [&written](const UniqueFd& file) {
                written.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
                if (!written.valid() || !tryLock(written, LOCK_SH)) {
                    throw SafeFilesError(SafeFilesError::Code::ioFailure, errno);
                }
            });
    } catch (const SafeFilesError& error) {
        // Another process made the key between our look and our add, or replaced the one
        // we were replacing: the caller takes up the one that won.
        if (error.code() == SafeFilesError::Code::alreadyExists || error.code() == SafeFilesError::Code::changed) {
            return std::nullopt;
        }
        throw;
    }
    const FileIdentity identity = SafeFiles::identityOf(written);
    return hold(HeldDeviceKey{identity, std::move(fresh),
                              sealed ? DeviceKeyProtection::tpm : DeviceKeyProtection::file, std::move(written), true});
}

SecretBytes WrappedDeviceKeyBackend::takeUp(std::unique_lock<std::mutex>& lock, WhenMissing whenMissing) const {
    // Waits only for another process's replacement (a write, after its seal), never longer
    // than a TPM may take to answer.
    const Clock::time_point deadline = Clock::now() + tpm_.answerBound;
    do {
        std::optional<UniqueFd> folder = openFolderIfExists(supportRoot_);
        if (folder && whenMissing == WhenMissing::create) {
            const FolderWriterLock writing(*folder);
            (void)SafeFiles::removeTemporaries(*folder);
        }
        std::optional<KeyFile> file = folder ? readKeyFile(*folder) : std::nullopt;
        if (!file) {
            // A key to restore was wrapped under a device key, and so were the keys of
            // every item that says so: without a device key, nothing is made, not even the
            // folder.
            if (whenMissing == WhenMissing::refuse) deviceKeyMissing();
            if (wrappedKeysStored()) {
                // Another process may have made the key, and stored a key under it, between
                // our look and the store's answer. It writes the device key before anything
                // wrapped under it, so a key file there now is that one: taken up next round.
                // Only a key still missing after keys were seen is missing.
                const std::optional<UniqueFd> again = openFolderIfExists(supportRoot_);
                if (again && readKeyFile(*again)) continue;
                deviceKeyMissing();
            }
            if (std::optional<SecretBytes> made = writeNewDeviceKey(lock, std::move(folder), std::nullopt)) {
                return std::move(*made);
            }
            continue;
        }

        bool claimed = false;
        if (whenMissing == WhenMissing::create) {
            switch (claim(file->file)) {
            case Claim::unclaimed:
                // Nothing depends on it and nobody holds it: a plant, or the leftover of a
                // process that made keys and never stored them. Replaced while the
                // exclusive lock on it keeps every other process from taking it up.
                if (std::optional<SecretBytes> made = writeNewDeviceKey(lock, std::move(folder), file->identity)) {
                    return std::move(*made);
                }
                continue;
            case Claim::busy: {
                const Unlocked waiting(lock);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            case Claim::held:
                // Locked after it was read: it must still be the file under the name.
                if (!stillNamed(*folder, file->identity)) continue;
                claimed = true;
                break;
            }
        }

        const DeviceKeyProtection protection = protectionOf(file->bytes.expose());
        switch (protection) {
        case DeviceKeyProtection::file:
            return hold(HeldDeviceKey{file->identity, std::move(file->bytes), protection, std::move(file->file), claimed});
        case DeviceKeyProtection::tpm: {
            SecretBytes key;
            {
                const Unlocked waiting(lock);
                key = TpmSealedDeviceKey::unseal(tpm_, file->bytes.expose(), Format::kDeviceKeySize);
            }
            return hold(HeldDeviceKey{file->identity, std::move(key), protection, std::move(file->file), claimed});
        }
        default: deviceKeyDamaged();
        }
    } while (Clock::now() < deadline);
    unavailable();
}

SecretBytes WrappedDeviceKeyBackend::openDeviceKey(WhenMissing whenMissing) const {
    std::unique_lock lock(mutex_);
    try {
        // The held support root must still be one nobody else can change, as the walk
        // that opened it judged it.
        if (!FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(supportRoot_.get(),
                                                                      FileDescriptorSecurityPolicy::processUser())) {
            throw SafeFilesError(SafeFilesError::Code::unsafeObject);
        }
        if (heldKey_) {
            // The folder is judged at every use, as on the first; only the key file's
            // read (and its unsealing) is saved, and only while its name still leads to
            // the file we read. A missing folder is left to the full path below, which
            // treats it as it always has; an unsafe one throws here.
            const std::optional<UniqueFd> folder = openFolderIfExists(supportRoot_);
            if (folder && stillNamed(*folder, heldKey_->identity)) {
                if (whenMissing == WhenMissing::refuse || heldKey_->claimed) return heldKey_->key.clone();
                // Taken up by a restore, now used for creating keys: claimed as a first
                // take-up would claim it.
                switch (claim(heldKey_->file)) {
                case Claim::held: heldKey_->claimed = true; return heldKey_->key.clone();
                case Claim::unclaimed:
                case Claim::busy: break;
                }
            }
            heldKey_.reset();
            // Changed or gone, or to be replaced: read and judged again from the start.
        }
        return takeUp(lock, whenMissing);
    } catch (const SafeFilesError&) {
        heldKey_.reset();
        unavailable();
    } catch (const std::system_error&) {
        heldKey_.reset();
        unavailable();
    }
}

std::optional<std::uint64_t> WrappedDeviceKeyBackend::heldKeyGeneration() noexcept {
    const std::lock_guard lock(mutex_);
    if (!heldKey_) return std::nullopt;
    return heldGeneration_;
}

DeviceKeyStorageStatus WrappedDeviceKeyBackend::storageStatus() noexcept {
    DeviceKeyStorageStatus status;
    status.tpm = tpm_.availability();
    status.protection = heldProtection_.load();
    if (status.protection != DeviceKeyProtection::unknown) return status;
    // Nothing read yet: the file's kind, looked at without the lock (a use may be waiting
    // for the TPM) and without unsealing.
    try {
        const std::optional<UniqueFd> folder = openFolderIfExists(supportRoot_);
        std::optional<UniqueFd> file;
        if (folder) file = SafeFiles::openRegularFileIfExists(*folder, deviceKeyFileName);
        status.protection = file ? protectionOf(SafeFiles::readCapped(*file, TpmSealedDeviceKey::kMaxSealedSize).expose())
                                 : DeviceKeyProtection::none;
    } catch (...) {
        status.protection = DeviceKeyProtection::unknown;
    }
    return status;
}

bool WrappedDeviceKeyBackend::isAvailable() noexcept {
    try {
        (void)openDeviceKey(WhenMissing::create);
        return true;
    } catch (const DeviceKeyError& error) {
        // The backend is there and every use says what is wrong with it, in better words
        // than "not available".
        return error.code() == DeviceKeyError::Code::deviceKeyMissing ||
               error.code() == DeviceKeyError::Code::deviceKeyDamaged ||
               error.code() == DeviceKeyError::Code::invalidRepresentation;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<DeviceKeyAgreementKey> WrappedDeviceKeyBackend::createKeyAgreementKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key =
        Format::keyAgreementKey(Format::wrapNew(Format::Kind::keyAgreement, access, deviceKey), lockState_, nullptr);
    const std::lock_guard lock(mutex_);
    wrappedKeysHere_ = true;
    return key;
}

std::unique_ptr<DeviceSigningKey> WrappedDeviceKeyBackend::createSigningKey(DeviceKeyAccessFlags access) {
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::create);
    auto key = Format::signingKey(Format::wrapNew(Format::Kind::signing, access, deviceKey), lockState_, nullptr);
    const std::lock_guard lock(mutex_);
    wrappedKeysHere_ = true;
    return key;
}

std::unique_ptr<DeviceKeyAgreementKey> WrappedDeviceKeyBackend::restoreKeyAgreementKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    return Format::keyAgreementKey(Format::unwrap(Format::Kind::keyAgreement, dataRepresentation, deviceKey),
                                   lockState_, context);
}

std::unique_ptr<DeviceSigningKey> WrappedDeviceKeyBackend::restoreSigningKey(
    std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) {
    const SecretBytes deviceKey = openDeviceKey(WhenMissing::refuse);
    return Format::signingKey(Format::unwrap(Format::Kind::signing, dataRepresentation, deviceKey), lockState_,
                              context);
}

}  // namespace hushwarden
