/*
 * Tests the release protection settings, their JSON form and the notice rule. The parameterized
 * suite starts from valid while-unlocked settings, applies one mutation per case and checks
 * whether validate() accepts the result. The other tests follow a chain of transitions, a round
 * trip through JSON and the conditions of the notice. Refusals of settings are compared by error
 * code, so a different HushwardenError code does not pass.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/model/CanonicalJson.h"
#include "core/store/testing/StoreTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;

// As long as digestSize; validate() looks at the length and not at the byte values.
const std::vector<unsigned char> kDigest(32, 0x5A);

// Valid settings as one change from the initial ones would leave them: revision 2, with a digest
// that fits the level.
SecretReleaseProtectionSettings whileUnlockedSettings() {
    SecretReleaseProtectionSettings settings;
    settings.revision = 2;
    settings.level = Level::whileUnlocked;
    settings.unlockedKeyPublicKeyDigest = kDigest;
    return settings;
}

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. The
// constraint keeps it to types with a label member.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

struct SettingsCase {
    const char* label;
    std::function<void(SecretReleaseProtectionSettings&)> mutate;
    bool valid;
};

class SettingsRule : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsRule, Validates) {
    // Built anew for each case, so a mutation cannot leak into the next one.
    SecretReleaseProtectionSettings settings = whileUnlockedSettings();
    GetParam().mutate(settings);
    if (GetParam().valid) {
        EXPECT_NO_THROW(settings.validate());
    } else {
        EXPECT_EQ(hushwardenFailure([&] { settings.validate(); }), Code::releaseProtectionUnavailable);
    }
}

// Each refused case breaks a single rule of otherwise valid settings. ConfirmationWithDigest, for
// example, changes only the level, and the digest left behind makes the settings invalid.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsRule,
    ::testing::Values(
        SettingsCase{"WhileUnlockedWithDigest", [](auto&) {}, true},
        SettingsCase{"Initial", [](auto& s) { s = SecretReleaseProtectionSettings::initial(); }, true},
        SettingsCase{"FormatVersion2", [](auto& s) { s.formatVersion = 2; }, false},
        SettingsCase{"RevisionZero", [](auto& s) { s.revision = 0; }, false},
        SettingsCase{"WhileUnlockedWithoutDigest", [](auto& s) { s.unlockedKeyPublicKeyDigest.reset(); }, false},
        SettingsCase{"DigestOf31Bytes", [](auto& s) { s.unlockedKeyPublicKeyDigest->pop_back(); }, false},
        SettingsCase{"ConfirmationWithDigest", [](auto& s) { s.level = Level::requireConfirmation; }, false}),
    byLabel);

TEST(SettingsChange, RaisesTheRevisionOnlyOnARealChange) {
    const auto initial = SecretReleaseProtectionSettings::initial();
    EXPECT_EQ(initial.transitioned(Level::requireConfirmation, std::nullopt).revision, 1U);

    const auto unlocked = initial.transitioned(Level::whileUnlocked, kDigest);
    EXPECT_EQ(unlocked.revision, 2U);
    // Equality includes the revision, so this also shows that repeating the same request leaves it
    // at 2.
    EXPECT_EQ(unlocked.transitioned(Level::whileUnlocked, kDigest), unlocked);
    // A new key at the same level is a change too.
    EXPECT_EQ(unlocked.transitioned(Level::whileUnlocked, std::vector<unsigned char>(32, 1)).revision, 3U);
    // Level and digest are those of the initial settings again, but the revision went 1, 2, 3, so
    // the two values compare unequal.
    const auto back = unlocked.transitioned(Level::requireConfirmation, std::nullopt);
    EXPECT_EQ(back.revision, 3U);
    EXPECT_FALSE(back == initial);

    // The current settings are valid in both calls; the mismatch between target and digest is what
    // gets refused.
    EXPECT_EQ(hushwardenFailure([&] { (void)initial.transitioned(Level::whileUnlocked, std::nullopt); }),
              Code::releaseProtectionUnavailable);
    EXPECT_EQ(hushwardenFailure([&] { (void)initial.transitioned(Level::requireConfirmation, kDigest); }),
              Code::releaseProtectionUnavailable);
    auto exhausted = initial;
    // Target and digest fit each other here, so the revision is the only reason left for a
    // refusal.
    exhausted.revision = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(hushwardenFailure([&] { (void)exhausted.transitioned(Level::whileUnlocked, kDigest); }),
              Code::releaseProtectionUnavailable);
}

TEST(SettingsJson, OmitsAnAbsentDigestAndRefusesUnknownLevels) {
    const std::string confirmation = CanonicalJson::encode(toJson(SecretReleaseProtectionSettings::initial()));
    // The exact text shows both that the digest key is left out, not written as null, and that
    // keys come out in alphabetical order, unlike the order in which toJson sets them.
    EXPECT_EQ(confirmation, "{\"formatVersion\":1,\"level\":\"requireConfirmation\",\"revision\":1}");

    const nlohmann::json unlocked = toJson(whileUnlockedSettings());
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
    // characters with padding.
    EXPECT_EQ(unlocked["unlockedKeyPublicKeyDigest"].get<std::string>().size(), 44U);
    EXPECT_EQ(releaseProtectionSettingsFromJson(unlocked), whileUnlockedSettings());

    // Only the level differs from a document that was just decoded successfully, so the exception
    // comes from the unknown text.
    nlohmann::json unknown = unlocked;
    unknown["level"] = "whenever";
    EXPECT_THROW((void)releaseProtectionSettingsFromJson(unknown), JsonDecodeError);
    EXPECT_EQ(secretReleaseProtectionLevelFromRawValue("whileUnlocked"), Level::whileUnlocked);
    EXPECT_EQ(allSecretReleaseProtectionLevels.front(), Level::requireConfirmation);
}

// Each refused call turns off one of the three conditions and keeps the other two, so none of them
// can be dropped unnoticed.
TEST(WhileUnlockedNotice, OnlyAfterADeliveredReleaseWithoutPrompt) {
    EXPECT_TRUE(WhileUnlockedReleaseNotificationPolicy::shouldNotify(true, 1, true));
    EXPECT_FALSE(WhileUnlockedReleaseNotificationPolicy::shouldNotify(true, 0, true));
    EXPECT_FALSE(WhileUnlockedReleaseNotificationPolicy::shouldNotify(false, 3, true));
    EXPECT_FALSE(WhileUnlockedReleaseNotificationPolicy::shouldNotify(true, 3, false));
}

}  // namespace
}  // namespace hushwarden
