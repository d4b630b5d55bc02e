/*
 * Checks, advances, compares and serializes the settings that say how releases of protected values
 * are guarded, and decides when a release without a prompt calls for a notice. A change goes
 * through transitioned(), which validates the current settings, then returns a copy or builds the
 * next revision and validates that too. Decoding does not validate, so a caller that reads
 * settings from JSON has to call validate() before relying on their rules.
 */
#include "core/store/SecretReleaseProtection.h"

#include <limits>

#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {
[[noreturn]] void unavailable() { throw HushwardenError(HushwardenError::Code::releaseProtectionUnavailable); }

// Two absent digests are equal; an absent and a present one differ. The presence check comes
// first, so testing a alone is enough before both are dereferenced.
bool sameDigest(const std::optional<std::vector<unsigned char>>& a,
                const std::optional<std::vector<unsigned char>>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a || constantTimeEqual(*a, *b);
}
}  // namespace

void SecretReleaseProtectionSettings::validate() const {
    if (formatVersion != currentFormatVersion || revision == 0) unavailable();
    switch (level) {
    case SecretReleaseProtectionLevel::whileUnlocked:
        // Presence is tested before size(), because reading through an empty optional is
        // undefined.
        if (!unlockedKeyPublicKeyDigest || unlockedKeyPublicKeyDigest->size() != digestSize) unavailable();
        break;
    case SecretReleaseProtectionLevel::requireConfirmation:
        if (unlockedKeyPublicKeyDigest) unavailable();
        break;
    }
}

SecretReleaseProtectionSettings SecretReleaseProtectionSettings::transitioned(
    SecretReleaseProtectionLevel target, const std::optional<std::vector<unsigned char>>& digest) const {
    validate();
    // Tested before the revision limit, so a request that changes nothing succeeds even at the
    // largest revision.
    if (target == level && sameDigest(digest, unlockedKeyPublicKeyDigest)) return *this;
    // At the largest value, revision + 1 would wrap to 0 and the revision would no longer grow.
    if (revision == std::numeric_limits<std::uint64_t>::max()) unavailable();
    SecretReleaseProtectionSettings next;
    next.formatVersion = currentFormatVersion;
    next.revision = revision + 1;
    next.level = target;
    next.unlockedKeyPublicKeyDigest = digest;
    // The digest was stored as passed; this is where one that does not fit the target level is
    // refused.
    next.validate();
    return next;
}

bool operator==(const SecretReleaseProtectionSettings& a, const SecretReleaseProtectionSettings& b) noexcept {
    return a.formatVersion == b.formatVersion && a.revision == b.revision && a.level == b.level &&
           sameDigest(a.unlockedKeyPublicKeyDigest, b.unlockedKeyPublicKeyDigest);
}

nlohmann::json toJson(const SecretReleaseProtectionSettings& settings) {
    nlohmann::json json = nlohmann::json::object();
    json["formatVersion"] = settings.formatVersion;
    json["revision"] = settings.revision;
    json["level"] = std::string(rawValue(settings.level));
    if (settings.unlockedKeyPublicKeyDigest) {
        json["unlockedKeyPublicKeyDigest"] = JsonWrite::base64(*settings.unlockedKeyPublicKeyDigest);
    }
    return json;
}

SecretReleaseProtectionSettings releaseProtectionSettingsFromJson(const nlohmann::json& json) {
    SecretReleaseProtectionSettings settings;
    settings.formatVersion = JsonRead::signedInteger(JsonRead::member(json, "formatVersion"));
    settings.revision = JsonRead::unsignedInteger(JsonRead::member(json, "revision"));
    const auto level = secretReleaseProtectionLevelFromRawValue(JsonRead::string(JsonRead::member(json, "level")));
    if (!level) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    settings.level = *level;
    // An omitted digest stays nullopt. The decoded length is not compared with digestSize here.
    if (const auto* digest = JsonRead::presentMember(json, "unlockedKeyPublicKeyDigest")) {
        settings.unlockedKeyPublicKeyDigest = JsonRead::base64(*digest);
    }
    return settings;
}

bool WhileUnlockedReleaseNotificationPolicy::shouldNotify(bool usedUnlockedCredential,
                                                          std::size_t releasedRecordCount,
                                                          bool deliveryConfirmed) noexcept {
    return usedUnlockedCredential && releasedRecordCount > 0 && deliveryConfirmed;
}

}  // namespace hushwarden
