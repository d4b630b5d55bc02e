/*
 * Loads, checks, migrates and rewrites the approved-terminal settings held in one item of an item
 * store. The public operations on the item take the settings lock first and hold it until they
 * return, so reading, deciding and writing form one step among processes that use the same lock.
 * Loading sorts the bytes into one of the stored forms or throws; the policy then computes a new
 * snapshot, and writing stores it, reads it back and reloads it. The remembered bytes and snapshot
 * only spare decoding: the item itself is still read on every load.
 */
#include "core/authorization/ProtectedSettingsStore.h"

#include <string>
#include <variant>

#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/ItemStoreReads.h"

namespace hushwarden {

namespace {

using Code = ProtectedSettingsError::Code;
using Policy = ApprovedTerminalSettingsPolicy;

// The noreturn mark matters to callers: a switch case and the end of loadStoredSettings rely on
// control not coming back.
[[noreturn]] void failIntegrity() { throw ProtectedSettingsError(Code::integrityFailure); }

// Reads only the members it names and does not notice extra ones. loadStoredSettings finds those
// by encoding the result again and comparing it with the stored bytes.
ApprovedTerminalSettingsSnapshot decodeSnapshot(const nlohmann::json& object) {
    ApprovedTerminalSettingsSnapshot snapshot;
    snapshot.formatVersion = JsonRead::signedInteger(JsonRead::member(object, "formatVersion"));
    snapshot.revision = JsonRead::unsignedInteger(JsonRead::member(object, "revision"));
    const nlohmann::json& records = JsonRead::member(object, "records");
    if (!records.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    for (const nlohmann::json& record : records) snapshot.records.push_back(ApprovedTerminal::fromJson(record));
    return snapshot;
}

// Stops with JsonDecodeError at the first element that is not a record, which loadStoredSettings
// takes as the cue to try the array as identifiers. An empty array gives an empty list, not an
// error.
std::vector<ApprovedTerminal> decodeRecordList(const nlohmann::json& value) {
    if (!value.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    std::vector<ApprovedTerminal> records;
    for (const nlohmann::json& record : value) records.push_back(ApprovedTerminal::fromJson(record));
    return records;
}

std::vector<std::string> decodeTextList(const nlohmann::json& value) {
    if (!value.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    std::vector<std::string> texts;
    for (const nlohmann::json& text : value) texts.push_back(JsonRead::string(text));
    return texts;
}

}  // namespace

// The item as found: the current form, one of the older forms, or nothing.
struct ProtectedSettingsStore::Stored {
    struct Current {
        ApprovedTerminalSettingsSnapshot snapshot;
    };
    struct LegacySnapshot {
        ApprovedTerminalSettingsSnapshot snapshot;
    };
    struct LegacyRecords {
        std::vector<ApprovedTerminal> records;
    };
    struct LegacyBundleIdentifiers {
        std::vector<std::string> identifiers;
    };
    struct Missing {};

    // Current is the one form that can be changed as it stands. The others are accepted by
    // initializeApprovedTerminals alone; the remaining operations answer them with
    // migrationRequired.
    std::variant<Current, LegacySnapshot, LegacyRecords, LegacyBundleIdentifiers, Missing> form;
};

ProtectedSettingsStore::ProtectedSettingsStore(ItemStore& items, UniqueFd supportRoot)
    : items_(items), supportRoot_(std::move(supportRoot)) {}

// Ends with the lock held, with integrityFailure when the folder or lock file is refused, or with
// protectedStoreBusy when the lock cannot be had. The caller must keep the result in a named local
// for the whole operation, because destroying it gives the lock up.
ProtectedSettingsStore::SettingsLock ProtectedSettingsStore::acquireSettingsLock() const {
    UniqueFd folder;
    try {
        // Only the per-application folder is created here; the support root above it was
        // judged when it was opened.
        folder = SafeFiles::ensureDirectoryAt(supportRoot_, HushwardenPaths::applicationSupportName, 0700);
    } catch (const SafeFilesError&) {
        failIntegrity();
    }
    // Never waits: a second writer fails at once instead of queueing behind a prompt, and
    // then retries on a fresh snapshot.
    std::optional<FileLock> lock;
    try {
        lock = LockFile::tryExclusiveAt(folder, HushwardenPaths::approvedTerminalsLockName);
    } catch (const SafeFilesError&) {
        failIntegrity();
    }
    if (!lock) throw HushwardenError(HushwardenError::Code::protectedStoreBusy);
    return std::move(*lock);
}

std::optional<std::string> ProtectedSettingsStore::readSettingsItem() {
    using Outcome = ItemStoreReads::DataRead::Outcome;
    // The size limit is passed into the read, so an oversized item is told apart here, before any
    // parsing.
    const ItemStoreReads::DataRead read = ItemStoreReads::readData(items_, itemService, itemAccount,
                                                                   Policy::maximumEncodedBytes);
    switch (read.outcome) {
    case Outcome::absent: return std::nullopt;
    case Outcome::failed: throw HushwardenError::keychain(read.status);
    case Outcome::oversized: failIntegrity();
    case Outcome::present: break;
    }
    // Copied into a string of its own, because the exposed span points into read, which ends with
    // this function.
    const std::span<const unsigned char> data = read.data.expose();
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

// Keeps the records in the order given; it does not sort them, so canonical order is left to the
// policy's validation. An empty list at revision 1 becomes
// {"formatVersion":2,"records":[],"revision":1}. The size is checked on the finished text, and
// exactly maximumEncodedBytes still passes.
std::string ProtectedSettingsStore::canonicalEncoding(const ApprovedTerminalSettingsSnapshot& snapshot) {
    nlohmann::json records = nlohmann::json::array();
    for (const ApprovedTerminal& record : snapshot.records) records.push_back(record.toJson());
    nlohmann::json object = nlohmann::json::object();
    object["formatVersion"] = snapshot.formatVersion;
    object["records"] = std::move(records);
    object["revision"] = snapshot.revision;
    std::string encoded;
    try {
        encoded = CanonicalJson::encode(object);
    } catch (const JsonEncodeError&) {
        failIntegrity();
    }
    if (encoded.size() > Policy::maximumEncodedBytes) failIntegrity();
    return encoded;
}

// Reads the item and decides its form: remembered bytes first, then a snapshot object, then a bare
// list of records, then a bare list of identifiers. What fits none of them is an integrityFailure,
// while a missing item is an ordinary result. Callers hold the settings lock.
ProtectedSettingsStore::Stored ProtectedSettingsStore::loadStoredSettings() {
    const std::optional<std::string> bytes = readSettingsItem();
    if (!bytes) return Stored{Stored::Missing{}};
    {
        // The mutex covers just the comparison and copy, not the parsing. Only snapshots of the
        // current form are remembered, so equal bytes settle the form as well.
        const std::lock_guard lock(rememberedMutex_);
        if (remembered_ && remembered_->bytes == *bytes) return Stored{Stored::Current{remembered_->snapshot}};
    }

    // Declared outside the try because the list forms below still need the parsed value after
    // decodeSnapshot has thrown. If parsing itself failed it stays null, is not an array, and
    // control reaches the final failIntegrity.
    nlohmann::json parsed;
    std::optional<ApprovedTerminalSettingsSnapshot> snapshot;
    try {
        parsed = CanonicalJson::parse(*bytes);
        snapshot = decodeSnapshot(parsed);
    } catch (const JsonDecodeError&) {
        // Not a snapshot: perhaps one of the bare lists of the oldest forms, judged below.
    }

    if (snapshot) {
        // Only the exact bytes we would write are accepted: an extra key, another order
        // or another spelling means someone else wrote the item.
        if (canonicalEncoding(*snapshot) != *bytes) failIntegrity();
        if (snapshot->formatVersion == Policy::currentFormatVersion) {
            // Revision 0 encodes canonically and so passes the byte comparison above; it has to be
            // refused separately.
            if (snapshot->revision == 0) failIntegrity();
            Policy::validateRecords(snapshot->records, /*requiringCanonicalOrder=*/true);
            {
                const std::lock_guard lock(rememberedMutex_);
                // Set only after every check has passed; any earlier and the shortcut at the top
                // would hand out a snapshot that had been refused. The copy must also precede the
                // move in the return below.
                remembered_ = Remembered{*bytes, *snapshot};
            }
            return Stored{Stored::Current{std::move(*snapshot)}};
        }
        if (snapshot->formatVersion == Policy::legacyFormatVersion) {
            if (snapshot->revision == 0) failIntegrity();
            Policy::validateLegacyRecords(snapshot->records, /*requiringCanonicalOrder=*/true);
            return Stored{Stored::LegacySnapshot{std::move(*snapshot)}};
        }
        // Reached only by canonical bytes. Format version 3 in an otherwise unchanged item is
        // reported as unsupported, but with an extra key as well it is already an
        // integrityFailure.
        throw ProtectedSettingsError(Code::unsupportedVersion);
    }

    if (parsed.is_array()) {
        try {
            // Records are tried first, and only a decode error leads on to the next attempt. For
            // ["com.apple.Terminal"] the first element is text rather than a record, so the array
            // is read again as identifiers.
            std::vector<ApprovedTerminal> records = decodeRecordList(parsed);
            Policy::validateLegacyRecords(records, /*requiringCanonicalOrder=*/false);
            return Stored{Stored::LegacyRecords{std::move(records)}};
        } catch (const JsonDecodeError&) {
        }
        try {
            std::vector<std::string> identifiers = decodeTextList(parsed);
            Policy::validateLegacyBundleIdentifiers(identifiers);
            return Stored{Stored::LegacyBundleIdentifiers{std::move(identifiers)}};
        } catch (const JsonDecodeError&) {
        }
    }
    failIntegrity();
}

// The caller holds the settings lock and passes in replacingExisting what its own load found. An
// error after the item store has accepted the bytes does not undo them: the new item stays, and
// the next load judges it.
void ProtectedSettingsStore::writeSnapshot(const ApprovedTerminalSettingsSnapshot& snapshot, bool replacingExisting) {
    // Comes before any call to the item store, so a snapshot the policy refuses leaves the item
    // untouched.
    Policy::validate(snapshot);
    const std::string encoded = canonicalEncoding(snapshot);
    const auto data = std::span(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size());
    // No fallback between update and add: an update that could add would resurrect an
    // item someone removed, an add that could update would overwrite one we never read.
    const std::int32_t status =
        replacingExisting
            ? items_.update(itemService, itemAccount, itemLabel, data)
            : items_.add(itemService, itemAccount, itemLabel, ItemAccessibility::whenUnlockedThisDeviceOnly, data);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);

    // A store that answered success is trusted only once it gives the same bytes back
    // and they verify as the snapshot we meant to write.
    const std::optional<std::string> readBack = readSettingsItem();
    if (!readBack || *readBack != encoded) failIntegrity();
    // Reads the item a second time and runs the full judgement on it, which also leaves the new
    // bytes remembered for later loads.
    const Stored reloaded = loadStoredSettings();
    const auto* current = std::get_if<Stored::Current>(&reloaded.form);
    if (current == nullptr || current->snapshot != snapshot) failIntegrity();
}

ApprovedTerminalSettingsSnapshot ProtectedSettingsStore::initializeApprovedTerminals(
    const std::vector<ApprovedTerminal>& discovered) {
    const SettingsLock lock = acquireSettingsLock();
    Stored stored = loadStoredSettings();
    if (auto* current = std::get_if<Stored::Current>(&stored.form)) {
        ApprovedTerminalSettingsSnapshot refreshed =
            Policy::apply(ApprovedTerminalSettingsMutation{ApprovedTerminalSettingsMutation::Refresh{discovered}},
                          current->snapshot);
        // Discovery that changes nothing must not write, and the revision stays, so decisions
        // based on it remain valid.
        if (refreshed == current->snapshot) return refreshed;
        writeSnapshot(refreshed, /*replacingExisting=*/true);
        return refreshed;
    }
    if (auto* legacy = std::get_if<Stored::LegacySnapshot>(&stored.form)) {
        // Only the records are handed over; the old revision is dropped, and numbering starts
        // again with the migrated snapshot.
        ApprovedTerminalSettingsSnapshot migrated = Policy::migrate(legacy->snapshot.records, discovered);
        writeSnapshot(migrated, /*replacingExisting=*/true);
        return migrated;
    }
    if (auto* legacy = std::get_if<Stored::LegacyRecords>(&stored.form)) {
        ApprovedTerminalSettingsSnapshot migrated = Policy::migrate(legacy->records, discovered);
        writeSnapshot(migrated, /*replacingExisting=*/true);
        return migrated;
    }
    // Only a missing item or a bare identifier list gets this far, as the other forms have
    // returned above. The first is added, the second updated.
    ApprovedTerminalSettingsSnapshot fresh = Policy::initial(discovered);
    // The identifiers of the oldest form name programs but prove nothing about them;
    // they are dropped, and the item is replaced from discovery alone.
    const bool replacing = std::holds_alternative<Stored::LegacyBundleIdentifiers>(stored.form);
    writeSnapshot(fresh, replacing);
    return fresh;
}

ApprovedTerminalSettingsSnapshot ProtectedSettingsStore::loadApprovedTerminalSnapshot() {
    const SettingsLock lock = acquireSettingsLock();
    Stored stored = loadStoredSettings();
    auto* current = std::get_if<Stored::Current>(&stored.form);
    if (current == nullptr) throw ProtectedSettingsError(Code::migrationRequired);
    return std::move(current->snapshot);
}

// The caller must already hold the settings lock; taking it again here would find it held and fail
// as busy. The policy throws on a stale mutation before anything is written, and an unchanged
// result returns without a write.
ApprovedTerminalSettingsSnapshot ProtectedSettingsStore::applyLocked(const ApprovedTerminalSettingsMutation& mutation) {
    Stored stored = loadStoredSettings();
    const auto* current = std::get_if<Stored::Current>(&stored.form);
    if (current == nullptr) throw ProtectedSettingsError(Code::migrationRequired);
    ApprovedTerminalSettingsSnapshot changed = Policy::apply(mutation, current->snapshot);
    if (changed == current->snapshot) return changed;
    writeSnapshot(changed, /*replacingExisting=*/true);
    return changed;
}

ApprovedTerminalSettingsSnapshot ProtectedSettingsStore::applyApprovedTerminalMutation(
    const ApprovedTerminalSettingsMutation& mutation) {
    const SettingsLock lock = acquireSettingsLock();
    return applyLocked(mutation);
}

// Unlike initializeApprovedTerminals this neither creates nor migrates: a missing item or an older
// form is migrationRequired.
ApprovedTerminalSettingsSnapshot ProtectedSettingsStore::refreshApprovedTerminals(
    const std::vector<ApprovedTerminal>& discovered) {
    const SettingsLock lock = acquireSettingsLock();
    return applyLocked(ApprovedTerminalSettingsMutation{ApprovedTerminalSettingsMutation::Refresh{discovered}});
}

}  // namespace hushwarden
