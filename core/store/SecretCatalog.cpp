/*
 * Turns the catalog's records into canonical JSON bytes and reads them back. There are two writing
 * paths: canonicalEncoding appends text directly, while the toJson functions build trees with the
 * same member names, so a member added to one must be added to the other and to the matching
 * reader. Reading goes in two stages: the outer record yields the signed content as raw bytes and
 * the signature, and those content bytes are then decoded as a text of their own. Decoding checks
 * form and the entry limit but verifies no signature. The functions share no mutable state.
 */
#include "core/store/SecretCatalog.h"

#include <string>

#include "core/model/CanonicalJson.h"
#include "core/store/SecretEnvelope.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {
std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

constexpr std::string_view kCommittedPhase = "committed";
constexpr std::string_view kPreparedPhase = "prepared";

// The catalog is rewritten whole at every commit, and its entries are most of it, so its
// canonical text is written straight out rather than built as a tree and encoded: members
// in the sorted order CanonicalJson gives them, integers in decimal, and strings that are
// only UUIDs, Base64 and fixed words, none of which needs an escape.
void appendQuoted(std::string& out, std::string_view text) {
    // Nothing is escaped here, so text holding a quote, a backslash or a control character would
    // produce broken JSON.
    out += '"';
    out += text;
    out += '"';
}

// Member order is part of the byte form: entries, generation, legacyActiveScopeCompatibility,
// releaseProtection. A new member has to go in at its sorted place, or the bytes stop matching
// what the general writer gives. An empty snapshot of generation 0 with neither optional set gives
// {"entries":[],"generation":0}.
void appendSnapshot(std::string& out, const SecretCatalogSnapshot& snapshot) {
    out += "{\"entries\":[";
    for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
        const SecretCatalogEntry& entry = snapshot.entries[i];
        if (i > 0) out += ',';
        out += "{\"envelopeDigest\":";
        appendQuoted(out, Base64::encode(entry.envelopeDigest));
        out += ",\"recordRevision\":";
        out += std::to_string(entry.recordRevision);
        out += ",\"secretID\":";
        appendQuoted(out, entry.secretID.uuidString());
        out += '}';
    }
    out += "],\"generation\":";
    out += std::to_string(snapshot.generation);
    // Three cases stay distinct: an absent flag writes no member, while false is written out.
    // Writing false for absent would change the bytes of a catalog that was stored without the
    // flag.
    if (snapshot.legacyActiveScopeCompatibility) {
        out += ",\"legacyActiveScopeCompatibility\":";
        out += *snapshot.legacyActiveScopeCompatibility ? "true" : "false";
    }
    if (snapshot.releaseProtection) {
        // Small, and holds a date: the general writer gives it its one form.
        out += ",\"releaseProtection\":";
        out += CanonicalJson::encode(toJson(*snapshot.releaseProtection));
    }
    out += '}';
}

// The phase decides which accessor may be called, since the wrong one throws. "committed" sorts
// before "phase" but "transition" after it, so the phase comes second in one form and first in the
// other; likewise "new" is written before "old".
void appendState(std::string& out, const SecretCatalogState& state) {
    if (state.isCommitted()) {
        out += "{\"committed\":";
        appendSnapshot(out, state.committedSnapshot());
        out += ",\"phase\":";
        appendQuoted(out, kCommittedPhase);
        out += '}';
        return;
    }
    out += "{\"phase\":";
    appendQuoted(out, kPreparedPhase);
    out += ",\"transition\":{\"new\":";
    appendSnapshot(out, state.transition().newSnapshot);
    out += ",\"old\":";
    appendSnapshot(out, state.transition().oldSnapshot);
    out += "}}";
}

// An estimate for reserve only; a low value costs a reallocation, not correctness. With a 32-byte
// digest (44 Base64 characters) and a 36-character id, an entry takes 134 characters with its
// comma, plus the revision's digits, so 140 leaves room for six digits. The 256 is for the members
// around the list.
std::size_t snapshotSizeHint(const SecretCatalogSnapshot& snapshot) { return 256 + 140 * snapshot.entries.size(); }
}  // namespace

// The digests are compared in constant time, but only once id and revision match; a difference in
// those returns early.
bool operator==(const SecretCatalogEntry& a, const SecretCatalogEntry& b) noexcept {
    return a.secretID == b.secretID && a.recordRevision == b.recordRevision &&
           constantTimeEqual(a.envelopeDigest, b.envelopeDigest);
}

// Entries are compared in order, so the same records in another order are unequal. An absent
// optional also differs from one holding false or the initial settings.
bool operator==(const SecretCatalogSnapshot& a, const SecretCatalogSnapshot& b) noexcept {
    return a.generation == b.generation && a.entries == b.entries && a.releaseProtection == b.releaseProtection &&
           a.legacyActiveScopeCompatibility == b.legacyActiveScopeCompatibility;
}

nlohmann::json toJson(const SecretCatalogEntry& entry) {
    return nlohmann::json{{"secretID", JsonWrite::uuid(entry.secretID)},
                          {"recordRevision", entry.recordRevision},
                          {"envelopeDigest", JsonWrite::base64(entry.envelopeDigest)}};
}

nlohmann::json toJson(const SecretCatalogSnapshot& snapshot) {
    nlohmann::json json = nlohmann::json::object();
    json["generation"] = snapshot.generation;
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& entry : snapshot.entries) entries.push_back(toJson(entry));
    json["entries"] = std::move(entries);
    // Absent optionals are left out rather than written as null, as in the direct writer.
    if (snapshot.releaseProtection) json["releaseProtection"] = toJson(*snapshot.releaseProtection);
    if (snapshot.legacyActiveScopeCompatibility) {
        json["legacyActiveScopeCompatibility"] = *snapshot.legacyActiveScopeCompatibility;
    }
    return json;
}

nlohmann::json toJson(const SecretCatalogTransition& transition) {
    return nlohmann::json{{"old", toJson(transition.oldSnapshot)}, {"new", toJson(transition.newSnapshot)}};
}

SecretCatalogEntry secretCatalogEntryFromJson(const nlohmann::json& json) {
    SecretCatalogEntry entry;
    entry.secretID = JsonRead::uuid(JsonRead::member(json, "secretID"));
    entry.recordRevision = JsonRead::unsignedInteger(JsonRead::member(json, "recordRevision"));
    entry.envelopeDigest = JsonRead::base64(JsonRead::member(json, "envelopeDigest"));
    return entry;
}

// Entries keep the order they were stored in, with no sorting or removal of duplicates, so
// encoding the result again shows any departure from the stored bytes. The optional members stay
// unset when absent, which keeps that round trip exact.
SecretCatalogSnapshot secretCatalogSnapshotFromJson(const nlohmann::json& json) {
    SecretCatalogSnapshot snapshot;
    snapshot.generation = JsonRead::unsignedInteger(JsonRead::member(json, "generation"));
    const nlohmann::json& entries = JsonRead::member(json, "entries");
    // Checked before the size, because size() also answers for other JSON types: an object gives
    // its member count and a string gives 1.
    if (!entries.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    // A longer list could never verify; refuse it before decoding any of it.
    if (entries.size() > SecretStoreLimits::maximumRecordCount) {
        throw JsonDecodeError(JsonDecodeError::Code::outOfRange);
    }
    snapshot.entries.reserve(entries.size());
    for (const auto& entry : entries) snapshot.entries.push_back(secretCatalogEntryFromJson(entry));
    if (const auto* settings = JsonRead::presentMember(json, "releaseProtection")) {
        snapshot.releaseProtection = releaseProtectionSettingsFromJson(*settings);
    }
    if (const auto* flag = JsonRead::presentMember(json, "legacyActiveScopeCompatibility")) {
        snapshot.legacyActiveScopeCompatibility = JsonRead::boolean(*flag);
    }
    return snapshot;
}

SecretCatalogTransition secretCatalogTransitionFromJson(const nlohmann::json& json) {
    return {secretCatalogSnapshotFromJson(JsonRead::member(json, "old")),
            secretCatalogSnapshotFromJson(JsonRead::member(json, "new"))};
}

nlohmann::json SecretCatalogState::toJson() const {
    if (isCommitted()) {
        // The namespace must be spelled out, because inside this class the member toJson hides the
        // free functions of that name.
        return nlohmann::json{{"phase", std::string(kCommittedPhase)},
                              {"committed", hushwarden::toJson(committedSnapshot())}};
    }
    return nlohmann::json{{"phase", std::string(kPreparedPhase)}, {"transition", hushwarden::toJson(transition())}};
}

SecretCatalogState SecretCatalogState::fromJson(const nlohmann::json& json) {
    const std::string& phaseText = JsonRead::string(JsonRead::member(json, "phase"));
    Phase phase;
    if (phaseText == kCommittedPhase) {
        phase = Phase::committed;
    } else if (phaseText == kPreparedPhase) {
        phase = Phase::prepared;
    } else {
        // Any other phase text is refused, so phase is always assigned by the time the switch
        // reads it.
        throw JsonDecodeError(JsonDecodeError::Code::malformed);
    }
    switch (phase) {
    case Phase::committed: return committed(secretCatalogSnapshotFromJson(JsonRead::member(json, "committed")));
    case Phase::prepared: return prepared(secretCatalogTransitionFromJson(JsonRead::member(json, "transition")));
    }
    throw JsonDecodeError(JsonDecodeError::Code::malformed);
}

std::vector<unsigned char> SecretCatalogContent::canonicalEncoding() const {
    std::string out;
    // A prepared state holds two whole snapshots, so both are counted. With 10 entries in each,
    // the estimate is 2 * (256 + 1400) = 3312 characters.
    out.reserve(state.isCommitted() ? snapshotSizeHint(state.committedSnapshot())
                                    : snapshotSizeHint(state.transition().oldSnapshot) +
                                          snapshotSizeHint(state.transition().newSnapshot));
    out += "{\"formatVersion\":";
    out += std::to_string(formatVersion);
    out += ",\"schemaFloor\":";
    out += std::to_string(schemaFloor);
    out += ",\"signingPublicKeyDigest\":";
    appendQuoted(out, Base64::encode(signingPublicKeyDigest));
    out += ",\"state\":";
    appendState(out, state);
    out += '}';
    return bytesOf(out);
}

SecretCatalogContent SecretCatalogContent::decode(std::string_view text) {
    const nlohmann::json json = CanonicalJson::parse(text);
    SecretCatalogContent content;
    // The two version numbers are taken as stored, without comparing them to the current
    // constants.
    content.formatVersion = JsonRead::signedInteger(JsonRead::member(json, "formatVersion"));
    content.schemaFloor = JsonRead::signedInteger(JsonRead::member(json, "schemaFloor"));
    content.signingPublicKeyDigest = JsonRead::base64(JsonRead::member(json, "signingPublicKeyDigest"));
    content.state = SecretCatalogState::fromJson(JsonRead::member(json, "state"));
    return content;
}

std::vector<unsigned char> SignedSecretCatalog::canonicalEncoding() const {
    std::string out;
    // Base64 turns 3 bytes into 4 characters, so 4/3 of the input is nearly the whole length; the
    // 64 covers the 35 characters of names and punctuation and the rounding up to full groups.
    out.reserve(64 + (signedContent.size() + signature.size()) * 4 / 3);
    out += "{\"signature\":";
    appendQuoted(out, Base64::encode(signature));
    out += ",\"signedContent\":";
    appendQuoted(out, Base64::encode(signedContent));
    out += '}';
    return bytesOf(out);
}

SignedSecretCatalog SignedSecretCatalog::decode(std::string_view text) {
    const nlohmann::json json = CanonicalJson::parse(text);
    // The members are named in the struct's order, content first, although the text holds the
    // signature first.
    return {JsonRead::base64(JsonRead::member(json, "signedContent")),
            JsonRead::base64(JsonRead::member(json, "signature"))};
}

}  // namespace hushwarden
