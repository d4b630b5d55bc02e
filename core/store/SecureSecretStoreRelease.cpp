// The store's share of a shell release: select, unlock, check again, open; and the last
// check before the values leave the application.

#include <algorithm>
#include <set>

#include "core/ipc/SecretReleasePolicy.h"
#include "core/ipc/ShellExportRecord.h"
#include "core/model/ActivationRules.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/ReleaseEvidence.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;

[[noreturn]] void unavailable() { throw HushwardenError(Code::releaseProtectionUnavailable); }

std::vector<SecretMetadata> metadataOf(const std::vector<const StoredSecretEnvelope*>& records) {
    std::vector<SecretMetadata> metadata;
    metadata.reserve(records.size());
    for (const auto* record : records) metadata.push_back(record->envelope.metadata);
    return metadata;
}

bool allHaveCopies(const std::vector<const StoredSecretEnvelope*>& records) {
    return std::all_of(records.begin(), records.end(),
                       [](const StoredSecretEnvelope* record) { return record->envelope.hasUnlockedCopy(); });
}

ShellExportLifetime lifetimeOf(const SecretMetadata& metadata) {
    return metadata.accessPolicy.isGlobal() ? ShellExportLifetime::global : ShellExportLifetime::scoped;
}

// The records the release rule selects, in export-stream order. Sorted here, once: the
// two loads around the prompt are compared in this order, and the stream keeps it.
// Cannot fail; the pointers are into state.
std::vector<const StoredSecretEnvelope*> releasedRecords(const VerifiedSecretState& state, ShellReleasePhase phase,
                                                         const std::set<std::string, std::less<>>& requestedNames,
                                                         const ScopedDirectory& workingDirectory) {
    std::vector<const StoredSecretEnvelope*> selected;
    for (const auto& record : state.records()) {
        if (SecretReleasePolicy::shouldRelease(record.envelope.metadata, phase, requestedNames, workingDirectory)) {
            selected.push_back(&record);
        }
    }
    std::stable_sort(selected.begin(), selected.end(),
                     [](const StoredSecretEnvelope* a, const StoredSecretEnvelope* b) {
                         const SecretMetadata& first = a->envelope.metadata;
                         const SecretMetadata& second = b->envelope.metadata;
                         return ShellExportProtocol::precedes(first.name, lifetimeOf(first), second.name,
                                                              lifetimeOf(second));
                     });
    return selected;
}

std::optional<std::span<const unsigned char>> digestOf(const SecretReleaseProtectionSettings& settings) {
    if (!settings.unlockedKeyPublicKeyDigest) return std::nullopt;
    return std::span<const unsigned char>(*settings.unlockedKeyPublicKeyDigest);
}

bool sameItem(const std::optional<SecretBytes>& a, const std::optional<std::vector<unsigned char>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::equal(a->expose().begin(), a->expose().end(), b->begin(), b->end());
}

std::optional<std::vector<unsigned char>> bytesOf(const std::optional<SecretBytes>& item) {
    if (!item) return std::nullopt;
    return std::vector<unsigned char>(item->expose().begin(), item->expose().end());
}

// The second check after the prompt when the items changed meanwhile: the store loaded
// and verified again, and what that shows compared with what the values were chosen from.
std::vector<const StoredSecretEnvelope*> checkedSecondSelection(const VerifiedSecretState& first,
                                                                const VerifiedSecretState& current,
                                                                const std::vector<const StoredSecretEnvelope*>& chosen,
                                                                ShellReleasePhase phase,
                                                                const std::set<std::string, std::less<>>& requested,
                                                                const ScopedDirectory& workingDirectory,
                                                                const SecretReleaseProtectionSettings& settings) {
    if (!(first.snapshot() == current.snapshot())) throw HushwardenError(Code::secretCatalogIntegrityFailure);
    std::vector<const StoredSecretEnvelope*> selected = releasedRecords(current, phase, requested, workingDirectory);
    SecretActivationPolicy::requireUniqueNames(metadataOf(selected));
    if (selected.size() != chosen.size() ||
        !std::equal(selected.begin(), selected.end(), chosen.begin(),
                    [](const StoredSecretEnvelope* a, const StoredSecretEnvelope* b) {
                        return a->envelope.metadata.id == b->envelope.metadata.id;
                    })) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    if (!(current.snapshot().effectiveReleaseProtection() == settings)) unavailable();
    return selected;
}

// The last check before delivery from the evidence of the preparation: the items are
// still the bytes the values were opened from, so the verified state is still the
// store's, and the key is asked whether the session allows it now. True when that
// settled the check; false when it cannot tell (no evidence, changed items, another key
// item), and the caller loads and verifies instead.
bool revalidatedFromEvidence(StoreParts& parts, const SecretStoreLock& lock,
                             const ShellReleaseAuthorization& authorization) {
    const ShellReleaseEvidence* evidence = authorization.evidence.get();
    if (evidence == nullptr || !evidence->items.stillHeld(lock, parts.catalog, parts.envelopes)) return false;
    // A backend that can no longer be opened is for the full check to report.
    if (!parts.keys.backendAvailable()) return false;
    const auto& settings = evidence->snapshot.releaseProtection;
    const bool whileUnlocked = settings && settings->level == Level::whileUnlocked;
    std::optional<SecretBytes> keyItem;
    if (whileUnlocked) {
        std::optional<SecretBytes> recorded;
        if (evidence->whileUnlockedItem) recorded = SecretBytes::copyOf(*evidence->whileUnlockedItem);
        keyItem = parts.keys.whileUnlockedItemAgain(lock, recorded, evidence->whileUnlockedHeld);
        if (!keyItem || !evidence->everyActiveRecordHasCopy) unavailable();
    }
    if (!(evidence->snapshot == authorization.snapshot)) unavailable();
    if (whileUnlocked != (authorization.credential == SecretReleaseCredential::unlocked)) unavailable();
    if (whileUnlocked) {
        if (!evidence->copiesFollowActivity) unavailable();
        if (!evidence->whileUnlockedKey || !sameItem(keyItem, evidence->whileUnlockedItem)) return false;
        // Usable now, not only present: a locked session refuses, and that refusal passes on.
        evidence->whileUnlockedKey->requireUsableNow();
    }
    return true;
}

}  // namespace

std::optional<PreparedShellRelease> SecureSecretStore::prepareShellRelease(
    ShellReleasePhase phase, const std::vector<std::string>& selectedNames, const ScopedDirectory& workingDirectory,
    std::string_view reason, const ActivationStep& bringApplicationForward,
    const ShellReauthorization& reauthorizeShell) {
    return prepareShellRelease(
        phase, selectedNames, workingDirectory, PromptReason([reason] { return std::string(reason); }),
        bringApplicationForward, reauthorizeShell);
}

std::optional<PreparedShellRelease> SecureSecretStore::prepareShellRelease(
    ShellReleasePhase phase, const std::vector<std::string>& selectedNames, const ScopedDirectory& workingDirectory,
    const PromptReason& reason, const ActivationStep& bringApplicationForward,
    const ShellReauthorization& reauthorizeShell) {
    if (!SecretReleasePolicy::isWellFormedSelection(selectedNames)) throw HushwardenError(Code::malformedRequest);

    const SecretStoreLock lock = acquireStoreLock();
    const std::set<std::string, std::less<>> requested(selectedNames.begin(), selectedNames.end());
    // The load as loader.load makes it, with the envelope items it read kept open: the
    // checks after the prompt and before delivery look at them again without reading.
    EnvelopeItemList firstRead = parts_->envelopes.readAll(lock);
    const VerifiedSecretState first = parts_->loader.load(lock, parts_->envelopes.decodeRead(firstRead, false));
    const std::vector<const StoredSecretEnvelope*> chosen = releasedRecords(first, phase, requested, workingDirectory);
    // Most changes of folder release nothing: the bytes the later checks compare are kept
    // only once there is something to release, and the items close here.
    if (chosen.empty()) return std::nullopt;
    VerifiedItemBytes firstItems = VerifiedItemBytes::of(parts_->catalog, first.records(), std::move(firstRead.held));
    SecretActivationPolicy::requireUniqueNames(metadataOf(chosen));

    const SecretReleaseProtectionSettings settings = first.snapshot().effectiveReleaseProtection();
    const bool whileUnlocked = settings.level == Level::whileUnlocked;
    // Read at either level, so a damaged key item is noticed before anyone is prompted.
    // Read once for the release: its later looks find it unchanged by its status.
    const StoreKeys::HeldWhileUnlockedItem keyItem = parts_->keys.holdWhileUnlockedItem(lock);
    const bool keyExists = keyItem.data.has_value();

    std::optional<AuthenticationContext> context;
    SecretReleaseCredential credential = SecretReleaseCredential::userPresence;
    if (whileUnlocked) {
        if (!allHaveCopies(chosen) || !keyExists) unavailable();
        credential = SecretReleaseCredential::unlocked;
    } else {
        // Not running the activation step only costs the prompt its place in front.
        (void)runOnMainActor(bringApplicationForward);
        context.emplace(authenticate(reason()));
    }

    // The prompt may have been open for a while: the shell may have moved or lost its
    // approval, and the store may have changed. Check all of it again before opening:
    // items that are still byte for byte the ones verified are still that state; any
    // change means a full load and the comparisons that explain it.
    const ScopedDirectory folderNow = reauthorizeShell();
    if (!(folderNow == workingDirectory)) throw HushwardenError(Code::workingDirectoryChanged);

    auto evidence = std::make_shared<ShellReleaseEvidence>();
    std::optional<VerifiedSecretState> reloaded;
    std::vector<const StoredSecretEnvelope*> selected = chosen;
    if (firstItems.stillHeld(lock, parts_->catalog, parts_->envelopes)) {
        evidence->items = std::move(firstItems);
    } else {
        EnvelopeItemList read = parts_->envelopes.readAll(lock);
        reloaded.emplace(parts_->loader.load(lock, parts_->envelopes.decodeRead(read, false)));
        evidence->items = VerifiedItemBytes::of(parts_->catalog, reloaded->records(), std::move(read.held));
        selected = checkedSecondSelection(first, *reloaded, chosen, phase, requested, workingDirectory, settings);
    }
    const VerifiedSecretState& current = reloaded ? *reloaded : first;
    const std::optional<SecretBytes> keyItemNow = parts_->keys.whileUnlockedItemAgain(lock, keyItem.data, keyItem.held);
    const bool copiesNow = allHaveCopies(selected);
    if (whileUnlocked && (!copiesNow || !keyItemNow)) unavailable();
    if ((credential == SecretReleaseCredential::unlocked) != whileUnlocked) unavailable();

    // Restored once for the whole release: the last check asks this same key.
    std::shared_ptr<const DeviceKeyAgreementKey> key =
        whileUnlocked ? parts_->keys.whileUnlockedForRelease(*keyItemNow, digestOf(settings))
                      : parts_->keys.restoreMaster(lock, *context);

    PreparedShellRelease release;
    release.records.reserve(selected.size());
    std::size_t total = 0;
    for (const StoredSecretEnvelope* record : selected) {
        const SecretEnvelope& envelope = record->envelope;
        const std::vector<unsigned char> associatedData = parts_->envelopes.associatedData(*record, whileUnlocked);
        SecretBytes value = whileUnlocked ? EnvelopeSealer::openCopy(envelope, *key, associatedData)
                                          : EnvelopeSealer::openPrimary(envelope, *key, associatedData);
        total += envelope.metadata.name.size() + value.size();
        if (total > maximumReleaseByteCount) throw HushwardenError(Code::valueTooLarge);
        release.records.emplace_back(lifetimeOf(envelope.metadata), envelope.metadata.name, std::move(value));
    }

    evidence->snapshot = current.snapshot();
    const auto& records = current.records();
    evidence->copiesFollowActivity = std::all_of(records.begin(), records.end(), [](const auto& record) {
        return record.envelope.metadata.isActive == record.envelope.hasUnlockedCopy();
    });
    evidence->everyActiveRecordHasCopy = std::all_of(records.begin(), records.end(), [](const auto& record) {
        return !record.envelope.metadata.isActive || record.envelope.hasUnlockedCopy();
    });
    evidence->whileUnlockedItem = bytesOf(keyItemNow);
    evidence->whileUnlockedHeld = keyItem.held;
    // The master key works only with this call's authentication, which ends with it.
    if (whileUnlocked) evidence->whileUnlockedKey = std::move(key);
    release.authorization = ShellReleaseAuthorization{current.snapshot(), credential, std::move(evidence)};
    return release;
}

void SecureSecretStore::revalidateShellRelease(const ShellReleaseAuthorization& authorization) {
    const SecretStoreLock lock = acquireStoreLock();
    if (revalidatedFromEvidence(*parts_, lock, authorization)) return;
    const VerifiedSecretState state = parts_->loader.load(lock);
    const auto& settings = state.snapshot().releaseProtection;
    const bool whileUnlocked = settings && settings->level == Level::whileUnlocked;

    if (whileUnlocked) {
        if (!parts_->keys.whileUnlockedExists(lock)) unavailable();
        for (const auto& record : state.records()) {
            if (record.envelope.metadata.isActive && !record.envelope.hasUnlockedCopy()) unavailable();
        }
    }
    // The generation moves with every commit: any change of a variable or of the level
    // since the values were opened stops the delivery.
    if (!(state.snapshot() == authorization.snapshot)) unavailable();
    if (whileUnlocked != (authorization.credential == SecretReleaseCredential::unlocked)) unavailable();

    if (whileUnlocked) {
        // The complete while-unlocked state: no inactive record keeps a copy either, and the
        // key is the one the signed settings name. One restore of the key serves both this
        // check and the proof below; under the lock its item cannot change between them.
        for (const auto& record : state.records()) {
            if (record.envelope.metadata.isActive != record.envelope.hasUnlockedCopy()) unavailable();
        }
        const auto key = parts_->keys.loadWhileUnlocked(lock, digestOf(*settings));
        // Prove the key usable now, not only present: the device keys refuse an agreement
        // while the session is locked, and that refusal passes on unchanged. The secret
        // itself is thrown away.
        const P256PrivateKey probe = P256PrivateKey::generate();
        (void)key->sharedSecret(probe.publicKey());
    }
}

}  // namespace hushwarden
