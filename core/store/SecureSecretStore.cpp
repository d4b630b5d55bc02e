#include "core/store/SecureSecretStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "platform/files/SafeFiles.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

}  // namespace

// ---- Lock ----

SecretStoreLock& SecretStoreLock::operator=(SecretStoreLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

SecretStoreLock::~SecretStoreLock() { release(); }

void SecretStoreLock::release() noexcept {
    if (!fd_.valid()) return;
    // Unlock before closing: a descriptor duplicated into a child (none should be, the
    // file is close-on-exec) must not keep the store locked after this operation.
    (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

// ---- Frame ----

SecureSecretStore::SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys,
                                     DeviceOwnerAuthenticator& authenticator, HushwardenPaths::Layout layout,
                                     MainActorExecutor mainActor)
    : deviceKeys_(deviceKeys),
      authenticator_(authenticator),
      layout_(std::move(layout)),
      mainActor_(std::move(mainActor)),
      parts_(std::make_unique<StoreParts>(items, deviceKeys)) {}

SecureSecretStore::~SecureSecretStore() = default;

bool SecureSecretStore::isDeviceKeyStorageAvailable() noexcept { return deviceKeys_.isAvailable(); }

SecretStoreLock SecureSecretStore::acquireStoreLock() {
    UniqueFd folder;
    try {
        // Walked from "/" without following links; only the last folder is created, the
        // support root above it is made by the single-instance lock at start-up.
        const UniqueFd supportRoot = SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory());
        folder = SafeFiles::ensureDirectoryAt(supportRoot, HushwardenPaths::applicationSupportName, 0700);
    } catch (const SafeFilesError&) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    const std::string name(HushwardenPaths::secretCatalogLockName);
    UniqueFd lock(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                           0600));
    if (!lock.valid()) throw HushwardenError(Code::secretCatalogIntegrityFailure);
    // A lock file that someone else can open, or that has a second name, is a lock that
    // someone else can hold or swap: judge the descriptor we are about to lock.
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(lock.get(), ::getuid())) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    // Never wait: a contender fails at once rather than queueing behind an open prompt.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) throw HushwardenError(Code::protectedStoreBusy);
    return SecretStoreLock(std::move(lock));
}

}  // namespace hushwarden
