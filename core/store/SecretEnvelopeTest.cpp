/*
 * Tests envelopes and payloads at each stage of their way through a store: the two JSON encodings,
 * the rules a set of envelopes must meet, decoding of raw items, and the match between an opened
 * payload and its metadata. Tables of cases mutate a valid sample, so a refusal comes from the
 * mutation. The decoder that remembers earlier reads is compared with a fresh decode of the same
 * items, before and after a second, different read. Nothing is encrypted here: sealed values are
 * filler bytes of a permitted length.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/testing/StoreTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using ::testing::HasSubstr;
using ::testing::Not;
using Code = HushwardenError::Code;

// Key and sealed value have permitted lengths, 65 bytes and 40, but arbitrary contents. The
// default metadata is made anew on each call, while copies of one sample share its id.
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
    // rfind with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(associated.rfind("{\"ephemeralPublicKey\":", 0), 0U);
    EXPECT_THAT(associated, Not(HasSubstr("sealedValue")));
    // The 13 characters are the whole tail from the comma to the closing brace, so version is the
    // last member.
    EXPECT_EQ(associated.substr(associated.size() - 13), ",\"version\":3}");

    envelope.unlockedEphemeralPublicKey.reset();
    EXPECT_EQ(hushwardenFailure([&] { (void)envelope.unlockedAssociatedDataEncoding(); }),
              Code::releaseProtectionUnavailable);
}

TEST(SecretEnvelopeEncoding, AnyStoredLayoutDecodesToTheAssociatedDataThatWasSealed) {
    // The values are ones a careless round trip would alter: folders not in sorted order, text
    // outside ASCII, fractional dates, and the largest 64-bit revision, which a double cannot hold
    // exactly.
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
    // The JSON now differs from the stored form by white space and one unknown member. Decoding
    // has to drop both, or the rebuilt associated data would no longer match what was sealed.
    const std::string pretty = json.dump(3);
    const SecretEnvelope decoded = SecretEnvelope::decode(pretty);
    EXPECT_EQ(decoded.associatedDataEncoding(), envelope.associatedDataEncoding());
    EXPECT_EQ(decoded.unlockedAssociatedDataEncoding(), envelope.unlockedAssociatedDataEncoding());
    EXPECT_EQ(decoded.canonicalEncoding(), envelope.canonicalEncoding());
    EXPECT_TRUE(decoded.metadata == metadata);

    // Null must count as absent for both fields, while the required sealedValue removed below is a
    // decoding error.
    json["unlockedEphemeralPublicKey"] = nullptr;
    json["unlockedSealedValue"] = nullptr;
    EXPECT_FALSE(SecretEnvelope::decode(json.dump()).hasUnlockedCopy());

    json.erase("sealedValue");
    EXPECT_THROW((void)SecretEnvelope::decode(json.dump()), JsonDecodeError);
}

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// The constraint limits this to types with a label, so other parameter types keep GoogleTest's own
// printing.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// allowingLegacy is passed on to validate; an empty expected means the envelope must be accepted.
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
    // A set of one, so rules about repeated ids or names cannot interfere.
    const std::vector<SecretEnvelope> envelopes{envelope};
    if (GetParam().expected) {
        EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::validate(envelopes, GetParam().allowingLegacy); }),
                  GetParam().expected);
    } else {
        EXPECT_NO_THROW((void)EnvelopeItems::validate(envelopes, GetParam().allowingLegacy));
    }
}

// The path is relative, which a stored policy may not have. Two cases share this: the current
// version is refused for it, while version 2 is still listed.
const auto invalidFolders = [](SecretEnvelope& e) {
    e.metadata.accessPolicy = SecretAccessPolicy::exactDirectories({ScopedDirectory("relative/path", 1, 1)});
};

// Limits are tested on both sides: sealed values of 28 and 524288 bytes pass, 27 and 524289 fail;
// a public key has exactly 65 bytes; a note of 80 characters passes, 81 or none fail; a creation
// date at 1970 passes, a millisecond earlier fails. Versions 0 and 4 are malformed even when
// legacy ones are allowed, whereas version 2 gets its own code when they are not.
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
                         // The key is valid and both fields are present, so the copy's length of
                         // 27 is what fails.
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
                         // A legacy envelope is only listed, so its invalid folders must not make
                         // the whole read fail.
                         e.version = 2;
                         invalidFolders(e);
                     },
                     true, std::nullopt}),
    byLabel);

TEST(EnvelopeSet, RefusesRepeatedIdsTooManyEnvelopesAndTwoActiveGlobalAlternatives) {
    std::vector<SecretEnvelope> envelopes(256, sampleEnvelope());
    // The 256 copies share one id until this gives each its own metadata. They also share one
    // name, which is accepted here but refused for the SAME pair below, made without the false
    // argument.
    for (auto& envelope : envelopes) envelope.metadata = metadataNamed("NAME", false);
    EXPECT_NO_THROW((void)EnvelopeItems::validate(envelopes, false));
    // The 257th has its own id and another name, so only the count is over the limit.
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
    // One byte over the item limit. If items were parsed as they came, the first would raise
    // JsonDecodeError and this size would go unnoticed.
    items.push_back(SecretBytes(524289));
    // The oversized second item is found before the first one is parsed.
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeItems::decode(items, true); }),
              Code::malformedKeychainItem);
    // With the oversized item gone, the parse error of the first one surfaces.
    items.pop_back();
    EXPECT_THROW((void)EnvelopeItems::decode(items, true), JsonDecodeError);
}

// What a decode of store items gave: the records as bytes and associated data, or the
// failure's type and sentence.
struct DecodeAnswer {
    // A flat list: each record adds its bytes, its digest, its canonical encoding and its
    // associated data, plus a fifth element when it has an unlocked copy.
    std::vector<std::vector<unsigned char>> records;
    std::string failure;
    bool operator==(const DecodeAnswer&) const = default;
};

// Runs a decode and flattens its result, so two decoders can be compared with ==. The data
// callback supplies associated data for the primary value or, with true, for the copy. An
// exception from either callback ends up in failure, and records gathered before it are kept.
DecodeAnswer answerOf(const std::function<std::vector<StoredSecretEnvelope>()>& decode,
                      const std::function<std::vector<unsigned char>(const StoredSecretEnvelope&, bool)>& data) {
    DecodeAnswer answer;
    try {
        for (const auto& record : decode()) {
            answer.records.push_back(record.encoded);
            answer.records.emplace_back(record.digest.begin(), record.digest.end());
            answer.records.push_back(record.envelope.canonicalEncoding());
            answer.records.push_back(data(record, false));
            if (record.envelope.hasUnlockedCopy()) answer.records.push_back(data(record, true));
        }
    } catch (const std::exception& error) {
        // typeid of the caught reference gives the dynamic type, so two error classes with the
        // same message still compare as different.
        answer.failure = std::string(typeid(error).name()) + ": " + error.what();
    }
    return answer;
}

// Items and accounts belong together by position. The account is given separately from the record,
// so a case can file an envelope under an id that is not its own.
EnvelopeItemList itemsUnder(const std::vector<std::pair<std::string, const StoredSecretEnvelope*>>& items) {
    EnvelopeItemList list;
    for (const auto& [account, record] : items) {
        list.items.push_back(SecretBytes::copyOf(record->encoded));
        list.accounts.push_back(account);
    }
    return list;
}

std::string accountOf(const StoredSecretEnvelope& record) { return record.envelope.metadata.id.uuidString(); }

struct RereadCase {
    const char* label;
    // The second read, after a read of ALPHA and BETA under their own ids.
    std::function<EnvelopeItemList(const StoredSecretEnvelope& alpha, const StoredSecretEnvelope& alphaEdited,
                                   const StoredSecretEnvelope& beta)>
        second;
};

class RememberedDecode : public ::testing::TestWithParam<RereadCase> {};

// A store remembers the envelopes it decoded by the bytes read; whatever it decoded
// before, a read answers exactly as a fresh decode of the same items, failures included,
// and so does the associated data it keeps for them.
TEST_P(RememberedDecode, AnswersAsAFreshDecode) {
    // The store stays empty: the lists go straight to decodeRead, and items is the object that
    // remembers.
    testing::InMemoryItemStore memory;
    EnvelopeItems items(memory);
    SecretEnvelope withCopy = sampleEnvelope(metadataNamed("ALPHA"));
    // ALPHA has an unlocked copy and BETA has none, so both kinds of associated data are compared.
    withCopy.unlockedEphemeralPublicKey.emplace(65, 4);
    withCopy.unlockedSealedValue.emplace(28, 1);
    const StoredSecretEnvelope alpha = StoredSecretEnvelope::encoding(withCopy);
    SecretEnvelope edited = withCopy;
    // The id stays and the revision changes, so the edit has other bytes under the same account.
    edited.metadata.recordRevision += 1;
    const StoredSecretEnvelope alphaEdited = StoredSecretEnvelope::encoding(edited);
    const StoredSecretEnvelope beta = StoredSecretEnvelope::encoding(sampleEnvelope(metadataNamed("BETA")));

    const auto remembered = [&](const EnvelopeItemList& list) {
        return answerOf(
            [&] { return items.decodeRead(list, false); },
            [&](const StoredSecretEnvelope& record, bool copy) { return items.associatedData(record, copy); });
    };
    const auto fresh = [](const EnvelopeItemList& list) {
        return answerOf([&] { return EnvelopeItems::decode(list, false); },
                        [](const StoredSecretEnvelope& record, bool copy) {
                            return copy ? record.envelope.unlockedAssociatedDataEncoding()
                                        : record.envelope.associatedDataEncoding();
                        });
    };
    const EnvelopeItemList first = itemsUnder({{accountOf(alpha), &alpha}, {accountOf(beta), &beta}});
    ASSERT_EQ(remembered(first), fresh(first));
    // Two equal failures would satisfy the check above and leave nothing remembered, so the first
    // read must succeed.
    ASSERT_TRUE(fresh(first).failure.empty());

    const EnvelopeItemList second = GetParam().second(alpha, alphaEdited, beta);
    EXPECT_EQ(remembered(second), fresh(second));
    // And once more, now that the second read is what is remembered.
    EXPECT_EQ(remembered(first), fresh(first));
}

INSTANTIATE_TEST_SUITE_P(
    SecondReads, RememberedDecode,
    ::testing::Values(
        RereadCase{"TheSameItems",
                   [](const auto& alpha, const auto&, const auto& beta) {
                       return itemsUnder({{accountOf(alpha), &alpha}, {accountOf(beta), &beta}});
                   }},
        RereadCase{"OneItemRewritten",
                   [](const auto&, const auto& alphaEdited, const auto& beta) {
                       return itemsUnder({{accountOf(alphaEdited), &alphaEdited}, {accountOf(beta), &beta}});
                   }},
        RereadCase{"ItemsSwappedBetweenNames",
                   [](const auto& alpha, const auto&, const auto& beta) {
                       // Both byte strings were read before, only under the other account. A
                       // memory that looked at bytes alone would miss the mismatch.
                       return itemsUnder({{accountOf(beta), &alpha}, {accountOf(alpha), &beta}});
                   }},
        RereadCase{"AnItemCopiedUnderASecondName",
                   [](const auto& alpha, const auto&, const auto& beta) {
                       // Known bytes again, but now one id appears twice and the third account is
                       // not the id inside.
                       return itemsUnder({{accountOf(alpha), &alpha},
                                          {accountOf(beta), &beta},
                                          {Uuid::random().uuidString(), &alpha}});
                   }},
        RereadCase{"AnItemDamaged",
                   [](const auto& alpha, const auto&, const auto& beta) {
                       EnvelopeItemList list = itemsUnder({{accountOf(alpha), &alpha}, {accountOf(beta), &beta}});
                       // Drops the closing brace, so the item is one byte short of remembered
                       // bytes and no longer parses.
                       list.items[0] = SecretBytes::copyOf(std::span(alpha.encoded).first(alpha.encoded.size() - 1));
                       return list;
                   }},
        RereadCase{"AnItemGone",
                   [](const auto&, const auto&, const auto& beta) { return itemsUnder({{accountOf(beta), &beta}}); }},
        RereadCase{"OneNameTooFew",
                   [](const auto& alpha, const auto&, const auto& beta) {
                       EnvelopeItemList list = itemsUnder({{accountOf(alpha), &alpha}, {accountOf(beta), &beta}});
                       // Two items but one account, so pairing by position runs out of accounts.
                       list.accounts.pop_back();
                       return list;
                   }}),
    byLabel);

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
    // Policy and revision are copied from the metadata so that the unchanged payload opens. The
    // mutation comes before encoding and therefore sits inside the plaintext.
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

// A value may have 65536 bytes but not 65537. The NUL case passes its length of 3 explicitly,
// because a plain C string would end after "a". The revision and policy cases are well formed by
// themselves and fail only by disagreeing with the envelope's metadata.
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
    // The format version is right but the other three members are missing. That is reported as
    // JsonDecodeError, unlike the mismatches above, which give malformedKeychainItem.
    const SecretBytes plaintext = SecretBytes::copyOf(std::string_view("{\"formatVersion\":1}"));
    EXPECT_THROW((void)EnvelopeSealer::decodePayload(plaintext, sampleEnvelope()), JsonDecodeError);
}

}  // namespace
}  // namespace hushwarden
