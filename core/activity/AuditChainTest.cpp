/*
 * Exercises a chain of audit records from sealing to reading, and the ways reading must refuse it.
 * Events are sealed into a slot file, split into frames, verified with or without a head, and then
 * opened with the key agreement. Verification covers encoding, signatures and links, while the
 * order and pairing of events is judged when the records are opened, so many tests verify first
 * and expect the failure from the second step. The fixture's keys, chain id and history are shared
 * by the helpers, which also build records by hand or sign changed ones again, to get past earlier
 * checks. Failures come in three kinds that the tests keep apart: audit errors, CryptoError passed
 * up unchanged, and AuditCancelledError.
 */
#include "core/activity/AuditChain.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/activity/testing/AuditRecordReference.h"
#include "core/activity/testing/AuditTestSupport.h"
#include "platform/crypto/CryptoError.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;
using Records = std::vector<Bytes>;

AuditEvent withOperation(K kind, const Uuid& operation) { return event(kind, operation); }

// The result is used within the same full expression as the records it is made from, so a
// temporary Records passed in here lives until the reading returns.
AuditFrameViews views(const Records& records) { return AuditFrameViews(records.begin(), records.end()); }

// Enough threads for records of one chain to be checked and opened side by side.
constexpr std::size_t kSeveralWorkers = 3;

// Wraps the chain functions with one set of keys and one chain id, so that a test states just its
// events or its change. Nothing here modifies the fixture; tests that need a second identity make
// their own TestKeys or Uuid.
class AuditChainTest : public ::testing::Test {
protected:
    SealedAuditChain seal(const std::vector<AuditEvent>& events, const Uuid& id) const {
        return AuditChain::sealChain(events, id, keys.encryptionPublic(), keys.signingPublic(), keys.sign());
    }

    // Gives the sealed records as separate frames, in file order, so that a test can drop, swap or
    // edit them without touching the framing around them.
    Records records(const std::vector<AuditEvent>& events) const {
        return AuditRecordFormat::logFrames(seal(events, chainID).slotFile);
    }

    // Runs both steps, so a failure may come from either verification or opening. Tests that must
    // tell the two apart call them separately.
    std::vector<AuditEvent> open(const Records& stored) const {
        return AuditChain::openEvents(AuditChain::verifiedRecords(stored, chainID, keys.signingPublic()),
                                      keys.agreement());
    }

    // Records written by hand one after another, each linked to the one before.
    struct HandEntry {
        AuditEvent entry;
        // Builds the bytes to be sealed from the entry. Being chosen per record, it lets one chain
        // mix the older and the current payload, or hold a payload of a wrong size.
        std::function<Bytes(const AuditEvent&)> plaintext;
        // Goes into the header as given; nothing here makes it agree with the payload that
        // plaintext builds.
        std::int64_t version;
    };

    Records handChain(const std::vector<HandEntry>& entries) const {
        Records out;
        // Stays empty for the first record, which has no predecessor to name.
        Bytes previous;
        for (const auto& [entry, plaintext, version] : entries) {
            // out.size() is read before the record is added, so the sequences run 1, 2, 3 and so
            // on.
            HandSealedRecord record{headerFor(entry, chainID, out.size() + 1, previous, version), plaintext(entry)};
            out.push_back(record.seal(keys.encryptionPublic(), keys.sign()));
            // The link covers the whole encoded record, signature included, so signing a record
            // again with other bytes breaks the link from the record after it.
            const Sha256Digest digest = Sha256::hash(out.back());
            previous.assign(digest.begin(), digest.end());
        }
        return out;
    }

    // Builds the head that vouches for exactly these records: the sequence is their count and the
    // digest is that of the last one. The records must not be empty, since back() is read. Calling
    // it before or after a change decides whether the head pins the intact or the changed chain.
    AuditChainHead headOf(const Records& stored) const {
        const Sha256Digest last = Sha256::hash(stored.back());
        return AuditChainHead{AuditLogSlot::a, chainID, stored.size(), Bytes(last.begin(), last.end()), {}};
    }

    TestKeys keys;
    Uuid chainID = Uuid::random();
    // Declared before history, whose initializer uses it; members are initialized in the order of
    // declaration.
    Uuid operation = Uuid::random();
    // A valid history with an operation that opens and closes between the start and a release.
    // Tests rely on the positions: history[0] is the start, and history[3] can follow it directly
    // because it belongs to no operation.
    std::vector<AuditEvent> history{trailStarted(), withOperation(K::secretAddStarted, operation),
                                    withOperation(K::secretAddSucceeded, operation), release({"API_TOKEN"})};
};

TEST_F(AuditChainTest, SealsVerifiesAndOpensAChain) {
    const SealedAuditChain chain = seal(history, chainID);
    const Records stored = AuditRecordFormat::logFrames(chain.slotFile);
    // Must stop the test on a mismatch, because the loops below index both lists.
    ASSERT_EQ(stored.size(), history.size());

    const std::vector<VerifiedAuditRecord> verified =
        AuditChain::verifiedRecordsForHead(stored, headOf(stored), keys.signingPublic(), AuditChain::HeadCoverage::exact);
    ASSERT_EQ(verified.size(), chain.records.size());
    // Follows the links by hand: empty before record 1, then the digest of the record just seen.
    Bytes previous;
    for (std::size_t i = 0; i < verified.size(); ++i) {
        EXPECT_EQ(verified[i].encoded, stored[i]);
        EXPECT_EQ(verified[i].digest, chain.records[i].digest);
        EXPECT_EQ(verified[i].content.header.sequence, i + 1);
        EXPECT_EQ(verified[i].content.header.previousRecordDigest, previous);
        previous.assign(verified[i].digest.begin(), verified[i].digest.end());
    }
    // Comparing with the input shows that order, ids and details all survive the round trip.
    EXPECT_EQ(AuditChain::openEvents(verified, keys.agreement()), history);

    // The reading that trusts the head reaches the same end, and pinned records read
    // from their fixed places give exactly what decoding them gives.
    const AuditChainEnd end = AuditChain::linkedChainForHead(views(stored), headOf(stored), keys.signingPublic(),
                                                             AuditChain::HeadCoverage::exact);
    EXPECT_EQ(end.recordCount, stored.size());
    EXPECT_EQ(end.lastRecordDigest, headOf(stored).lastRecordDigest);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const AuditRecordLinks links = AuditRecordFormat::pinnedLinks(stored[i]);
        EXPECT_EQ(links.chainID, chainID);
        EXPECT_EQ(links.sequence, i + 1);
        EXPECT_EQ(links.previousRecordDigest, verified[i].content.header.previousRecordDigest);
        EXPECT_EQ(AuditRecordFormat::pinnedContent(stored[i]), verified[i].content);
    }
}

TEST_F(AuditChainTest, AFlippedByteAnywhereInTheFileIsRefused) {
    // One record: every byte of a frame (length, record JSON, Base64 of the signed
    // content and of the signature) is covered; links between records have their own cases.
    const Bytes file = seal({release({"A"})}, chainID).slotFile;
    // Taken from the intact file, so the head stays right while the file changes.
    const AuditChainHead head = headOf(AuditRecordFormat::logFrames(file));
    // Tries one flipped bit in each byte, starting from a fresh copy, so changes never add up or
    // cancel out.
    for (std::size_t i = 0; i < file.size(); ++i) {
        Bytes tampered = file;
        tampered[i] ^= 0x01;
        // Splitting the file is part of the guarded call: a changed length can already fail there,
        // and it has to give the same error code as a failure in the records.
        const auto code = errorCode([&] {
            (void)AuditChain::verifiedRecordsForHead(AuditRecordFormat::logFrames(tampered), head,
                                                     keys.signingPublic(), AuditChain::HeadCoverage::exact);
        });
        ASSERT_EQ(code, Code::auditLogIntegrityFailure) << "byte " << i;
        // The reading that trusts the head only through the digest links refuses it too.
        const auto linked = errorCode([&] {
            (void)AuditChain::linkedChainForHead(views(AuditRecordFormat::logFrames(tampered)), head,
                                                 keys.signingPublic(), AuditChain::HeadCoverage::exact);
        });
        ASSERT_EQ(linked, Code::auditLogIntegrityFailure) << "byte " << i;
    }
}

// Needed because TamperCase names the fixture in its function type, while the fixture derives from
// an interface that takes TamperCase.
class ChainTampering;

// One way to damage a stored chain. The fixture is passed in so that a change can sign records
// again with the chain's own key; cases that do not need it take it as auto& and ignore it.
struct TamperCase {
    const char* label;
    // How many events of the history to seal, at most its four: 1 where the first record is at
    // issue, 2 where a link is needed, 4 where records are moved or removed.
    std::size_t chainLength;
    std::function<void(Records&, const ChainTampering&)> tamper;
};

// Its helpers are public because the tamper functions are lambdas outside the class and cannot
// reach the protected members of AuditChainTest.
class ChainTampering : public AuditChainTest, public ::testing::WithParamInterface<TamperCase> {
public:
    // Changes the last record behind a fresh, valid signature: only the checks after the
    // signature can catch it.
    void resignLast(Records& stored, const std::function<void(AuditSignedContent&)>& change) const {
        stored.back() = resigned(stored.back(), change, keys.sign());
    }
    // The same events and keys under another chain id, so a record from here has a valid signature
    // and differs in the chain it belongs to.
    Records sealedElsewhere(const Uuid& otherChain) const {
        return AuditRecordFormat::logFrames(seal(history, otherChain).slotFile);
    }
    const TestKeys& testKeys() const { return keys; }
};

TEST_P(ChainTampering, IsRefusedByVerification) {
    const TamperCase& c = GetParam();
    Records stored = records(std::vector<AuditEvent>(history.begin(), history.begin() + c.chainLength));
    // Must come before the tampering; a head taken afterwards would pin the damaged last record.
    const AuditChainHead head = headOf(stored);
    c.tamper(stored, *this);
    // Without a head, the refusal has to come from the records themselves and the expected chain
    // id.
    expectIntegrityFailure([&] { (void)AuditChain::verifiedRecords(stored, chainID, keys.signingPublic()); });
    // Against the head of the chain as it was written, every reading refuses it, the one
    // that trusts what the head pins through the digest links included.
    // So does each of them with its records checked on several threads.
    for (const auto coverage : {AuditChain::HeadCoverage::exact, AuditChain::HeadCoverage::headOrMore}) {
        // One worker and several must agree: splitting the checks among threads may not lose a
        // failure or a link between two records.
        for (const std::size_t workers : {std::size_t{1}, kSeveralWorkers}) {
            expectIntegrityFailure([&] {
                (void)AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), coverage,
                                                         AuditChain::SignatureCheck::beyondHead, workers);
            });
            expectIntegrityFailure([&] {
                (void)AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), coverage,
                                                         AuditChain::SignatureCheck::everyRecord, workers);
            });
            expectIntegrityFailure([&] {
                (void)AuditChain::linkedChainForHead(views(stored), head, keys.signingPublic(), coverage, workers);
            });
        }
    }
}

// Rewrites the outer record in canonical form after the change but does not sign again, so the
// encoding stays right and the changed field itself has to be caught.
Bytes diskRecordWith(const Bytes& record, const std::function<void(AuditDiskRecord&)>& change) {
    AuditDiskRecord disk = AuditRecordFormat::decodeDiskRecord(record);
    change(disk);
    return AuditRecordReference::canonicalJson(AuditRecordReference::toJson(disk));
}

// The first four cases leave the bytes of the records alone and break their order. DropMiddle, for
// example, removes sequence 2, so sequence 3 follows 1 and names a previous digest that is no
// longer before it. The later cases keep the order and damage one record.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTampering,
    ::testing::Values(
        TamperCase{"DropFirst", 4, [](Records& r, auto&) { r.erase(r.begin()); }},
        TamperCase{"DropMiddle", 4, [](Records& r, auto&) { r.erase(r.begin() + 1); }},
        TamperCase{"RepeatRecord", 4, [](Records& r, auto&) { r.insert(r.begin() + 2, r[1]); }},
        TamperCase{"SwapTwo", 4, [](Records& r, auto&) { std::swap(r[1], r[2]); }},
        TamperCase{"FromAnotherChain", 4,
                   [](Records& r, const ChainTampering& fixture) { r[3] = fixture.sealedElsewhere(Uuid::random())[3]; }},
        TamperCase{"SignedByAnotherKey", 4,
                   [](Records& r, auto&) {
                       // The content is unchanged and the signature well formed, but it is by
                       // another key. A reading that spares signatures refuses the record as well,
                       // because the signature is part of the bytes that the head's digest covers.
                       const TestKeys stranger;
                       r.back() = resigned(r.back(), [](auto&) {}, stranger.sign());
                   }},
        TamperCase{"OuterJsonExtraSpace", 1,
                   [](Records& r, auto&) { r[0].insert(r[0].begin() + 1, ' '); }},
        TamperCase{"OuterJsonKeysReordered", 1,
                   [](Records& r, auto&) {
                       // The canonical writing puts signature before signedContent. Here the
                       // values are the same and just the order differs.
                       const AuditDiskRecord d = AuditRecordFormat::decodeDiskRecord(r[0]);
                       r[0] = bytesCopyOf(R"({"signedContent":")" + Base64::encode(d.signedContent) + R"(","signature":")" +
                                          Base64::encode(d.signature) + R"("})");
                   }},
        TamperCase{"SignatureOf63Bytes", 1,
                   [](Records& r, auto&) { r[0] = diskRecordWith(r[0], [](auto& d) { d.signature.pop_back(); }); }},
        TamperCase{"EmptyRecord", 2, [](Records& r, auto&) { r[1].clear(); }},
        TamperCase{"FirstSequence2", 1,
                   [](Records& r, const ChainTampering& fixture) { fixture.resignLast(r, [](auto& c) { c.header.sequence = 2; }); }},
        TamperCase{"FirstWithPreviousDigest", 1,
                   [](Records& r, const ChainTampering& fixture) {
                       // The length of a real digest, in the first record, where the field must be
                       // empty.
                       fixture.resignLast(r, [](auto& c) { c.header.previousRecordDigest = Bytes(32, 0); });
                   }},
        TamperCase{"BrokenLink", 2,
                   [](Records& r, const ChainTampering& fixture) {
                       // One changed bit under a valid signature: the comparison with the digest
                       // of record 1 is what catches it.
                       fixture.resignLast(r, [](auto& c) { c.header.previousRecordDigest[0] ^= 1; });
                   }},
        TamperCase{"OtherChainIdResigned", 2,
                   [](Records& r, const ChainTampering& fixture) { fixture.resignLast(r, [](auto& c) { c.header.chainID = Uuid::random(); }); }},
        TamperCase{"PayloadOneByteShort", 2,
                   [](Records& r, const ChainTampering& fixture) { fixture.resignLast(r, [](auto& c) { c.sealedPayload.pop_back(); }); }},
        TamperCase{"PayloadWithoutRoomForTag", 2,
                   [](Records& r, const ChainTampering& fixture) { fixture.resignLast(r, [](auto& c) { c.sealedPayload.resize(27); }); }},
        TamperCase{"Version3", 2,
                   [](Records& r, const ChainTampering& fixture) { fixture.resignLast(r, [](auto& c) { c.header.version = 3; }); }},
        TamperCase{"OneTimeKeyOf64Bytes", 2,
                   [](Records& r, const ChainTampering& fixture) {
                       // Drops the last of 65 bytes, so the key is refused for its length during
                       // verification, before any opening.
                       fixture.resignLast(r, [](auto& c) { c.header.ephemeralPublicKey.pop_back(); });
                   }},
        TamperCase{"SignedContentNotJson", 2,
                   [](Records& r, const ChainTampering& fixture) {
                       // The signature covers the new bytes and is valid, so the failure has to
                       // come from reading the content.
                       r.back() = diskRecordWith(r.back(), [&](AuditDiskRecord& d) {
                           d.signedContent = bytesCopyOf("not json");
                           const P256Signature s = fixture.testKeys().signing.sign(d.signedContent);
                           d.signature.assign(s.begin(), s.end());
                       });
                   }}),
    byLabel);

TEST_F(AuditChainTest, OnlyTheHeadRevealsARecordDroppedFromTheEnd) {
    Records stored = records(history);
    // Counts four records; the chain below keeps three.
    const AuditChainHead head = headOf(stored);
    stored.pop_back();
    // Every remaining record is sound and linked...
    EXPECT_NO_THROW((void)AuditChain::verifiedRecords(stored, chainID, keys.signingPublic()));
    // ...but the head vouches for one more.
    for (const auto coverage : {AuditChain::HeadCoverage::exact, AuditChain::HeadCoverage::headOrMore}) {
        // Even headOrMore refuses: it tolerates records after the head's last one, not a chain
        // that ends before it.
        expectIntegrityFailure(
            [&] { (void)AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), coverage); });
    }
}

// A change to the head and the verdict expected under each coverage. The two verdicts differ only
// where the chain goes on beyond what the head names.
struct HeadMatchCase {
    const char* label;
    std::function<void(AuditChainHead&)> change;
    bool exactAccepts;
    bool headOrMoreAccepts;
};

class HeadMatching : public AuditChainTest, public ::testing::WithParamInterface<HeadMatchCase> {};

TEST_P(HeadMatching, ComparesTheChainWithWhatTheHeadVouchesFor) {
    // The chain stays intact in these cases, so the verdict depends on the head alone.
    const Records stored = records(history);
    AuditChainHead head = headOf(stored);
    GetParam().change(head);
    for (const auto& [coverage, accepts] : {std::pair{AuditChain::HeadCoverage::exact, GetParam().exactAccepts},
                                            std::pair{AuditChain::HeadCoverage::headOrMore, GetParam().headOrMoreAccepts}}) {
        // Copied into the lambda: clang 14 cannot capture a structured binding.
        const auto verify = [&, asked = coverage] {
            return AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), asked);
        };
        if (accepts) {
            // Acceptance returns the whole chain, including records past the head.
            EXPECT_EQ(verify().size(), stored.size());
        } else {
            expectIntegrityFailure([&] { (void)verify(); });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HeadMatching,
    ::testing::Values(
        HeadMatchCase{"Matching", [](auto&) {}, true, true},
        HeadMatchCase{"OtherChain", [](auto& h) { h.chainID = Uuid::random(); }, false, false},
        HeadMatchCase{"OtherDigest", [](auto& h) { h.lastRecordDigest[31] ^= 1; }, false, false},
        HeadMatchCase{"ShortDigest", [](auto& h) { h.lastRecordDigest.pop_back(); }, false, false},
        HeadMatchCase{"VouchesForMore", [](auto& h) { h.lastSequence += 1; }, false, false},
        // Records appended after the last head write: tolerated only where the reader
        // rolls the head forward.
        HeadMatchCase{"EmptyHeadOverRecords",
                      [](auto& h) {
                          // The sequence and the digest are emptied together, which describes a
                          // chain with no record yet. Under headOrMore all four records then count
                          // as appended later, and their own signatures vouch for them.
                          h.lastSequence = 0;
                          h.lastRecordDigest.clear();
                      },
                      false, true}),
    byLabel);

TEST_F(AuditChainTest, AcceptsRecordsBeyondTheHeadOnlyWhenAskedTo) {
    const Records stored = records(history);
    // Leaves out the last record, so the head made from these names sequence 3 while the stored
    // chain runs to 4.
    const Records three(stored.begin(), stored.end() - 1);
    const AuditChainHead head = headOf(three);
    EXPECT_EQ(AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), AuditChain::HeadCoverage::headOrMore)
                  .size(),
              4u);
    expectIntegrityFailure([&] {
        (void)AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), AuditChain::HeadCoverage::exact);
    });
}

// A head that vouches for its records spares their signatures, never their links: a
// record under the head is pinned by the digests that lead to the head, one beyond it
// still needs its own signature.
TEST_F(AuditChainTest, AHeadVouchesForTheRecordsItCountsAndNoOthers) {
    using Coverage = AuditChain::HeadCoverage;
    using Signatures = AuditChain::SignatureCheck;
    const TestKeys stranger;
    // Signed by another key, but linked into the chain like the last record.
    const std::vector<HandEntry> entries{
        {history[0], currentPlaintext, AuditRecordHeader::currentVersion},
        {history[3], currentPlaintext, AuditRecordHeader::currentVersion}};
    Records stored = handChain(entries);
    // The link to record 1 lies in the signed content, which is unchanged, so the foreign
    // signature is the one thing wrong with this record.
    stored.back() = resigned(stored.back(), [](AuditSignedContent&) {}, stranger.sign());
    // Taken after the second signing, so the head's digest pins the record with the foreign
    // signature.
    const AuditChainHead head = headOf(stored);

    // The head counts both records and their digests match, so the foreign signature is not looked
    // at and both are returned.
    EXPECT_EQ(AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), Coverage::exact,
                                                 Signatures::beyondHead)
                  .size(),
              2u);
    // The same records and head, but asking for every signature brings the foreign one to light.
    expectIntegrityFailure([&] {
        (void)AuditChain::verifiedRecordsForHead(stored, head, keys.signingPublic(), Coverage::exact,
                                                 Signatures::everyRecord);
    });
    // Names record 1 only. Record 2 now lies beyond the head, so its signature is checked and
    // refused, although its link is right.
    const AuditChainHead countingOne = headOf(Records(stored.begin(), stored.end() - 1));
    expectIntegrityFailure([&] {
        (void)AuditChain::verifiedRecordsForHead(stored, countingOne, keys.signingPublic(), Coverage::headOrMore,
                                                 Signatures::beyondHead);
    });
    // The same for the reading that only hashes and links what the head counts.
    EXPECT_EQ(AuditChain::linkedChainForHead(views(stored), head, keys.signingPublic(), Coverage::exact).recordCount,
              2u);
    expectIntegrityFailure([&] {
        (void)AuditChain::linkedChainForHead(views(stored), countingOne, keys.signingPublic(), Coverage::headOrMore);
    });
}

TEST_F(AuditChainTest, ReadsRecordsOfTheOlderFormat) {
    const Uuid op = Uuid::random();
    const std::vector<AuditEvent> legacyHistory{trailStarted(), withOperation(K::shellInstallStarted, op),
                                                withOperation(K::shellInstallSucceeded, op)};
    // Wraps the call because std::function cannot use the default argument of legacyPlaintext,
    // which takes a size as well.
    const auto legacy512 = [](const AuditEvent& e) { return legacyPlaintext(e); };
    std::vector<HandEntry> entries;
    for (const auto& entry : legacyHistory) entries.push_back({entry, legacy512, 1});
    // Opening gives the same events as went in, so nothing about the older format shows in the
    // result.
    EXPECT_EQ(open(handChain(entries)), legacyHistory);

    // A version 1 payload of another size is not one the older writer made.
    entries.back().plaintext = [](const AuditEvent& e) { return legacyPlaintext(e, 2048); };
    // Verification alone refuses it: the size of the sealed payload gives the plaintext size away
    // without any key agreement.
    expectIntegrityFailure([&] { (void)AuditChain::verifiedRecords(handChain(entries), chainID, keys.signingPublic()); });

    // Nor did it record details or value reveals.
    for (const AuditEvent& newer : {release({"A"}), event(K::secretValueRevealed, std::nullopt, namesDetail({"A"}))}) {
        // The version 1 payload around these entries has the accepted size, so what the entry
        // records is what fails.
        const Records stored = handChain({{trailStarted(), legacy512, 1}, {newer, legacy512, 1}});
        expectIntegrityFailure([&] { (void)open(stored); });
    }
    // A current record is fine after older ones.
    const Records mixed = handChain({{trailStarted(), legacy512, 1}, {release({"A"}), currentPlaintext, 2}});
    EXPECT_EQ(open(mixed).size(), 2u);
    // Pinned by a head, older records read from their fixed places as they decode.
    const std::vector<VerifiedAuditRecord> pinned = AuditChain::verifiedRecordsForHead(
        mixed, headOf(mixed), keys.signingPublic(), AuditChain::HeadCoverage::exact,
        AuditChain::SignatureCheck::beyondHead);
    // Full decoding serves as the reference for the records that were read under the head.
    const std::vector<VerifiedAuditRecord> decoded =
        AuditChain::verifiedRecords(mixed, chainID, keys.signingPublic());
    ASSERT_EQ(pinned.size(), decoded.size());
    for (std::size_t i = 0; i < pinned.size(); ++i) EXPECT_EQ(pinned[i].content, decoded[i].content);
    // Records read under the head must open too, whichever version each of them has.
    EXPECT_EQ(AuditChain::openEvents(pinned, keys.agreement()).size(), 2u);
}

struct SequenceCase {
    const char* label;
    // A function rather than a list, so the events are made when the test runs and not while the
    // cases are being registered.
    std::function<std::vector<AuditEvent>()> events;
    bool accepted;
};

class EventSequences : public AuditChainTest, public ::testing::WithParamInterface<SequenceCase> {};

// Opens the same verified records on one thread and on several. Both must return the events in
// order, or both must refuse them.
TEST_P(EventSequences, OpenAsOneHistory) {
    const std::vector<AuditEvent> events = GetParam().events();
    const Records stored = records(events);
    // Runs outside the expected failures on purpose: the refused histories are made of sound,
    // linked records, and what is wrong with them shows only once they are opened.
    const auto verified = AuditChain::verifiedRecords(stored, chainID, keys.signingPublic());
    const auto openInParallel = [&] {
        return AuditChain::openEventsInParallel(verified, keys.agreement(), kSeveralWorkers);
    };
    if (GetParam().accepted) {
        EXPECT_EQ(open(stored), events);
        EXPECT_EQ(openInParallel(), events);
    } else {
        expectIntegrityFailure([&] { (void)open(stored); });
        expectIntegrityFailure([&] { (void)openInParallel(); });
    }
}

// At namespace scope because the case functions below capture nothing and have no fixture to ask.
const Uuid kOp = Uuid::random();
const Uuid kOtherOp = Uuid::random();

// The rules behind these cases: a history begins with exactly one start event, an operation id is
// opened once and closed at most once by an event of the same operation, and no entry occurs
// twice. An operation left open is accepted, so a history may end in the middle of one.
INSTANTIATE_TEST_SUITE_P(
    Histories, EventSequences,
    ::testing::Values(
        SequenceCase{"OnlyTheStart", [] { return std::vector{trailStarted()}; }, true},
        SequenceCase{"RetentionWindowStart", [] { return std::vector{event(K::auditRetentionWindowStarted), release({"A"})}; }, true},
        SequenceCase{"LeftOpen", [] { return std::vector{trailStarted(), withOperation(K::secretDeleteStarted, kOp)}; }, true},
        SequenceCase{"FailedOperation",
                     [] { return std::vector{trailStarted(), withOperation(K::terminalChangeStarted, kOp), withOperation(K::terminalChangeFailed, kOp)}; },
                     true},
        SequenceCase{"InterleavedOperations",
                     [] {
                         // Pairs are matched by id, not by position: kOp closes while kOtherOp is
                         // still open, and each may end in its own way.
                         return std::vector{trailStarted(), withOperation(K::secretAddStarted, kOp),
                                            withOperation(K::secretReplaceStarted, kOtherOp), withOperation(K::secretAddSucceeded, kOp),
                                            withOperation(K::secretReplaceFailed, kOtherOp)};
                     },
                     true},
        SequenceCase{"CloseWithoutOpen", [] { return std::vector{trailStarted(), withOperation(K::secretAddSucceeded, kOp)}; }, false},
        SequenceCase{"OpenedTwice",
                     [] { return std::vector{trailStarted(), withOperation(K::secretAddStarted, kOp), withOperation(K::secretDeleteStarted, kOp)}; },
                     false},
        SequenceCase{"ClosedByAnotherOperation",
                     [] { return std::vector{trailStarted(), withOperation(K::secretAddStarted, kOp), withOperation(K::secretDeleteSucceeded, kOp)}; },
                     false},
        SequenceCase{"ClosedTwice",
                     [] {
                         // The success already closes kOp, so the failure after it finds nothing
                         // open.
                         return std::vector{trailStarted(), withOperation(K::secretAddStarted, kOp), withOperation(K::secretAddSucceeded, kOp),
                                            withOperation(K::secretAddFailed, kOp)};
                     },
                     false},
        SequenceCase{"FirstIsARelease", [] { return std::vector{release({"A"}), trailStarted()}; }, false},
        SequenceCase{"NoStart", [] { return std::vector{release({"A"})}; }, false},
        SequenceCase{"TwoStarts", [] { return std::vector{trailStarted(), event(K::auditRetentionWindowStarted)}; }, false},
        SequenceCase{"RepeatedEntry",
                     [] {
                         // Made once and used twice, so both records carry the same event; two
                         // calls to release() would make two separate entries.
                         const AuditEvent once = release({"A"});
                         return std::vector{trailStarted(), once, once};
                     },
                     false}),
    byLabel);

TEST_F(AuditChainTest, RefusesAnEntryUnderAnotherEntrysHeader) {
    const AuditEvent entry = release({"A"});
    Records stored = records({trailStarted()});
    const Sha256Digest digest = Sha256::hash(stored[0]);
    // Follows the start record correctly with sequence 2 and its digest, so the link gives no
    // cause for refusal.
    HandSealedRecord record{headerFor(entry, chainID, 2, Bytes(digest.begin(), digest.end()), 2), currentPlaintext(entry)};
    // Changed before sealing, so the payload is bound to the new header and decrypts. The id in
    // the header then disagrees with the one in the entry, which is an integrity failure. Changing
    // the header after sealing, as the HeaderEdited case does, fails authentication instead.
    record.header.eventID = Uuid::random();
    stored.push_back(record.seal(keys.encryptionPublic(), keys.sign()));
    expectIntegrityFailure([&] { (void)open(stored); });
}

struct CryptoCase {
    const char* label;
    std::function<void(AuditSignedContent&)> change;  // applied to the last record, re-signed
    CryptoError::Code expected;
};

class OpeningCryptoFailures : public AuditChainTest, public ::testing::WithParamInterface<CryptoCase> {};

TEST_P(OpeningCryptoFailures, PassUpUnchanged) {
    Records stored = records({trailStarted(), release({"A"})});
    // Signing again lets the changed record pass verification on the next line, so the error has
    // to arise in opening.
    stored.back() = resigned(stored.back(), GetParam().change, keys.sign());
    const auto verified = AuditChain::verifiedRecords(stored, chainID, keys.signingPublic());
    // The error code must be the same whether the failure occurs on one thread or among several
    // workers.
    for (const std::size_t workers : {std::size_t{1}, kSeveralWorkers}) {
        try {
            (void)AuditChain::openEventsInParallel(verified, keys.agreement(), workers);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "opened";
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.code(), GetParam().expected);
        }
    }
}

// The off-curve key keeps its 65 bytes, with index 64 the last of them, so verification accepts
// its length and the curve check comes with the opening.
INSTANTIATE_TEST_SUITE_P(
    Records, OpeningCryptoFailures,
    ::testing::Values(CryptoCase{"PayloadDoesNotAuthenticate", [](auto& c) { c.sealedPayload[40] ^= 1; },
                               CryptoError::Code::authenticationFailed},
                    // Bound as associated data: the header cannot be edited under a valid signature.
                    CryptoCase{"HeaderEdited", [](auto& c) { c.header.eventID = Uuid::random(); },
                               CryptoError::Code::authenticationFailed},
                    CryptoCase{"OneTimeKeyOffTheCurve", [](auto& c) { c.header.ephemeralPublicKey[64] ^= 1; },
                               CryptoError::Code::invalidPublicKey}),
    byLabel);

TEST_F(AuditChainTest, OpeningPassesKeyFailuresUpUnchanged) {
    const auto verified = AuditChain::verifiedRecords(records(history), chainID, keys.signingPublic());
    // Verification has already passed with the right signing key; this stranger supplies just the
    // wrong private key for the agreement.
    const TestKeys stranger;
    try {
        (void)AuditChain::openEvents(verified, stranger.agreement());
        ADD_FAILURE() << "opened with another key";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code(), CryptoError::Code::authenticationFailed);
    }
    // The return type is spelled out because the body only throws and would otherwise be deduced
    // as void.
    const AuditKeyAgreement refusing = [](const P256PublicKey&) -> SecretBytes {
        throw CryptoError(CryptoError::Code::keyAgreementFailed);
    };
    try {
        (void)AuditChain::openEvents(verified, refusing);
        ADD_FAILURE() << "opened without an agreement";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code(), CryptoError::Code::keyAgreementFailed);
    }
}

TEST_F(AuditChainTest, ACancelledOperationStopsBeforeTheNextRecord) {
    const auto verified = AuditChain::verifiedRecords(records(history), chainID, keys.signingPublic());
    int agreements = 0;
    // Counts the records whose opening has begun, as opening a record takes one agreement.
    const AuditKeyAgreement counting = [&](const P256PublicKey& peer) {
        ++agreements;
        return keys.encryption.sharedSecret(peer);
    };
    bool cancelled = false;
    const AuditCancellationCheck check = [&] { return cancelled; };
    EXPECT_THROW(
        (void)AuditChain::openEvents(verified, [&](const P256PublicKey& peer) {
            cancelled = agreements == 1;  // the user closes the history during record 2
            return counting(peer);
        }, check),
        AuditCancelledError);
    // For record 1 the count is still 0, so the flag stays false. For record 2 it is 1 and the
    // flag is set, yet that agreement completes and makes the count 2. The check before record 3
    // then stops the work.
    EXPECT_EQ(agreements, 2);

    int signatures = 0;
    const AuditSign counted = [&](std::span<const unsigned char> message) {
        // Set during the second signature, which is still returned, so a third would show that the
        // check was skipped.
        cancelled = ++signatures == 2;
        return keys.signing.sign(message);
    };
    // The first half of the test left the flag set, which would stop the sealing before any
    // signature.
    cancelled = false;
    EXPECT_THROW((void)AuditChain::sealChain(history, chainID, keys.encryptionPublic(), keys.signingPublic(), counted,
                                             check),
                 AuditCancelledError);
    EXPECT_EQ(signatures, 2);
    // With the key agreements made on several threads, the signing still stops there.
    signatures = 0;
    // Reset again for the third run. The flag and the counter are plain variables, so this run
    // depends on the signing and the check not overlapping across threads.
    cancelled = false;
    EXPECT_THROW((void)AuditChain::sealChain(history, chainID, keys.encryptionPublic(), keys.signingPublic(), counted,
                                             check, kSeveralWorkers),
                 AuditCancelledError);
    EXPECT_EQ(signatures, 2);
}

TEST_F(AuditChainTest, SealingOnSeveralThreadsGivesEachRecordItsOwnOneTimeKey) {
    std::vector<AuditEvent> longHistory{trailStarted()};
    // Makes 24 entries with the start, enough to keep three workers busy for several records each.
    for (int i = 0; i < 23; ++i) longHistory.push_back(release({"API_TOKEN"}));
    const SealedAuditChain chain = AuditChain::sealChain(longHistory, chainID, keys.encryptionPublic(),
                                                         keys.signingPublic(), keys.sign(), {}, kSeveralWorkers);
    const Records stored = AuditRecordFormat::logFrames(chain.slotFile);
    const auto verified = AuditChain::verifiedRecords(stored, chainID, keys.signingPublic());
    // The order must be that of the input, whichever worker finished first.
    EXPECT_EQ(AuditChain::openEvents(verified, keys.agreement()), longHistory);
    // A set drops duplicates, so its size equals the number of records only if no two share a key.
    // A key reused by two workers would make it smaller.
    std::set<Bytes> oneTimeKeys;
    for (const VerifiedAuditRecord& record : verified) oneTimeKeys.insert(record.content.header.ephemeralPublicKey);
    EXPECT_EQ(oneTimeKeys.size(), longHistory.size());
}

// Records opened on several threads are still judged in file order: the first record
// that fails, or that a withdrawn caller never reached, decides, whatever the other
// threads met further on.
TEST_F(AuditChainTest, OpeningOnSeveralThreadsDecidesAsOneThreadWould) {
    std::vector<AuditEvent> longHistory{trailStarted()};
    for (int i = 0; i < 23; ++i) longHistory.push_back(release({"API_TOKEN"}));
    // Verification stays outside what is being compared: the altered chains below are signed and
    // linked properly and have to pass it.
    const auto verify = [&](const Records& stored) {
        return AuditChain::verifiedRecords(stored, chainID, keys.signingPublic());
    };
    const Records intact = records(longHistory);
    EXPECT_EQ(AuditChain::openEventsInParallel(verify(intact), keys.agreement(), kSeveralWorkers), longHistory);

    // A payload that does not authenticate at the end of the chain passes up as it is...
    const auto forgeLast = [&](Records stored) {
        // Takes its own copy and changes the last record, which no later record links to, so the
        // rest of the chain stays valid.
        stored.back() = resigned(stored.back(), [](AuditSignedContent& c) { c.sealedPayload[40] ^= 1; }, keys.sign());
        return stored;
    };
    const Records forged = forgeLast(intact);
    try {
        (void)AuditChain::openEventsInParallel(verify(forged), keys.agreement(), kSeveralWorkers);
        ADD_FAILURE() << "opened";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code(), CryptoError::Code::authenticationFailed);
    }
    // ...but an entry repeated earlier is met first.
    std::vector<AuditEvent> repeated = longHistory;
    // Entry 6 now repeats entry 5, well before the forged entry 24. A worker may meet the forged
    // payload first, but the result must be the integrity failure of entry 6 and not the
    // CryptoError of entry 24.
    repeated[5] = repeated[4];
    expectIntegrityFailure([&] {
        (void)AuditChain::openEventsInParallel(verify(forgeLast(records(repeated))), keys.agreement(), kSeveralWorkers);
    });

    // A caller that has withdrawn sees a cancellation, not what a record further on holds.
    EXPECT_THROW((void)AuditChain::openEventsInParallel(verify(forged), keys.agreement(), kSeveralWorkers,
                                                        [] { return true; }),
                 AuditCancelledError);
    // Its question is asked on its own thread only: it need not be safe to ask elsewhere.
    const std::thread::id caller = std::this_thread::get_id();
    // Atomic so that a call from another thread is recorded and reported by the test, instead of
    // being a data race in the test itself.
    std::atomic<int> asked{0};
    std::atomic<bool> elsewhere{false};
    const AuditCancellationCheck watching = [&] {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        ++asked;
        return false;
    };
    EXPECT_EQ(AuditChain::openEventsInParallel(verify(intact), keys.agreement(), kSeveralWorkers, watching),
              longHistory);
    // Without this, a check that was not asked at all would also satisfy the next expectation.
    EXPECT_GE(asked.load(), 1);
    EXPECT_FALSE(elsewhere.load());
}

TEST_F(AuditChainTest, CountsOutsideTheLimits) {
    // A chain needs at least one entry to be sealed, though an empty list of records verifies, as
    // the last expectation here shows.
    expectIntegrityFailure([&] { (void)seal({}, chainID); });
    // Too many entries to build is the caller's mistake, not a full log.
    constexpr std::size_t overLimit = AuditRecordFormat::maximumRecordCount + 1;
    expectIntegrityFailure([&] { (void)seal(std::vector<AuditEvent>(overLimit, trailStarted()), chainID); });
    // These one-byte records could not be decoded, so getting auditLogFull shows that the count is
    // judged before the contents.
    EXPECT_EQ(
        errorCode([&] { (void)AuditChain::verifiedRecords(Records(overLimit, Bytes{'x'}), chainID, keys.signingPublic()); }),
        Code::auditLogFull);
    EXPECT_TRUE(AuditChain::verifiedRecords({}, chainID, keys.signingPublic()).empty());
}

TEST(AuditEventRoles, FollowTheOperationOfEachKind) {
    using R = AuditEventRole::Kind;
    using O = AuditOperationDescriptorKind;
    EXPECT_EQ(auditEventRole(K::auditTrailStarted), (AuditEventRole{R::chainStart, std::nullopt}));
    EXPECT_EQ(auditEventRole(K::auditRetentionWindowStarted), (AuditEventRole{R::chainStart, std::nullopt}));
    EXPECT_EQ(auditEventRole(K::environmentReleasePrepared), (AuditEventRole{R::none, std::nullopt}));
    EXPECT_EQ(auditEventRole(K::secretValueRevealed), (AuditEventRole{R::none, std::nullopt}));
    // The order must follow the numbering of AuditEventKind, because the loop derives the kinds
    // from the position in this list.
    const O operations[] = {O::secretAdd, O::secretReplace, O::secretDelete, O::terminalChange,
                            O::releaseProtectionChange, O::legacyShellInstall};
    for (std::size_t k = 0; k < std::size(operations); ++k) {
        // Three kinds in a row belong to an operation, starting at 2: secretAdd at k = 0 has 2, 3
        // and 4, and legacyShellInstall at k = 5 has 17, 18 and 19. A kind inserted among them
        // would shift the rest and fail here.
        const auto kind = [&](std::size_t offset) { return static_cast<K>(3 * k + 2 + offset); };
        EXPECT_EQ(auditEventRole(kind(0)), (AuditEventRole{R::opens, operations[k]}));
        // Success and failure share one role: either ends the operation, and which of them it was
        // does not matter for pairing.
        EXPECT_EQ(auditEventRole(kind(1)), (AuditEventRole{R::closes, operations[k]}));
        EXPECT_EQ(auditEventRole(kind(2)), (AuditEventRole{R::closes, operations[k]}));
    }
}

}  // namespace
}  // namespace hushwarden
