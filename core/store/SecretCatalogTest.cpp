/*
 * Tests a signed catalog of stored records: which side of a prepared transition the records on
 * hand select, which contents validation refuses, and how encoding and verification hold a catalog
 * to a single byte form. The first two run tables of labelled cases through one body each. The
 * encoding and signature tests build catalogs by hand, encode or sign them, and read them back.
 * Small builders supply defaults, so a case spells out little beyond what it varies.
 */
#include <cstdio>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/store/testing/StoreTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;

// The parse result is dereferenced unchecked, so id must be a well-formed UUID literal. The digest
// is one byte repeated 32 times, the length of a SHA-256 digest.
SecretCatalogEntry entry(const char* id, std::uint64_t revision = 1, unsigned char digestByte = 0x11) {
    return {*Uuid::parse(id), revision, std::vector<unsigned char>(32, digestByte)};
}

// The two differ only in their id, and kFirst sorts before kSecond. Cases rely on that order to
// build valid and descending lists.
const SecretCatalogEntry kFirst = entry("10000000-0000-4000-8000-000000000000");
const SecretCatalogEntry kSecond = entry("20000000-0000-4000-8000-000000000000");

// The flag has three states, absent, false and true, and defaults to false rather than absent.
// Cases tell the last two apart from absent, so pass std::nullopt explicitly where absence is
// meant.
SecretCatalogSnapshot snapshot(std::uint64_t generation, std::vector<SecretCatalogEntry> entries,
                               std::optional<SecretReleaseProtectionSettings> settings = std::nullopt,
                               std::optional<bool> flag = false) {
    return {generation, std::move(entries), std::move(settings), flag};
}

// The while-unlocked level needs the 32 bytes in the last member; the InvalidSettings resolution
// case leaves them out and is refused. The confirmation level goes without them.
SecretReleaseProtectionSettings unlockedSettings(std::uint64_t revision) {
    return {1, revision, Level::whileUnlocked, std::vector<unsigned char>(32, 0x77)};
}
SecretReleaseProtectionSettings confirmationSettings(std::uint64_t revision) {
    return {1, revision, Level::requireConfirmation, std::nullopt};
}

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// structs. Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

enum class Side { oldSide, newSide };

// The alternative held by expected selects the check: a Side means resolution returns that whole
// snapshot, a Code means it throws.
struct ResolutionCase {
    const char* label;
    SecretCatalogTransition transition;
    std::vector<SecretCatalogEntry> records;
    std::variant<Side, Code> expected;
};

class PreparedResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(PreparedResolution, FollowsTheRecords) {
    const ResolutionCase& c = GetParam();
    if (std::holds_alternative<Side>(c.expected)) {
        const SecretCatalogSnapshot resolved = SignedCatalog::resolvePreparedTransition(c.transition, c.records);
        EXPECT_EQ(resolved, std::get<Side>(c.expected) == Side::oldSide ? c.transition.oldSnapshot
                                                                          : c.transition.newSnapshot);
    } else {
        EXPECT_EQ(hushwardenFailure([&] { (void)SignedCatalog::resolvePreparedTransition(c.transition, c.records); }),
                  std::get<Code>(c.expected));
    }
}

// Where the entries differ, the records decide: {kFirst} gives generation 5, {kFirst, kSecond}
// gives 6, and {kSecond} alone or the pair reversed fails. Where the entries agree, the side that
// requires confirmation wins, with absent settings counting as confirmation; two sides of the same
// level leave nothing to choose by and fail. The flag may go from true to false, but raising it or
// dropping it to absent fails even though the empty records match the new side.
INSTANTIATE_TEST_SUITE_P(
    Transitions, PreparedResolution,
    ::testing::Values(
        ResolutionCase{"ItemNeverChanged", {snapshot(5, {kFirst}), snapshot(6, {kFirst, kSecond})}, {kFirst}, Side::oldSide},
        ResolutionCase{"ItemChanged", {snapshot(5, {kFirst}), snapshot(6, {kFirst, kSecond})}, {kFirst, kSecond},
                       Side::newSide},
        ResolutionCase{"NeitherSide", {snapshot(5, {kFirst}), snapshot(6, {kFirst, kSecond})}, {kSecond},
                       Code::secretCatalogIntegrityFailure},
        ResolutionCase{"ToWhileUnlockedKeepsConfirmation",
                       {snapshot(5, {kFirst}), snapshot(6, {kFirst}, unlockedSettings(2))}, {kFirst}, Side::oldSide},
        ResolutionCase{"ToConfirmationTakesConfirmation",
                       {snapshot(5, {kFirst}, unlockedSettings(2)), snapshot(6, {kFirst}, confirmationSettings(3))},
                       {kFirst}, Side::newSide},
        ResolutionCase{"ToNoSettingsFromWhileUnlocked",
                       {snapshot(5, {}, unlockedSettings(2)), snapshot(6, {})}, {}, Side::newSide},
        ResolutionCase{"WhileUnlockedOnBothSides",
                       {snapshot(5, {kFirst}, unlockedSettings(2)), snapshot(6, {kFirst}, unlockedSettings(3))},
                       {kFirst}, Code::secretCatalogIntegrityFailure},
        ResolutionCase{"ConfirmationOnBothSides",
                       {snapshot(5, {kFirst}), snapshot(6, {kFirst}, confirmationSettings(2))}, {kFirst},
                       Code::secretCatalogIntegrityFailure},
        ResolutionCase{"FlagDropped", {snapshot(5, {kFirst}, std::nullopt, true), snapshot(6, {}, std::nullopt, std::nullopt)},
                       {}, Code::secretCatalogIntegrityFailure},
        ResolutionCase{"FlagRaised", {snapshot(5, {kFirst}), snapshot(6, {}, std::nullopt, true)}, {},
                       Code::secretCatalogIntegrityFailure},
        ResolutionCase{"FlagCleared", {snapshot(5, {kFirst}, std::nullopt, true), snapshot(6, {})}, {}, Side::newSide},
        ResolutionCase{"InvalidSettings",
                       {snapshot(5, {kFirst}), snapshot(6, {kFirst}, SecretReleaseProtectionSettings{1, 2, Level::whileUnlocked, {}})},
                       {kFirst}, Code::releaseProtectionUnavailable},
        ResolutionCase{"RecordsOutOfOrder", {snapshot(5, {kFirst}), snapshot(6, {kFirst, kSecond})}, {kSecond, kFirst},
                       Code::secretCatalogIntegrityFailure}),
    byLabel);

struct ContentCase {
    const char* label;
    std::function<void(SecretCatalogContent&)> mutate;
    std::optional<Code> expected;
};

class ContentRule : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ContentRule, Validates) {
    SecretCatalogContent content;
    content.signingPublicKeyDigest.assign(32, 0x33);
    // Generation 6 follows 5 and the sides differ, so this start is valid. The Prepared case
    // leaves it untouched to show that, which ties the refusals to their mutations.
    content.state = SecretCatalogState::prepared({snapshot(5, {kFirst}), snapshot(6, {kFirst, kSecond})});
    GetParam().mutate(content);
    if (GetParam().expected) {
        EXPECT_EQ(hushwardenFailure([&] { SignedCatalog::validateContent(content); }), GetParam().expected);
    } else {
        EXPECT_NO_THROW(SignedCatalog::validateContent(content));
    }
}

// Turns a change of a transition into a change of a content by altering a copy and preparing a new
// state from it. The change may touch both sides, as GenerationExhausted does. It is captured by
// value because the inner lambda runs after the outer call has returned.
const auto withNewSnapshot = [](std::function<void(SecretCatalogTransition&)> change) {
    return [change](SecretCatalogContent& content) {
        SecretCatalogTransition transition = content.state.transition();
        change(transition);
        content.state = SecretCatalogState::prepared(transition);
    };
};

// The new generation must be one above the old, so 5 to 7 is refused. Entries must ascend strictly
// by id: a repeat is refused like a reversal. Invalid settings are reported under their own code,
// releaseProtectionUnavailable.
INSTANTIATE_TEST_SUITE_P(
    Contents, ContentRule,
    ::testing::Values(
        ContentCase{"Prepared", [](auto&) {}, std::nullopt},
        ContentCase{"FormatVersion2", [](auto& c) { c.formatVersion = 2; }, Code::secretCatalogIntegrityFailure},
        ContentCase{"SchemaFloor2", [](auto& c) { c.schemaFloor = 2; }, Code::secretCatalogIntegrityFailure},
        ContentCase{"ShortKeyDigest", [](auto& c) { c.signingPublicKeyDigest.pop_back(); },
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"DescendingEntries",
                    [](auto& c) { c.state = SecretCatalogState::committed(snapshot(1, {kSecond, kFirst})); },
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"RepeatedEntry", [](auto& c) { c.state = SecretCatalogState::committed(snapshot(1, {kFirst, kFirst})); },
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"RevisionZero",
                    [](auto& c) {
                        c.state = SecretCatalogState::committed(snapshot(1, {entry("10000000-0000-4000-8000-000000000000", 0)}));
                    },
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"ShortEntryDigest",
                    [](auto& c) {
                        auto shortDigest = kFirst;
                        shortDigest.envelopeDigest.pop_back();
                        c.state = SecretCatalogState::committed(snapshot(1, {shortDigest}));
                    },
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"GenerationSkipped", withNewSnapshot([](auto& tr) { tr.newSnapshot.generation = 7; }),
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"GenerationExhausted",
                    withNewSnapshot([](auto& tr) {
                        // The largest 64-bit value plus one wraps to 0, so a bare test of old + 1
                        // == new would accept this pair. It must be refused all the same.
                        tr.oldSnapshot.generation = std::numeric_limits<std::uint64_t>::max();
                        tr.newSnapshot.generation = 0;
                    }),
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"SidesEqual", withNewSnapshot([](auto& tr) { tr.newSnapshot = tr.oldSnapshot; }),
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"FlagRaised", withNewSnapshot([](auto& tr) { tr.newSnapshot.legacyActiveScopeCompatibility = true; }),
                    Code::secretCatalogIntegrityFailure},
        ContentCase{"InvalidSettings",
                    [](auto& c) {
                        c.state = SecretCatalogState::committed(snapshot(1, {}, confirmationSettings(0)));
                    },
                    Code::releaseProtectionUnavailable}),
    byLabel);

// The catalog's text is written directly; it must be, byte for byte, what the general
// canonical writer makes of the same records, in every shape a catalog takes.
TEST(CatalogEncoding, IsTheCanonicalEncodingOfItsRecords) {
    std::vector<SecretCatalogEntry> full;
    for (int i = 0; i < 256; ++i) {
        char id[37];
        // i * 16777 grows with i, so the ids ascend as a catalog requires: i = 1 puts 00004189 in
        // front, i = 255 puts 00414777.
        std::snprintf(id, sizeof id, "%08X-0000-4000-8000-%012X", i * 16777, i);
        // Revisions run from 1 to 17523466567936, past what 32 bits hold, and the digests go
        // through all 256 byte values.
        full.push_back(entry(id, 1 + static_cast<std::uint64_t>(i) * 0x1000000001ULL, static_cast<unsigned char>(i)));
    }
    const std::vector<SecretCatalogState> states{
        SecretCatalogState::committed(snapshot(0, {})),
        SecretCatalogState::committed(snapshot(std::numeric_limits<std::uint64_t>::max(), full, std::nullopt,
                                               std::nullopt)),
        SecretCatalogState::committed(snapshot(4, {kFirst, kSecond}, confirmationSettings(2), true)),
        SecretCatalogState::prepared({snapshot(7, full, unlockedSettings(std::numeric_limits<std::uint64_t>::max())), snapshot(8, {kFirst}, unlockedSettings(3))}),
        SecretCatalogState::prepared({snapshot(1, {}, std::nullopt, std::nullopt), snapshot(2, full)}),
    };
    for (const auto& state : states) {
        SecretCatalogContent content;
        content.signingPublicKeyDigest = std::vector<unsigned char>(32, 0xFF);
        content.state = state;
        const nlohmann::json tree{{"formatVersion", content.formatVersion},
                                  {"schemaFloor", content.schemaFloor},
                                  {"signingPublicKeyDigest", JsonWrite::base64(content.signingPublicKeyDigest)},
                                  {"state", state.toJson()}};
        const std::string expected = CanonicalJson::encode(tree);
        EXPECT_EQ(textOf(content.canonicalEncoding()), expected);
        EXPECT_EQ(SecretCatalogContent::decode(expected).state, state);

        const std::vector<unsigned char> body(expected.begin(), expected.end());
        // The signature is not verified here, so any 64 bytes do. Three bytes of 0xFB encode as
        // "+/v7", which puts slashes in the outer text as well.
        const SignedSecretCatalog catalog{body, std::vector<unsigned char>(64, 0xFB)};
        const nlohmann::json outer{{"signedContent", JsonWrite::base64(catalog.signedContent)},
                                   {"signature", JsonWrite::base64(catalog.signature)}};
        EXPECT_EQ(textOf(catalog.canonicalEncoding()), CanonicalJson::encode(outer));
    }
}

// Catalogs made by hand and signed with the store's own key, so that only the property
// under test is wrong.
class CatalogVerification : public ::testing::Test {
protected:
    CatalogVerification() : key_(world_.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage)) {}

    static std::vector<unsigned char> digestOf(const DeviceKey& key) {
        const Sha256Digest digest = Sha256::hash(key.publicKeyBytes());
        return {digest.begin(), digest.end()};
    }

    // The pinned key is chosen apart from the key given to sign, so a test can pin one key and
    // sign with another.
    SecretCatalogContent content(const DeviceKey& pinnedKey) const {
        SecretCatalogContent result;
        result.signingPublicKeyDigest = digestOf(pinnedKey);
        // 0xFF digests encode as "////...": the content holds slashes to escape.
        result.state = SecretCatalogState::committed(
            snapshot(3, {entry("10000000-0000-4000-8000-000000000000", 1, 0xFF)}));
        return result;
    }

    // Signs the domain label followed by the content, but stores only the content and the
    // signature, so a verifier has to put the label back in front. With withLabel false the
    // signature fits the bare content only. The content is taken as raw bytes, so text that is not
    // canonical can be signed too.
    static std::vector<unsigned char> sign(const DeviceSigningKey& key, const std::vector<unsigned char>& signedContent,
                                           bool withLabel = true) {
        std::vector<unsigned char> message;
        if (withLabel) message.assign(secretCatalogDomainLabel.begin(), secretCatalogDomainLabel.end());
        message.insert(message.end(), signedContent.begin(), signedContent.end());
        const P256Signature signature = key.signature(message);
        const SignedSecretCatalog catalog{signedContent, std::vector<unsigned char>(signature.begin(), signature.end())};
        return catalog.canonicalEncoding();
    }

    std::optional<Code> verify(const std::vector<unsigned char>& data) const {
        return testing::thrownCode<HushwardenError>([&] { (void)SignedCatalog::verify(data, *key_); });
    }

    // Declared before key_ because the constructor takes key_ from it: members are built in
    // declaration order and destroyed in reverse.
    store_test::StoreWorld world_;
    std::unique_ptr<DeviceSigningKey> key_;
};

TEST_F(CatalogVerification, AcceptsOnlyTheCanonicalLabelledContentSignedByThePinnedKey) {
    const std::vector<unsigned char> canonical = content(*key_).canonicalEncoding();
    // Without a slash in the text, the escaped variant below would equal the canonical one and be
    // rightly accepted.
    ASSERT_NE(textOf(canonical).find("//"), std::string::npos);
    EXPECT_EQ(verify(sign(*key_, canonical)), std::nullopt);

    // Same JSON value, other bytes, and a signature that fits those bytes: only the demand for one
    // canonical form can refuse it. The indented text below works the same way.
    const auto escaped = CanonicalJson::encode(nlohmann::json::parse(textOf(canonical)), {.escapeSlash = true});
    EXPECT_EQ(verify(sign(*key_, {escaped.begin(), escaped.end()})), Code::secretCatalogIntegrityFailure);
    const auto spaced = nlohmann::json::parse(textOf(canonical)).dump(1);
    EXPECT_EQ(verify(sign(*key_, {spaced.begin(), spaced.end()})), Code::secretCatalogIntegrityFailure);
    auto extended = nlohmann::json::parse(textOf(canonical));
    // Whatever its text says, this member is covered by the signature, and the text is canonical
    // JSON. The refusal has to come from the extra member itself.
    extended["note"] = "unsigned extra";
    const auto extendedText = CanonicalJson::encode(extended);
    EXPECT_EQ(verify(sign(*key_, {extendedText.begin(), extendedText.end()})), Code::secretCatalogIntegrityFailure);

    EXPECT_EQ(verify(sign(*key_, canonical, false)), Code::secretCatalogIntegrityFailure);

    const auto other = world_.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
    // This catalog is consistent in itself, but its key is not key_. In the next check key_ signs
    // and the signature holds, yet the content pins the other key's digest.
    EXPECT_EQ(verify(sign(*other, content(*other).canonicalEncoding())), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(verify(sign(*key_, content(*other).canonicalEncoding())), Code::secretCatalogIntegrityFailure);

    // The outer record is held to its one byte form as well.
    const auto signedData = sign(*key_, canonical);
    const auto outerSpaced = nlohmann::json::parse(textOf(signedData)).dump(1);
    EXPECT_EQ(verify({outerSpaced.begin(), outerSpaced.end()}), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(verify({}), Code::secretCatalogIntegrityFailure);
}

// A store remembers the form of the catalog it verified; the key is still asked at every
// verification, so each step answers exactly as a fresh verification, whatever came before.
TEST_F(CatalogVerification, AFormVerifiedBeforeIsStillCheckedAgainstTheKeyEveryTime) {
    SignedCatalog catalog(world_.items);
    const auto other = world_.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
    const std::vector<unsigned char> good = sign(*key_, content(*key_).canonicalEncoding());
    const std::vector<unsigned char> foreign = sign(*other, content(*other).canonicalEncoding());
    const std::vector<unsigned char> unlabelled = sign(*key_, content(*key_).canonicalEncoding(), false);
    struct Step {
        const char* label;
        // The empty step binds this to a temporary, which lives as long as the array because
        // brace-initializing an aggregate extends its lifetime.
        const std::vector<unsigned char>& data;
        const DeviceSigningKey& key;
        bool accepted;
    };
    // The order matters. The accepted catalog is followed by the same bytes under another key,
    // which a memory keyed by bytes alone would accept. It then returns after refusals and after
    // another accepted catalog, neither of which may change its answer.
    const Step steps[] = {
        {"verified", good, *key_, true},        {"same bytes, another key", good, *other, false},
        {"verified again", good, *key_, true},  {"another store's catalog", foreign, *key_, false},
        {"its own key", foreign, *other, true}, {"unlabelled", unlabelled, *key_, false},
        {"empty", {}, *key_, false},            {"verified once more", good, *key_, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        const auto remembered =
            testing::thrownCode<HushwardenError>([&] { (void)catalog.verifyRead(step.data, step.key); });
        const auto fresh =
            testing::thrownCode<HushwardenError>([&] { (void)SignedCatalog::verify(step.data, step.key); });
        EXPECT_EQ(remembered, fresh);
        // Comparing the two answers alone would pass if both were wrong in the same way.
        EXPECT_EQ(remembered, step.accepted ? std::nullopt : std::optional(Code::secretCatalogIntegrityFailure));
        if (step.accepted) {
            // These bytes were accepted just above, so this read meets a form already verified and
            // must still return the same state.
            EXPECT_EQ(catalog.verifyRead(step.data, step.key).state, SignedCatalog::verify(step.data, step.key).state);
        }
    }
}

}  // namespace
}  // namespace hushwarden
