#include <cmath>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/testing/StoreTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using ::testing::HasSubstr;
using ::testing::Not;
using Code = HushwardenError::Code;

SecretEnvelope sampleEnvelope(SecretMetadata metadata = metadataNamed("SERVICE_TOKEN")) {
    SecretEnvelope envelope;
    envelope.metadata = std::move(metadata);
    envelope.ephemeralPublicKey.assign(65, 0x04);
    envelope.sealedValue.assign(40, 0xAB);
    return envelope;
}

TEST(SecretEnvelopeEncoding, StoredFormKeepsSlashesWhileAssociatedDataEscapesThem) {
    SecretEnvelope envelope = sampleEnvelope(
        metadataNamed("DATABASE_URL", true, store_test::foldersPolicy({"/srv/app"}, 7)));
    const std::string stored = textOf(envelope.canonicalEncoding());
    const std::string associated = textOf(envelope.associatedDataEncoding());

    EXPECT_THAT(stored, HasSubstr("\"canonicalPath\":\"/srv/app\""));
    EXPECT_THAT(associated, HasSubstr("\"canonicalPath\":\"\\/srv\\/app\""));
    // Members sorted, compact, the associated data carrying only its three members.
    EXPECT_EQ(stored.rfind("{\"ephemeralPublicKey\":", 0), 0U);
    EXPECT_LT(stored.find("\"metadata\""), stored.find("\"sealedValue\""));
    EXPECT_THAT(stored, Not(HasSubstr(" ")));
    EXPECT_EQ(associated.rfind("{\"ephemeralPublicKey\":", 0), 0U);
    EXPECT_THAT(associated, Not(HasSubstr("sealedValue")));
    EXPECT_EQ(associated.substr(associated.size() - 13), ",\"version\":3}");

    envelope.unlockedEphemeralPublicKey.reset();
    EXPECT_EQ(hushwardenFailure([&] { (void)envelope.unlockedAssociatedDataEncoding(); }),
              Code::releaseProtectionUnavailable);
}

TEST(SecretEnvelopeEncoding, AnyStoredLayoutDecodesToTheAssociatedDataThatWasSealed) {
    SecretMetadata metadata = metadataNamed("API_TOKEN", false, store_test::foldersPolicy({"/srv/b", "/srv/a"}, 1));
    metadata.note = "Café token — staging";
    metadata.createdAt = Date(123456789.123456789);
    metadata.expiresAt = Date(223456789.75);
    metadata.recordRevision = 18446744073709551615ULL;
    SecretEnvelope envelope = sampleEnvelope(metadata);
    envelope.unlockedEphemeralPublicKey.emplace(65, 0x04);
    envelope.unlockedSealedValue.emplace(28, 0x01);

    // Pretty-printed, with unknown members and nulls: still the same envelope.
    nlohmann::json json = nlohmann::json::parse(textOf(envelope.canonicalEncoding()));
    json["comment"] = "ignored";
    const std::string pretty = json.dump(3);
    const SecretEnvelope decoded = SecretEnvelope::decode(pretty);
    EXPECT_EQ(decoded.associatedDataEncoding(), envelope.associatedDataEncoding());
    EXPECT_EQ(decoded.unlockedAssociatedDataEncoding(), envelope.unlockedAssociatedDataEncoding());
    EXPECT_EQ(decoded.canonicalEncoding(), envelope.canonicalEncoding());
    EXPECT_TRUE(decoded.metadata == metadata);

    json["unlockedEphemeralPublicKey"] = nullptr;
    json["unlockedSealedValue"] = nullptr;
    EXPECT_FALSE(SecretEnvelope::decode(json.dump()).hasUnlockedCopy());

    json.erase("sealedValue");
    EXPECT_THROW((void)SecretEnvelope::decode(json.dump()), JsonDecodeError);
}

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

struct EnvelopeCase {
    const char* label;
    std::function<void(SecretEnvelope&)> mutate;
    bool allowingLegacy;
    std::optional<Code> expected;
};

class EnvelopeCheck : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeCheck, DecidesAsTheReaderMust) {
    SecretEnvelope envelope = sampleEnvelope();
    GetParam().mutate(envelope);
    const std::vector<SecretEnvelope> envelopes{envelope};
    if (GetParam().expected) {
        EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::validate(envelopes, GetParam().allowingLegacy); }),
                  GetParam().expected);
    } else {
        EXPECT_NO_THROW((void)EnvelopeItems::validate(envelopes, GetParam().allowingLegacy));
    }
}

const auto invalidFolders = [](SecretEnvelope& e) {
    e.metadata.accessPolicy = SecretAccessPolicy::exactDirectories({ScopedDirectory("relative/path", 1, 1)});
};

INSTANTIATE_TEST_SUITE_P(
    Envelopes, EnvelopeCheck,
    ::testing::Values(
        EnvelopeCase{"Current", [](SecretEnvelope&) {}, false, std::nullopt},
        EnvelopeCase{"SealedValueOf28", [](SecretEnvelope& e) { e.sealedValue.resize(28); }, false, std::nullopt},
        EnvelopeCase{"SealedValueAtLimit", [](SecretEnvelope& e) { e.sealedValue.resize(524288); }, false, std::nullopt},
        EnvelopeCase{"SealedValueOf27", [](SecretEnvelope& e) { e.sealedValue.resize(27); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"SealedValueOverLimit", [](SecretEnvelope& e) { e.sealedValue.resize(524289); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"EphemeralKeyOf64", [](SecretEnvelope& e) { e.ephemeralPublicKey.resize(64); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"EphemeralKeyOf66", [](SecretEnvelope& e) { e.ephemeralPublicKey.resize(66); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"BothUnlockedFields",
                     [](SecretEnvelope& e) {
                         e.unlockedEphemeralPublicKey.emplace(65, 4);
                         e.unlockedSealedValue.emplace(28, 1);
                     },
                     false, std::nullopt},
        EnvelopeCase{"UnlockedKeyAlone", [](SecretEnvelope& e) { e.unlockedEphemeralPublicKey.emplace(65, 4); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"UnlockedValueAlone", [](SecretEnvelope& e) { e.unlockedSealedValue.emplace(28, 1); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"UnlockedValueTooShort",
                     [](SecretEnvelope& e) {
                         e.unlockedEphemeralPublicKey.emplace(65, 4);
                         e.unlockedSealedValue.emplace(27, 1);
                     },
                     false, Code::malformedKeychainItem},
        EnvelopeCase{"RevisionZero", [](SecretEnvelope& e) { e.metadata.recordRevision = 0; }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"NoteOf80", [](SecretEnvelope& e) { e.metadata.note = std::string(80, 'n'); }, false, std::nullopt},
        EnvelopeCase{"NoteOf81", [](SecretEnvelope& e) { e.metadata.note = std::string(81, 'n'); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"EmptyNote", [](SecretEnvelope& e) { e.metadata.note = ""; }, false, Code::malformedKeychainItem},
        EnvelopeCase{"NoteWithLineBreak", [](SecretEnvelope& e) { e.metadata.note = "a\nb"; }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"CreatedAt1970", [](SecretEnvelope& e) { e.metadata.createdAt = Date::fromSecondsSince1970(0); },
                     false, std::nullopt},
        EnvelopeCase{"CreatedBefore1970",
                     [](SecretEnvelope& e) { e.metadata.createdAt = Date::fromSecondsSince1970(-0.001); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"ExpiresNotFinite",
                     [](SecretEnvelope& e) { e.metadata.expiresAt = Date(std::numeric_limits<double>::infinity()); },
                     false, Code::malformedKeychainItem},
        EnvelopeCase{"NameWithDash", [](SecretEnvelope& e) { e.metadata.name = "API-TOKEN"; }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"NameOf256Bytes", [](SecretEnvelope& e) { e.metadata.name = std::string(256, 'A'); }, false,
                     Code::malformedKeychainItem},
        EnvelopeCase{"ReservedNameStillReadable", [](SecretEnvelope& e) { e.metadata.name = "PATH"; }, false,
                     std::nullopt},
        EnvelopeCase{"InvalidFolders", invalidFolders, false, Code::malformedKeychainItem},
        EnvelopeCase{"Version4", [](SecretEnvelope& e) { e.version = 4; }, true, Code::malformedKeychainItem},
        EnvelopeCase{"Version0", [](SecretEnvelope& e) { e.version = 0; }, true, Code::malformedKeychainItem},
        EnvelopeCase{"Version2Refused", [](SecretEnvelope& e) { e.version = 2; }, false,
                     Code::legacyEnvelopeUnsupported},
        EnvelopeCase{"Version1Listed", [](SecretEnvelope& e) { e.version = 1; }, true, std::nullopt},
        EnvelopeCase{"Version2WithInvalidFoldersListed",
                     [](SecretEnvelope& e) {
                         e.version = 2;
                         invalidFolders(e);
                     },
                     true, std::nullopt}),
    byLabel);

TEST(EnvelopeSet, RefusesRepeatedIdsTooManyEnvelopesAndTwoActiveGlobalAlternatives) {
    std::vector<SecretEnvelope> envelopes(256, sampleEnvelope());
    for (auto& envelope : envelopes) envelope.metadata = metadataNamed("NAME", false);
    EXPECT_NO_THROW((void)EnvelopeItems::validate(envelopes, false));
    envelopes.push_back(sampleEnvelope());
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::validate(envelopes, false); }),
              Code::malformedKeychainItem);

    SecretEnvelope first = sampleEnvelope(metadataNamed("FIRST"));
    SecretEnvelope second = sampleEnvelope(metadataNamed("SECOND"));
    second.metadata.id = first.metadata.id;
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::validate({first, second}, false); }),
              Code::malformedKeychainItem);

    // Two active alternatives of one name: the scope analysis refuses, reported as malformed.
    const SecretEnvelope a = sampleEnvelope(metadataNamed("SAME"));
    const SecretEnvelope b = sampleEnvelope(metadataNamed("SAME"));
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::validate({a, b}, false); }),
              Code::malformedKeychainItem);
}

TEST(EnvelopeSet, DecodingChecksEverySizeBeforeDecodingAnything) {
    std::vector<SecretBytes> items;
    items.push_back(SecretBytes::copyOf(std::string_view("not json at all")));
    items.push_back(SecretBytes(524289));
    // The oversized second item is found before the first one is parsed.
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::decode(items, true); }),
              Code::malformedKeychainItem);
    items.pop_back();
    EXPECT_THROW((void)EnvelopeItems::decode(items, true), JsonDecodeError);
}

struct PayloadCase {
    const char* label;
    std::function<void(SecretPayloadV3&)> mutate;
    bool opens;
};

class PayloadCheck : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadCheck, AcceptsOnlyWhatMatchesTheMetadata) {
    const SecretEnvelope envelope = sampleEnvelope();
    SecretPayloadV3 payload;
    payload.value = SecretBytes::copyOf(std::string_view("value"));
    payload.accessPolicy = envelope.metadata.accessPolicy;
    payload.recordRevision = envelope.metadata.recordRevision;
    GetParam().mutate(payload);
    const SecretBytes plaintext = payload.canonicalEncoding();
    if (GetParam().opens) {
        EXPECT_EQ(EnvelopeSealer::decodePayload(plaintext, envelope), payload.value);
    } else {
        EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeSealer::decodePayload(plaintext, envelope); }),
                  Code::malformedKeychainItem);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadCheck,
    ::testing::Values(
        PayloadCase{"Plain", [](SecretPayloadV3&) {}, true},
        PayloadCase{"ValueAtLimit", [](SecretPayloadV3& p) { p.value = SecretBytes::copyOf(std::string(65536, 'v')); },
                    true},
        PayloadCase{"ValueOverLimit",
                    [](SecretPayloadV3& p) { p.value = SecretBytes::copyOf(std::string(65537, 'v')); }, false},
        PayloadCase{"ValueWithNul",
                    [](SecretPayloadV3& p) { p.value = SecretBytes::copyOf(std::string_view("a\0b", 3)); }, false},
        PayloadCase{"FormatVersion2", [](SecretPayloadV3& p) { p.formatVersion = 2; }, false},
        PayloadCase{"OtherRevision", [](SecretPayloadV3& p) { p.recordRevision = 2; }, false},
        PayloadCase{"OtherPolicy",
                    [](SecretPayloadV3& p) { p.accessPolicy = store_test::foldersPolicy({"/srv/app"}, 3); }, false}),
    byLabel);

TEST(PayloadCheck, PlaintextOfAnotherShapeIsADecodingError) {
    const SecretBytes plaintext = SecretBytes::copyOf(std::string_view("{\"formatVersion\":1}"));
    EXPECT_THROW((void)EnvelopeSealer::decodePayload(plaintext, sampleEnvelope()), JsonDecodeError);
}

}  // namespace
}  // namespace hushwarden
