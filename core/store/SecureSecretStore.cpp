#include "core/store/SecureSecretStore.h"

#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

}  // namespace


// ---- Frame ----

SecureSecretStore::SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys,
                                     DeviceOwnerAuthenticator& authenticator, UniqueFd supportRoot,
                                     MainActorExecutor mainActor)
    : deviceKeys_(deviceKeys),
      authenticator_(authenticator),
      supportRoot_(std::move(supportRoot)),
      mainActor_(std::move(mainActor)),
      parts_(std::make_unique<StoreParts>(items, deviceKeys)) {}

SecureSecretStore::~SecureSecretStore() = default;

bool SecureSecretStore::isDeviceKeyStorageAvailable() noexcept { return deviceKeys_.isAvailable(); }

SecretStoreLock SecureSecretStore::acquireStoreLock() {
    UniqueFd folder;
    try {
        // Only the per-application folder is created here; the support root above it is
        // made by the single-instance lock at start-up and judged when it was opened.
        folder = SafeFiles::ensureDirectoryAt(supportRoot_, HushwardenPaths::applicationSupportName, 0700);
    } catch (const SafeFilesError&) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    // Never waits: a contender fails at once rather than queueing behind an open prompt.
    std::optional<FileLock> lock;
    try {
        lock = LockFile::tryExclusiveAt(folder, HushwardenPaths::secretCatalogLockName);
    } catch (const SafeFilesError&) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    if (!lock) throw HushwardenError(Code::protectedStoreBusy);
    return SecretStoreLock(std::move(*lock));
}

}  // namespace hushwarden
