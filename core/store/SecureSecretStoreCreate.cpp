// Adding variables: one at a time, or a batch under one prompt with one commit per record.

#include <algorithm>
#include <exception>
#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/ProtectedOperationFrame.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

SecretMetadata newRecord(const std::string& name, const std::optional<std::string>& note,
                         const SecretAccessPolicy& accessPolicy, const std::optional<Date>& expiresAt, Date createdAt) {
    SecretMetadata metadata;
    metadata.id = Uuid::random();
    metadata.name = name;
    metadata.note = note;
    metadata.createdAt = createdAt;
    metadata.expiresAt = expiresAt;
    metadata.accessPolicy = accessPolicy;
    metadata.isActive = true;
    metadata.recordRevision = 1;
    metadata.isLegacy = false;
    return metadata;
}

// Every request against the stored records and the requests accepted before it.
void requireNoActiveConflicts(const std::vector<SecretCreationRequest>& requests,
                              std::vector<SecretMetadata> records) {
    for (const auto& request : requests) {
        if (SecretScopeConflictPolicy::hasActiveConflict(request.name, true, std::nullopt, records)) {
            throw HushwardenError(Code::conflictingSecretScope);
        }
        SecretMetadata accepted;
        accepted.name = request.name;
        accepted.isActive = true;
        records.push_back(std::move(accepted));
    }
}

}  // namespace

SecretMetadata SecureSecretStore::create(const SecretCreationRequest& request, std::string_view reason,
                                         const RevalidationCheck& revalidate) {
    if (!EnvironmentVariableName::isValid(request.name)) throw HushwardenError(Code::invalidEnvironmentName);
    checkValue(request.value);
    checkNote(request.note);
    checkExpiration(request.expiresAt);
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);
    request.accessPolicy.validate();

    // Sealing needs no authentication: the prompt is the approval, and it ends with the frame.
    return protectedOperation(
        reason, revalidate,
        [&](const VerifiedSecretState& state) {
            requireNoConflictingNames(state);
            if (SecretScopeConflictPolicy::hasActiveConflict(request.name, true, std::nullopt, state.metadata())) {
                throw HushwardenError(Code::conflictingSecretScope);
            }
        },
        [&](ProtectedCommit& step) {
            const SecretMetadata metadata =
                newRecord(request.name, request.note, request.accessPolicy, request.expiresAt, Date::now());
            const P256PublicKey master = step.parts().keys.loadOrCreateMaster(step.lock)->publicKey();
            const StoredSecretEnvelope record =
                step.parts().seal(step.lock, step.state, metadata, request.value, master);
            std::vector<StoredSecretEnvelope> records = step.state.records();
            records.push_back(record);
            step.commit(step.state, records, [&] { step.parts().envelopes.write(step.lock, record, false); });
            return metadata;
        });
}

std::vector<SecretMetadata> SecureSecretStore::batchImport(const std::vector<SecretCreationRequest>& requests,
                                                           std::string_view reason,
                                                           const Revalidation& revalidate) {
    if (requests.empty() || requests.size() > maximumRecordCount) throw HushwardenError(Code::malformedRequest);
    std::set<std::string> names;
    for (const auto& request : requests) {
        if (!names.insert(request.name).second) throw HushwardenError(Code::malformedRequest);
    }
    for (const auto& request : requests) {
        if (!EnvironmentVariableName::isValid(request.name)) throw HushwardenError(Code::invalidEnvironmentName);
        checkValue(request.value);
        checkNote(request.note);
        checkExpiration(request.expiresAt);
        request.accessPolicy.validate();
    }
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);

    return protectedOperation(
        reason, revalidate,
        [&](const VerifiedSecretState& state) {
            requireNoConflictingNames(state);
            if (state.records().size() + requests.size() > maximumRecordCount) {
                throw HushwardenError(Code::valueTooLarge);
            }
            requireNoActiveConflicts(requests, state.metadata());
        },
        [&](ProtectedCommit& step) {
            StoreParts& parts = step.parts();
            const Date createdAt = Date::now();
            std::vector<SecretMetadata> created;
            created.reserve(requests.size());
            for (const auto& request : requests) {
                created.push_back(
                    newRecord(request.name, request.note, request.accessPolicy, request.expiresAt, createdAt));
            }

            // Everything is sealed before the first write, so a sealing failure stores nothing.
            const P256PublicKey master = parts.keys.loadOrCreateMaster(step.lock)->publicKey();
            const std::optional<P256PublicKey> copyKey =
                parts.keys.copyKeyFor(step.lock, step.state.snapshot(), created.front());
            std::vector<StoredSecretEnvelope> sealed;
            sealed.reserve(requests.size());
            for (std::size_t i = 0; i < requests.size(); ++i) {
                sealed.push_back(EnvelopeSealer::seal(created[i], requests[i].value, master, copyKey));
            }

            try {
                // Each commit proves its own item; the whole store is read, decoded and
                // matched against the last catalog once, at the end, so an import costs
                // the same per record whatever its size.
                // A record's committed catalog is replaced at once by the next record's
                // prepared one, so only the last must be durable before this returns.
                std::optional<VerifiedSecretState> committed;
                for (std::size_t i = 0; i < sealed.size(); ++i) {
                    const StoredSecretEnvelope& record = sealed[i];
                    const VerifiedSecretState& current = committed ? *committed : step.state;
                    VerifiedSecretState next = step.commitAddition(
                        current, record, [&] { parts.envelopes.write(step.lock, record, false); },
                        i + 1 < sealed.size() ? SignedCatalog::Durability::byNextWrite
                                              : SignedCatalog::Durability::now);
                    committed = std::move(next);
                }
                const VerifiedSecretState loaded = parts.loader.load(step.lock);
                if (!(loaded.snapshot() == committed->snapshot())) {
                    throw HushwardenError(Code::secretCatalogIntegrityFailure);
                }
            } catch (...) {
                // Say how far the import got, from the store itself rather than from our own
                // count: a commit that failed after its item change may still be rolled
                // forward by this load.
                const std::exception_ptr stopped = std::current_exception();
                std::size_t stored = 0;
                try {
                    const VerifiedSecretState found = parts.loader.load(step.lock);
                    for (const auto& record : found.records()) {
                        const Uuid& id = record.envelope.metadata.id;
                        stored += static_cast<std::size_t>(
                            std::count_if(created.begin(), created.end(),
                                          [&](const SecretMetadata& metadata) { return metadata.id == id; }));
                    }
                } catch (...) {
                    throw SecretBatchCreationError::indeterminate();
                }
                if (stored == 0) std::rethrow_exception(stopped);
                if (stored > requests.size()) throw SecretBatchCreationError::indeterminate();
                throw SecretBatchCreationError::partialCompletion(stored);
            }
            return created;
        });
}

}  // namespace hushwarden
