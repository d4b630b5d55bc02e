/*
 * Checks how a signed audit head is built, stored, loaded back and refused. A head starts as
 * AuditAnchorContent, is signed and packed into item bytes by the fixture, and goes through
 * loadHead, which has to return the same content or raise an integrity failure. The parameterized
 * refusal tests change the content or its text before signing, so the signature holds and the rule
 * under test is left to catch the change. Separate tests spoil the signature and the outer item.
 * Keys and chain ids live in the fixture and stay the same within a test, so content built twice
 * compares equal.
 */
#include "core/activity/AuditChainHead.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/activity/testing/AuditRecordReference.h"
#include "core/activity/testing/AuditTestSupport.h"
#include "core/model/CanonicalJson.h"

namespace hushwarden {
namespace {

using namespace audit_test;

// Has the length of a SHA-256 digest, so it passes the length rules; different fill bytes keep the
// digests of different records apart.
Bytes digestOf(unsigned char fill) { return Bytes(32, fill); }

class AuditHead : public ::testing::Test {
protected:
    // Gives a plain valid head with records: slot a, sequence 7, no checkpoint and no pending
    // move.
    AuditAnchorContent content() const {
        AuditAnchorContent c;
        c.chainID = chainID;
        c.lastSequence = 7;
        c.lastRecordDigest = digestOf(0xA7);
        // The digests must belong to the keys that load() passes, because loadHead refuses a head
        // that names other keys.
        const Sha256Digest encryption = AuditHeadFormat::publicKeyDigest(keys.encryptionPublic());
        const Sha256Digest signing = AuditHeadFormat::publicKeyDigest(keys.signingPublic());
        c.encryptionPublicKeyDigest.assign(encryption.begin(), encryption.end());
        c.signingPublicKeyDigest.assign(signing.begin(), signing.end());
        return c;
    }

    // A move under way: the old chain in slot a, its replacement in slot b.
    AuditAnchorContent retiring() const {
        AuditAnchorContent c = content();
        // A pending move is accepted only in a head that requires verification; the
        // PendingWithoutVerification case clears this flag alone.
        c.requiresActivityVerification = true;
        AuditPendingRetention pending;
        // The content's own head must equal one of the two heads of the move. Here it is the old
        // one, at sequence 7.
        pending.oldHead = c.currentHead();
        pending.newHead = AuditChainHead{AuditLogSlot::b, newChainId, 3, digestOf(0xB3), {}};
        // Taken once oldHead is complete: a later change to oldHead would leave the new head with
        // a checkpoint that does not match.
        const Sha256Digest checkpoint = AuditHeadFormat::checkpointDigest(pending.oldHead);
        pending.newHead.retirementCheckpointDigest.assign(checkpoint.begin(), checkpoint.end());
        c.pendingRetention = pending;
        return c;
    }

    Bytes itemOf(const AuditAnchorContent& c) const {
        return AuditHeadFormat::itemValue(AuditHeadFormat::signedAnchor(c, keys.sign()));
    }

    // A head whose content is exactly `text`, validly signed.
    Bytes itemOverText(const std::string& text, const P256PrivateKey* signer = nullptr) const {
        // Bypasses toJson, so the signed text need not be canonical, or even JSON. The outer
        // anchor is still written by itemValue, which leaves the inner text as the sole oddity.
        AuditAnchor anchor;
        anchor.signedContent = bytesCopyOf(text);
        const P256Signature signature = (signer ? *signer : keys.signing).sign(anchor.signedContent);
        anchor.signature.assign(signature.begin(), signature.end());
        return AuditHeadFormat::itemValue(anchor);
    }

    LoadedAuditHead load(const Bytes& item) const {
        return AuditHeadFormat::loadHead(item, keys.encryptionPublic(), keys.signingPublic());
    }

    TestKeys keys;
    Uuid chainID = Uuid::random();
    Uuid newChainId = Uuid::random();
};

TEST_F(AuditHead, EveryCurrentFormRoundTripsThroughTheItem) {
    AuditAnchorContent moved = retiring();
    moved.activeSlot = AuditLogSlot::b;  // second step of the move: the new chain is current
    // These fields must move together with the slot. If one kept the old chain's value, the
    // current head would match neither side of the pending move.
    moved.chainID = moved.pendingRetention->newHead.chainID;
    moved.lastSequence = moved.pendingRetention->newHead.lastSequence;
    moved.lastRecordDigest = moved.pendingRetention->newHead.lastRecordDigest;
    moved.retirementCheckpointDigest = moved.pendingRetention->newHead.retirementCheckpointDigest;
    ASSERT_EQ(moved.currentHead(), moved.pendingRetention->newHead);

    AuditAnchorContent empty = content();
    // Sequence 0 and an empty digest go together; either one without the other is refused.
    empty.lastSequence = 0;
    empty.lastRecordDigest.clear();

    for (const AuditAnchorContent& original : {content(), empty, retiring(), moved}) {
        const Bytes item = itemOf(original);
        const LoadedAuditHead loaded = load(item);
        EXPECT_EQ(loaded.content, original);
        EXPECT_FALSE(loaded.requiresUpgrade);
        // The anchor and its content are each their own canonical writing.
        const AuditAnchor anchor = AuditHeadFormat::decodeItemValue(item);
        EXPECT_TRUE(CanonicalJson::isCanonical(textOf(anchor.signedContent)));
        // Decodes the signed text without loadHead, which shows that the text itself holds all the
        // fields.
        EXPECT_EQ(AuditHeadFormat::anchorContentFromJson(CanonicalJson::parse(textOf(anchor.signedContent))),
                  original);
    }
}

TEST_F(AuditHead, WritesMembersInTheirFixedOrder) {
    AuditAnchorContent c = content();
    // Given in lower case but expected in upper case below, since writing an id settles its letter
    // case.
    c.chainID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    c.lastSequence = 0;
    c.lastRecordDigest.clear();
    c.encryptionPublicKeyDigest = digestOf(0);
    c.signingPublicKeyDigest = digestOf(0);
    const std::string zeros = Base64::encode(digestOf(0));
    // The expected text has no pendingRetention member: a head without a move leaves it out, and
    // the NullPendingRetention case refuses an explicit null.
    EXPECT_EQ(textOf(AuditRecordReference::canonicalJson(AuditHeadFormat::toJson(c))),
              R"({"activeSlot":"a","chainID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","encryptionPublicKeyDigest":")" +
                  zeros + R"(","lastRecordDigest":"","lastSequence":0,"requiresActivityVerification":false,)"
                          R"("retirementCheckpointDigest":"","signingPublicKeyDigest":")" +
                  zeros + R"(","version":2})");
}

TEST_F(AuditHead, UpgradesBothVersion1FormsToTheCurrentOne) {
    const AuditAnchorContent current = content();
    LegacyAuditAnchorContent legacy;
    legacy.chainID = current.chainID;
    legacy.lastSequence = current.lastSequence;
    legacy.lastRecordDigest = current.lastRecordDigest;
    legacy.encryptionPublicKeyDigest = current.encryptionPublicKeyDigest;
    legacy.signingPublicKeyDigest = current.signingPublicKeyDigest;
    // Differs from the default, so the comparison shows that the flag is carried over.
    legacy.requiresActivityVerification = true;
    const LoadedAuditHead fromLegacy =
        load(itemOverText(textOf(AuditRecordReference::canonicalJson(AuditHeadFormat::toJson(legacy)))));
    AuditAnchorContent expected = current;
    expected.requiresActivityVerification = true;
    EXPECT_EQ(fromLegacy.content, expected);  // version 2, slot a, no checkpoint, nothing pending
    EXPECT_TRUE(fromLegacy.requiresUpgrade);

    // The ten-field form at version 1 keeps its slot, checkpoint and pending move; loading changes
    // just the version.
    AuditAnchorContent tenFieldsVersion1 = retiring();
    tenFieldsVersion1.version = 1;
    const LoadedAuditHead fromTenFields = load(itemOf(tenFieldsVersion1));
    EXPECT_EQ(fromTenFields.content, retiring());
    EXPECT_TRUE(fromTenFields.requiresUpgrade);
}

struct HeadCase {
    const char* label;
    std::function<void(AuditAnchorContent&)> change;
};

class HeadContentRules : public AuditHead, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadContentRules, RefusesAHeadThatBreaksAFieldOrRetentionRule) {
    // Cases about the current chain's own fields drop the pending move first. Otherwise the
    // changed head would match neither side of the move, and that mismatch could cause the refusal
    // instead. PendingCurrentIsNeither does this on purpose: sequence 8, against 7 in the old head
    // and 3 in the new.
    AuditAnchorContent c = retiring();
    GetParam().change(c);
    expectIntegrityFailure([&] { (void)load(itemOf(c)); });
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HeadContentRules,
    ::testing::Values(
        HeadCase{"Version3", [](auto& c) { c.version = 3; }},
        HeadCase{"Version0", [](auto& c) { c.version = 0; }},
        HeadCase{"NoRecordsButADigest", [](auto& c) { c.pendingRetention.reset(); c.lastSequence = 0; }},
        HeadCase{"RecordsWithoutDigest", [](auto& c) { c.pendingRetention.reset(); c.lastRecordDigest.clear(); }},
        HeadCase{"ShortRecordDigest", [](auto& c) { c.pendingRetention.reset(); c.lastRecordDigest.pop_back(); }},
        HeadCase{"ShortKeyDigest", [](auto& c) { c.signingPublicKeyDigest.pop_back(); }},
        HeadCase{"ShortCheckpoint", [](auto& c) { c.pendingRetention.reset(); c.retirementCheckpointDigest = Bytes(31, 1); }},
        HeadCase{"PendingWithoutVerification", [](auto& c) { c.requiresActivityVerification = false; }},
        HeadCase{"PendingSameSlot", [](auto& c) { c.pendingRetention->newHead.slot = AuditLogSlot::a; }},
        HeadCase{"PendingSameChain", [](auto& c) { c.pendingRetention->newHead.chainID = c.chainID; }},
        HeadCase{"PendingCurrentIsNeither", [](auto& c) { c.lastSequence = 8; }},
        HeadCase{"PendingNewNamesNoRecord",
                 [](auto& c) {
                     // Both fields are emptied, so the new head is a well-formed empty chain and
                     // is refused because a move must name a new chain that has a record.
                     c.pendingRetention->newHead.lastSequence = 0;
                     c.pendingRetention->newHead.lastRecordDigest.clear();
                 }},
        HeadCase{"PendingWrongCheckpoint",
                 [](auto& c) { c.pendingRetention->newHead.retirementCheckpointDigest = digestOf(1); }},
        // The checkpoint covers the whole old head, slot included.
        HeadCase{"PendingCheckpointOfAnotherSlot",
                 [](auto& c) {
                     AuditChainHead other = c.pendingRetention->oldHead;
                     other.slot = AuditLogSlot::b;
                     const Sha256Digest d = AuditHeadFormat::checkpointDigest(other);
                     c.pendingRetention->newHead.retirementCheckpointDigest.assign(d.begin(), d.end());
                 }},
        HeadCase{"ForeignEncryptionKey",
                 [](auto& c) {
                     // A real key digest of the right length, so only the comparison with the keys
                     // given to loadHead can refuse it.
                     const Sha256Digest d = AuditHeadFormat::publicKeyDigest(P256PrivateKey::generate().publicKey());
                     c.encryptionPublicKeyDigest.assign(d.begin(), d.end());
                 }}),
    byLabel);

TEST_F(AuditHead, AcceptsAPendingMoveFromEitherSide) {
    EXPECT_NO_THROW((void)load(itemOf(retiring())));
    AuditAnchorContent bare = content();
    // A pending move needs this flag, but the flag does not need a pending move.
    bare.requiresActivityVerification = true;
    EXPECT_NO_THROW((void)load(itemOf(bare)));
}

struct WritingCase {
    const char* label;
    std::function<std::string(std::string canonical)> rewrite;
};

class HeadWritings : public AuditHead, public ::testing::WithParamInterface<WritingCase> {};

TEST_P(HeadWritings, RefusesAnyOtherWritingOfTheContentEvenValidlySigned) {
    const std::string canonical = textOf(AuditRecordReference::canonicalJson(AuditHeadFormat::toJson(content())));
    const std::string rewritten = GetParam().rewrite(canonical);
    // Catches a case whose search text no longer occurs, where replaced() would hand back the
    // canonical text unchanged.
    ASSERT_NE(rewritten, canonical);
    expectIntegrityFailure([&] { (void)load(itemOverText(rewritten)); });
}

// Changes the first occurrence only, and returns the text as it was if there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Writings, HeadWritings,
    ::testing::Values(
        WritingCase{"ExtraSpace", [](std::string text) { return replaced(text, ",", ", "); }},
        WritingCase{"KeysReordered",
                    [](std::string text) {
                        return replaced(replaced(text, R"("activeSlot":"a",)", ""), R"("version":2})",
                                        R"("version":2,"activeSlot":"a"})");
                    }},
        WritingCase{"NullPendingRetention",
                    [](std::string text) { return replaced(text, R"("requiresActivity)", R"("pendingRetention":null,"requiresActivity)"); }},
        WritingCase{"UnknownMember", [](std::string text) { return replaced(text, "{", R"({"aaa":1,)"); }},
        WritingCase{"LowercaseChain",
                    [](std::string text) {
                        // The opening text "chainID":" is 11 characters long, so start is the
                        // first of the id's 36 characters.
                        const auto start = text.find(R"("chainID":")") + 11;
                        for (auto i = start; i < start + 36; ++i) {
                            if (text[i] >= 'A' && text[i] <= 'F') text[i] = static_cast<char>(text[i] + 32);
                        }
                        return text;
                    }},
        // The older form carries only version 1.
        WritingCase{"SevenFieldsVersion2",
                    [](std::string text) {
                        // Without these two members the seven of the older form remain, but the
                        // version is still 2.
                        return replaced(replaced(text, R"("activeSlot":"a",)", ""), R"("retirementCheckpointDigest":"",)", "");
                    }},
        WritingCase{"SevenFieldsVersion1WithSpace",
                    [](std::string text) {
                        // Members and version now fit the older form; the space after the colon is
                        // what makes it a different writing.
                        return replaced(replaced(replaced(text, R"("activeSlot":"a",)", ""),
                                                 R"("retirementCheckpointDigest":"",)", ""),
                                        R"("version":2)", R"("version": 1)");
                    }},
        WritingCase{"NotJson", [](std::string text) { return text.substr(0, text.size() - 1); }}),
    byLabel);

TEST_F(AuditHead, RefusesASignatureThatDoesNotCoverTheExactBytes) {
    const Bytes item = itemOf(content());
    const AuditAnchor anchor = AuditHeadFormat::decodeItemValue(item);
    const auto verify = [&](const Bytes& signedContent, const Bytes& signature) {
        return AuditHeadFormat::verifiedAnchorContent(signedContent, signature, keys.signingPublic());
    };
    // The untouched pair passes first, so the refusals below come from the one thing changed in
    // each.
    EXPECT_EQ(verify(anchor.signedContent, anchor.signature), content());

    const TestKeys stranger;
    // The same bytes signed by another key; the item is built and decoded just to get that
    // signature.
    const Bytes foreign = AuditHeadFormat::decodeItemValue(itemOverText(textOf(anchor.signedContent), &stranger.signing)).signature;
    Bytes flippedContent = anchor.signedContent;
    flippedContent[flippedContent.size() / 2] ^= 0x01;
    Bytes flippedSignature = anchor.signature;
    flippedSignature[5] ^= 0x01;
    // Leaves 63 of the 64 bytes.
    const Bytes shortSignature(anchor.signature.begin(), anchor.signature.end() - 1);

    expectIntegrityFailure([&] { (void)verify(anchor.signedContent, foreign); });
    expectIntegrityFailure([&] { (void)verify(flippedContent, anchor.signature); });
    expectIntegrityFailure([&] { (void)verify(anchor.signedContent, flippedSignature); });
    expectIntegrityFailure([&] { (void)verify(anchor.signedContent, shortSignature); });
    // Keys replaced under an existing head: the head's signature no longer verifies.
    expectIntegrityFailure([&] {
        (void)AuditHeadFormat::loadHead(item, keys.encryptionPublic(), stranger.signingPublic());
    });
}

TEST_F(AuditHead, RefusesAnItemThatIsNotItsOwnCanonicalWriting) {
    const std::string item = textOf(itemOf(content()));
    // An added space, an added member, a trailing newline, and an object that lacks signedContent.
    for (const std::string& text : {replaced(item, ",", ", "), replaced(item, "{", R"({"x":0,)"), item + "\n",
                                     std::string(R"({"signature":"AA=="})")}) {
        expectIntegrityFailure([&] { (void)load(bytesCopyOf(text)); });
    }
}

TEST(AuditCheckpoint, IsTheDigestOfTheWholeCanonicalHead) {
    const AuditChainHead head{AuditLogSlot::a, Uuid::random(), 4, digestOf(4), {}};
    EXPECT_EQ(AuditHeadFormat::checkpointDigest(head),
              Sha256::hash(CanonicalJson::encode(AuditHeadFormat::toJson(head))));
    // Changing the slot alone must change the digest, or a checkpoint could not tell the two slots
    // apart.
    AuditChainHead otherSlot = head;
    otherSlot.slot = AuditLogSlot::b;
    EXPECT_NE(AuditHeadFormat::checkpointDigest(otherSlot), AuditHeadFormat::checkpointDigest(head));
    EXPECT_EQ(AuditHeadFormat::chainHeadFromJson(AuditHeadFormat::toJson(otherSlot)), otherSlot);
}

}  // namespace
}  // namespace hushwarden
