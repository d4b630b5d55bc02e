/*
 * Checks the audit record format layer by layer: length-prefixed slot files, padded plaintexts,
 * per-record keys, the JSON structures and, last, sealed records. Small builders lay out bytes by
 * hand, so that the readers can be shown input which the writers refuse to produce, while the
 * expected JSON comes from literals or from the reference encoder. The table-driven cases sit on
 * both sides of each limit they probe, and refusals are told apart by error code: a full log is
 * not the same as a damaged one. The sealing fixture ties the layers together by walking a stored
 * record back to its event in the order a reader needs: decode, verify, derive the key, decrypt,
 * unpad.
 */
#include "core/activity/AuditRecordFormat.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/activity/testing/AuditRecordReference.h"
#include "core/activity/testing/AuditTestSupport.h"
#include "core/model/CanonicalJson.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts a four-byte big-endian length in front of that many fill bytes, without asking whether the
// length is allowed. A length of 300 gives the prefix 0, 0, 1, 44. Oversized frames can therefore
// be built complete, so that their length is the one thing wrong with them.
Bytes frame(std::size_t length, unsigned char fill = 'r') {
    Bytes out{static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
              static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    out.insert(out.end(), length, fill);
    return out;
}

// How many frames of 4 + 1048572 bytes fill a slot file to its byte limit.
constexpr std::size_t kMegabyteFrames = AuditRecordFormat::maximumSlotFileBytes / 1048576;
// The division above rounds down. If the byte limit stopped being a whole number of MiB, the cases
// meant to fill a file exactly would fall short of it, so the build fails instead.
static_assert(kMegabyteFrames * 1048576 == AuditRecordFormat::maximumSlotFileBytes);

// The frame is built once and then copied, so every frame in the result is identical and the size
// is count times (4 + length).
Bytes repeatFrames(std::size_t count, std::size_t length) {
    Bytes out;
    const Bytes one = frame(length);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// ---------------------------------------------------------------------------------
// Framing

TEST(AuditFraming, RoundTripsRecordsInOrder) {
    // An empty log is an empty file in both directions: there is no file header or trailer, so
    // zero bytes are a valid log with no records.
    EXPECT_TRUE(AuditRecordFormat::framedLog({}).empty());
    EXPECT_TRUE(AuditRecordFormat::logFrames({}).empty());

    // The 300-byte record needs two bytes of its length prefix, which a reader looking at the last
    // byte alone would get wrong.
    const std::vector<Bytes> records{bytesCopyOf("{}"), Bytes(300, 'x'), bytesCopyOf("z")};
    const Bytes file = AuditRecordFormat::framedLog(records);
    // Three prefixes of 4 bytes plus 2, 300 and 1 bytes of content make 315, which leaves no room
    // for separators or padding between frames.
    EXPECT_EQ(file.size(), 3 * 4 + 2 + 300 + 1);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{0, 0, 0, 2, '{', '}'}));
    EXPECT_EQ(AuditRecordFormat::logFrames(file), records);
}

// One slot file and the outcome of parsing it. The expected error code is kept, not just the fact
// of failure, because a file over a limit and a malformed file must be reported differently.
struct ParseCase {
    const char* label;
    std::function<Bytes()> file;  // built when the case runs: some are megabytes
    std::optional<Code> refusal;  // nothing: parsed
};

class SlotFileParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SlotFileParsing, EnforcesFrameAndFileLimits) {
    const ParseCase& c = GetParam();
    if (c.refusal) {
        // The file is built inside the lambda, so an exception thrown while building it would be
        // taken for the parser's answer.
        EXPECT_EQ(errorCode([&] { (void)AuditRecordFormat::logFrames(c.file()); }), c.refusal);
    } else {
        EXPECT_NO_THROW((void)AuditRecordFormat::logFrames(c.file()));
    }
}

// Takes the file by value, so the bytes are added to the function's own copy and the caller's are
// left as they were.
Bytes withTail(Bytes file, const Bytes& tail) {
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

// The file must not be empty, since pop_back on an empty vector is undefined. The prefix is left
// alone: frame(10) becomes 13 bytes that still announce 10 but hold 9.
Bytes withoutLastByte(Bytes file) {
    file.pop_back();
    return file;
}

// Limits on the whole file give auditLogFull, and broken frames give auditLogIntegrityFailure. The
// byte added in OneByteOverTheLimit would also be a cut-off prefix, so that case fixes the
// precedence too: the file size is what gets reported. LengthOver1MiB carries all of its 1048577
// bytes, so it is refused for its length and not for being cut short.
INSTANTIATE_TEST_SUITE_P(
    Files, SlotFileParsing,
    ::testing::Values(
        // Frames of 4 + 1048572 bytes fill the file limit exactly.
        ParseCase{"ExactlyTheByteLimit", [] { return repeatFrames(kMegabyteFrames, 1048572); }, std::nullopt},
        ParseCase{"OneByteOverTheLimit", [] { return withTail(repeatFrames(kMegabyteFrames, 1048572), {0}); },
                  Code::auditLogFull},
        ParseCase{"LargestRecord", [] { return frame(1048576); }, std::nullopt},
        ParseCase{"ExactlyTheFrameLimit", [] { return repeatFrames(AuditRecordFormat::maximumRecordCount, 1); },
                  std::nullopt},
        ParseCase{"OneFrameOverTheLimitIsTheLast",
                  [] { return repeatFrames(AuditRecordFormat::maximumRecordCount + 1, 1); }, Code::auditLogFull},
        ParseCase{"ZeroLength", [] { return withTail(frame(3), {0, 0, 0, 0}); }, Code::auditLogIntegrityFailure},
        ParseCase{"EndsInsidePrefix", [] { return withTail(frame(3), {0, 0, 1}); }, Code::auditLogIntegrityFailure},
        ParseCase{"EndsInsideRecord", [] { return withoutLastByte(frame(10)); }, Code::auditLogIntegrityFailure},
        ParseCase{"LengthOver1MiB", [] { return frame(1048577); }, Code::auditLogIntegrityFailure},
        // A huge length is refused before anything is allocated for it.
        ParseCase{"LengthAllOnes", [] { return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'x'}; }, Code::auditLogIntegrityFailure}),
    byLabel);

// The writer has to keep the reader's limits, or a log could be written that can never be loaded
// again. An empty record would become a zero length and a record of 1048577 bytes an oversized
// frame, both of which the parser refuses.
TEST(AuditFraming, RefusesWhatCouldNotBeReadBack) {
    expectIntegrityFailure([] { (void)AuditRecordFormat::framedLog({bytesCopyOf("a"), Bytes{}}); });
    expectIntegrityFailure([] { (void)AuditRecordFormat::framedLog({Bytes(1048577, 'x')}); });
    EXPECT_NO_THROW((void)AuditRecordFormat::framedLog(std::vector<Bytes>(kMegabyteFrames, Bytes(1048572, 'x'))));
    // Each record is within its own limit here; it is the one extra frame that takes the file past
    // the byte limit. The answer is therefore a full log, not an integrity failure.
    EXPECT_EQ(errorCode([] {
                  (void)AuditRecordFormat::framedLog(std::vector<Bytes>(kMegabyteFrames + 1, Bytes(1048572, 'x')));
              }),
              Code::auditLogFull);
}

// ---------------------------------------------------------------------------------
// Padding

struct PaddingCase {
    const char* label;
    // Counts the JSON alone. The four-byte prefix comes on top, which is why the boundaries in the
    // table lie 4 below a class size.
    std::size_t jsonLength;
    std::size_t paddedSize;  // 0: refused
};

class PaddingClasses : public ::testing::TestWithParam<PaddingCase> {};

// The size, the prefix and the JSON are checked, but not the fill after them, because it is
// random. For 509 bytes of JSON the total is 513, which no longer fits 512, so the next class,
// 2048, is expected.
TEST_P(PaddingClasses, PadsToTheSmallestClassThatHoldsPrefixAndJson) {
    const PaddingCase& c = GetParam();
    const Bytes json(c.jsonLength, 'j');
    if (c.paddedSize == 0) {
        expectIntegrityFailure([&] { (void)AuditRecordFormat::paddedPlaintext(json); });
        return;
    }
    const SecretBytes padded = AuditRecordFormat::paddedPlaintext(json);
    // This must stop the test on failure, because the lines below index the first four bytes and
    // compare a whole JSON length beyond them.
    ASSERT_EQ(padded.size(), c.paddedSize);
    const auto bytes = padded.expose();
    EXPECT_EQ((std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) | (std::size_t{bytes[2]} << 8) | bytes[3],
              c.jsonLength);
    EXPECT_TRUE(std::equal(json.begin(), json.end(), bytes.begin() + 4));
}

// Pairs of neighbours pin the edges: 508 + 4 fills 512 and 509 + 4 moves on to 2048. At the top,
// 524284 + 4 fills the largest class and one byte more is refused, as there is no larger class to
// move to.
INSTANTIATE_TEST_SUITE_P(Sizes, PaddingClasses,
                         ::testing::Values(PaddingCase{"Tiny", 1, 512}, PaddingCase{"Fills512", 508, 512},
                                         PaddingCase{"Over512", 509, 2048}, PaddingCase{"Fills2048", 2044, 2048},
                                         PaddingCase{"Over2048", 2045, 8192},
                                         PaddingCase{"Over131072", 131069, 524288},
                                         PaddingCase{"Fills524288", 524284, 524288},
                                         PaddingCase{"TooLong", 524285, 0}),
                         byLabel);

TEST(AuditPadding, FillIsRandomAndIgnoredOnReading) {
    const AuditEvent entry = release({"API_TOKEN", "DATABASE_URL"});
    const SecretBytes a = AuditRecordFormat::paddedEventPlaintext(entry);
    const SecretBytes b = AuditRecordFormat::paddedEventPlaintext(entry);
    EXPECT_FALSE(a == b);  // same entry, different fill
    // Both plaintexts decode to the same entry although their tails differ, so the reader must
    // stop at the length in the prefix and may not demand a particular fill.
    EXPECT_EQ(AuditRecordFormat::decodePaddedEvent(a, 2), entry);
    EXPECT_EQ(AuditRecordFormat::decodePaddedEvent(b, 2), entry);
}

struct DecodeCase {
    const char* label;
    // Takes the entry so that the handmade JSON can carry the same id, which lets an accepted case
    // be compared with that entry.
    std::function<Bytes(const AuditEvent&)> plaintext;
    std::int64_t version;
    bool accepted;
};

// Lays out prefix and JSON with a zero fill. It writes just the two low bytes of the length and
// copies without a bounds check, so the JSON must be shorter than 65536 bytes and at least 4 bytes
// shorter than size.
Bytes withJson(std::string_view json, std::size_t size = 512) {
    Bytes out(size, 0);
    out[2] = static_cast<unsigned char>(json.size() >> 8);
    out[3] = static_cast<unsigned char>(json.size());
    std::copy(json.begin(), json.end(), out.begin() + 4);
    return out;
}

std::string jsonOf(const AuditEvent& entry) { return std::string(AuditEventJson::canonicalJson(entry).exposeText()); }

class PaddedPlaintextReading : public ::testing::TestWithParam<DecodeCase> {};

// An accepted plaintext must give back the same entry, not merely decode. A refused one must fail
// as an integrity failure, whether the layout, the version or the JSON is at fault.
TEST_P(PaddedPlaintextReading, AcceptsOnlyTheLayoutOfItsVersionAroundCanonicalJson) {
    const DecodeCase& c = GetParam();
    const AuditEvent entry = trailStarted();
    const SecretBytes plaintext = SecretBytes::copyOf(c.plaintext(entry));
    if (c.accepted) {
        EXPECT_EQ(AuditRecordFormat::decodePaddedEvent(plaintext, c.version), entry);
    } else {
        expectIntegrityFailure([&] { (void)AuditRecordFormat::decodePaddedEvent(plaintext, c.version); });
    }
}

// The version chooses the layout, so the same legacy bytes pass as version 1 and fail as 2 or 0.
// For version 2 the size must be one of the padding classes, though not the smallest that fits:
// this JSON would fit 512, yet 2048 is accepted, while 1024 is no class and is refused.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PaddedPlaintextReading,
    ::testing::Values(
        DecodeCase{"Current", currentPlaintext, 2, true},
        DecodeCase{"Legacy512", [](const AuditEvent& e) { return legacyPlaintext(e); }, 1, true},
        DecodeCase{"Legacy513", [](const AuditEvent& e) { return legacyPlaintext(e, 513); }, 1, false},
        DecodeCase{"LegacyAsCurrent", [](const AuditEvent& e) { return legacyPlaintext(e); }, 2, false},
        DecodeCase{"CurrentOf1024", [](const AuditEvent& e) { return withJson(jsonOf(e), 1024); }, 2, false},
        DecodeCase{"CurrentOf2048", [](const AuditEvent& e) { return withJson(jsonOf(e), 2048); }, 2, true},
        DecodeCase{"Version3", currentPlaintext, 3, false},
        DecodeCase{"Version0", [](const AuditEvent& e) { return legacyPlaintext(e); }, 0, false},
        DecodeCase{"ZeroLength", [](const AuditEvent&) { return withJson(""); }, 2, false},
        DecodeCase{"LengthPastEnd",
                   [](const AuditEvent& e) {
                       // Starts from a valid plaintext and alters nothing but the prefix, so the
                       // refusal can come only from the claimed length.
                       Bytes out = withJson(jsonOf(e));
                       out[2] = 0x01;
                       out[3] = 0xFD;  // 509: one byte more than fits after the prefix
                       return out;
                   },
                   2, false},
        DecodeCase{"ExtraSpace",
                   [](const AuditEvent& e) {
                       // The space goes in right after the opening brace. The JSON still means the
                       // same, so a reader that merely parsed it would accept it.
                       std::string json = jsonOf(e);
                       json.insert(1, " ");
                       return withJson(json);
                   },
                   2, false},
        DecodeCase{"OtherKeyOrder",
                   [](const AuditEvent& e) {
                       // Holds the right members and values with kind ahead of id, whereas the
                       // canonical order is id, kind, timestamp.
                       return withJson(R"({"kind":"auditTrailStarted","id":")" + e.id().uuidString() +
                                       R"(","timestamp":1700000000000})");
                   },
                   2, false},
        DecodeCase{"LowercaseId",
                   [](const AuditEvent& e) {
                       std::string json = jsonOf(e);
                       // Adding 32 turns an ASCII capital into its small letter, 'A' (65) into 'a'
                       // (97). The range stops at F, so the T and S in auditTrailStarted stay as
                       // they are and the id is the part that changes.
                       for (char& ch : json) ch = (ch >= 'A' && ch <= 'F') ? static_cast<char>(ch + 32) : ch;
                       return withJson(json);
                   },
                   2, false},
        DecodeCase{"ExponentTime",
                   [](const AuditEvent& e) {
                       // 1.7e+12 is the same number as 1700000000000. It is refused for its
                       // spelling, since a value may have just one written form.
                       return withJson(R"({"id":")" + e.id().uuidString() +
                                       R"(","kind":"auditTrailStarted","timestamp":1.7e+12})");
                   },
                   2, false},
        DecodeCase{"NotJson", [](const AuditEvent&) { return withJson("{\"id\":"); }, 2, false},
        DecodeCase{"Inconsistent",
                   [](const AuditEvent& e) {
                       // Key order and number form are canonical here, so the refusal has to come
                       // from the event itself: this kind is given without the detail that the
                       // sealing test supplies for it.
                       return withJson(R"({"id":")" + e.id().uuidString() +
                                       R"(","kind":"secretAddStarted","timestamp":1700000000000})");
                   },
                   2, false}),
    byLabel);

// ---------------------------------------------------------------------------------
// Keys

TEST(AuditRecordKey, BindsVersionChainSequenceAndEntry) {
    const SecretBytes shared = SecretBytes::copyOf(Bytes(32, 7));
    AuditRecordHeader header;
    header.version = 2;
    header.chainID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    header.sequence = 12;
    header.eventID = *Uuid::parse("11111111-2222-4333-8444-555555555555");

    // The ids were parsed from small letters but enter the key derivation in capitals, and the
    // sequence as plain decimal. Changing either spelling would give other keys and leave stored
    // records unreadable.
    const std::string info = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE:12:11111111-2222-4333-8444-555555555555";
    const SecretBytes key = AuditRecordFormat::recordKey(shared, header);
    EXPECT_EQ(key, hkdfSha256(bytesOf(AuditRecordFormat::currentRecordLabel), shared, bytesOf(info), 32));

    // Works on a copy of the header, so each comparison below differs from the original key by
    // exactly one changed field.
    const auto keyWith = [&](auto change) {
        AuditRecordHeader changed = header;
        change(changed);
        return AuditRecordFormat::recordKey(shared, changed);
    };
    AuditRecordHeader legacy = header;
    legacy.version = 1;
    // The info text has no version in it. The version reaches the key through the label alone, so
    // the same secret and info under the other label must give the legacy key.
    EXPECT_EQ(AuditRecordFormat::recordKey(shared, legacy),
              hkdfSha256(bytesOf(AuditRecordFormat::legacyRecordLabel), shared, bytesOf(info), 32));
    EXPECT_FALSE(keyWith([](auto& h) { h.sequence = 13; }) == key);
    EXPECT_FALSE(keyWith([](auto& h) { h.chainID = Uuid::random(); }) == key);
    EXPECT_FALSE(keyWith([](auto& h) { h.eventID = Uuid::random(); }) == key);
    EXPECT_FALSE(keyWith([](auto& h) { h.version = 1; }) == key);
    // Any version other than 1 uses the current label.
    EXPECT_TRUE(keyWith([](auto& h) { h.version = 7; }) == key);
}

// ---------------------------------------------------------------------------------
// Record structures and sealing

TEST(AuditRecordJson, WritesEveryStructureCanonicallyAndReadsItBack) {
    AuditRecordHeader header;
    header.chainID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    header.sequence = 1;
    header.eventID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    // These two bytes split into the six-bit groups 62, 63 and 60, written "+/8=". That brings
    // both special base64 characters and the padding into the expected text.
    header.ephemeralPublicKey = {0xFB, 0xFF};
    const std::string headerText = textOf(AuditRecordReference::canonicalJson(AuditRecordReference::toJson(header)));
    // The first record: sequence 1 and an empty digest written as "". Base64 "+/" unescaped.
    EXPECT_EQ(headerText,
              R"({"chainID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","ephemeralPublicKey":"+/8=",)"
              R"("eventID":"11111111-2222-4333-8444-555555555555","previousRecordDigest":"","sequence":1,"version":2})");
    // Version and previous digest were never set above, so this also shows that their defaults, 2
    // and empty, survive being written and read.
    EXPECT_EQ(AuditRecordFormat::headerFromJson(CanonicalJson::parse(headerText)), header);

    const AuditSignedContent content{header, Bytes{1, 2, 3}};
    EXPECT_EQ(AuditRecordFormat::signedContentFromJson(AuditRecordReference::toJson(content)), content);
    const AuditDiskRecord record{bytesCopyOf("{}"), Bytes(64, 9)};
    const Bytes recordBytes = AuditRecordReference::canonicalJson(AuditRecordReference::toJson(record));
    // The signed content is stored as base64 of its own bytes: "{}" becomes "e30=". A reader thus
    // gets back the exact bytes that were signed and can verify them without encoding anything
    // again.
    EXPECT_EQ(textOf(recordBytes), R"({"signature":")" + Base64::encode(Bytes(64, 9)) + R"(","signedContent":"e30="})");
    EXPECT_EQ(AuditRecordFormat::decodeDiskRecord(recordBytes), record);
}

// The writer that seals records writes straight into bytes; it must give exactly the
// bytes of the canonical encoder, which readers re-encode to and compare with, for every
// shape a field can take.
TEST(AuditRecordJson, TheDirectWritingIsTheCanonicalEncodersWriting) {
    const auto canonical = [](const auto& value) {
        return AuditRecordReference::canonicalJson(AuditRecordReference::toJson(value));
    };
    struct Case {
        std::uint64_t sequence;
        std::int64_t version;
        Bytes previous;
        Bytes ephemeral;
        Bytes payload;
    };
    // The lengths leave every remainder modulo 3, so base64 ends with no, one and two padding
    // signs. Fills such as 0xFB and 0xFF bring out "+" and "/". The numbers reach both ends of
    // their types, including the lowest int64, whose magnitude does not fit in an int64. Some rows
    // could not be sealed, but the encoders must still agree on them.
    for (const Case& c : std::vector<Case>{
             {1, 2, {}, Bytes(65, 0x04), Bytes(540, 0xFB)},
             {2, 2, Bytes(32, 0xFF), Bytes(65, 0x3F), Bytes(2076, 0x00)},
             {4096, 1, Bytes(32, 0x80), {}, {}},
             {std::numeric_limits<std::uint64_t>::max(), -1, Bytes(1, 0xFE), Bytes(2, 0xFB), Bytes(1, 0xFF)},
             {0, std::numeric_limits<std::int64_t>::min(), Bytes(31, 0x01), Bytes(64, 0xBF), Bytes(3, 0xFC)},
         }) {
        SCOPED_TRACE(c.sequence);
        AuditRecordHeader header;
        header.version = c.version;
        header.chainID = Uuid::random();
        header.sequence = c.sequence;
        header.previousRecordDigest = c.previous;
        header.eventID = Uuid::random();
        header.ephemeralPublicKey = c.ephemeral;
        EXPECT_EQ(AuditRecordFormat::canonicalBytes(header), canonical(header));
        const AuditSignedContent content{header, c.payload};
        const Bytes contentBytes = AuditRecordFormat::canonicalBytes(content);
        EXPECT_EQ(contentBytes, canonical(content));
        // The cast keeps the low byte of the sequence, so the signature's fill varies between
        // rows: 4096 gives 0x00 and the largest sequence 0xFF.
        const AuditDiskRecord record{contentBytes, Bytes(64, static_cast<unsigned char>(c.sequence))};
        EXPECT_EQ(AuditRecordFormat::canonicalBytes(record), canonical(record));
        const AuditDiskRecord empty{{}, {}};
        EXPECT_EQ(AuditRecordFormat::canonicalBytes(empty), canonical(empty));
    }
}

// The pinned readers unpack a fixed front of the signed content for the links: a header
// with every member at its widest still fits in it.
TEST(AuditRecordJson, ThePinnedReadersTakeTheWidestHeader) {
    // The largest sequence prints as 20 digits, the 32-byte digest as 44 base64 characters and the
    // 65-byte key as 88. A new or longer header member must be added here, or this test no longer
    // covers the widest front.
    AuditRecordHeader header;
    header.version = std::numeric_limits<std::int64_t>::max();
    header.chainID = Uuid::random();
    header.sequence = std::numeric_limits<std::uint64_t>::max();
    header.previousRecordDigest = Bytes(32, 0xFF);
    header.eventID = Uuid::random();
    header.ephemeralPublicKey = Bytes(65, 0xFF);
    // With no payload the signed content is as short as this header allows, and with 540 bytes it
    // runs on well past it. The links must come out the same from both.
    for (const std::size_t payloadSize : {std::size_t{0}, std::size_t{540}}) {
        SCOPED_TRACE(payloadSize);
        const AuditSignedContent content{header, Bytes(payloadSize, 0xFB)};
        const AuditDiskRecord record{AuditRecordFormat::canonicalBytes(content), Bytes(64, 9)};
        const Bytes stored = AuditRecordFormat::canonicalBytes(record);
        const AuditRecordLinks links = AuditRecordFormat::pinnedLinks(stored);
        EXPECT_EQ(links.chainID, header.chainID);
        EXPECT_EQ(links.sequence, header.sequence);
        EXPECT_EQ(links.previousRecordDigest, header.previousRecordDigest);
        EXPECT_EQ(AuditRecordFormat::pinnedContent(stored), content);
    }
}

TEST(AuditRecordJson, AStoredRecordMustBeItsOwnCanonicalWriting) {
    // The accepted baseline for the variants below. Its signature is a single byte, so decoding
    // checks the form of the record and leaves the signature to the verify step.
    const std::string canonical = R"({"signature":"AA==","signedContent":"e30="})";
    EXPECT_NO_THROW((void)AuditRecordFormat::decodeDiskRecord(bytesOf(canonical)));
    // The first two variants and the trailing space hold the same data written differently. The
    // others add a member, drop the base64 padding, leave a member out or are no object at all.
    for (const std::string text : {
             R"({"signature":"AA==", "signedContent":"e30="})",
             R"({"signedContent":"e30=","signature":"AA=="})",
             R"({"signature":"AA==","signedContent":"e30=","x":1})",
             R"({"signature":"AQ==","signedContent":"e30"})",
             R"({"signature":"AA==","signedContent":"e30="} )",
             R"({"signature":"AA=="})",
             R"([])",
         }) {
        SCOPED_TRACE(text);
        expectIntegrityFailure([&] { (void)AuditRecordFormat::decodeDiskRecord(bytesOf(text)); });
    }
}

class AuditSealing : public ::testing::Test {
protected:
    // Opens a sealed record the way a reader does, from its stored bytes alone.
    AuditEvent open(const SealedAuditRecord& sealed) {
        // The signature covers the stored signedContent bytes, so it is checked on them before
        // they are decoded into a header and a payload.
        const AuditDiskRecord disk = AuditRecordFormat::decodeDiskRecord(sealed.encoded);
        EXPECT_TRUE(keys.signingPublic().verify(disk.signedContent, disk.signature));
        const AuditSignedContent content = AuditRecordFormat::decodeSignedContent(disk.signedContent);
        // The sealer's one-time public key travels in the header. Combined with the reader's
        // private encryption key it yields the secret from which the record key is derived.
        const P256PublicKey ephemeral = P256PublicKey::fromX963(content.header.ephemeralPublicKey);
        const SecretBytes key =
            AuditRecordFormat::recordKey(keys.encryption.sharedSecret(ephemeral), content.header);
        // The header's canonical bytes are passed as associated data and must match those used in
        // sealing. They are rebuilt here with the reference encoder, so a sealer that wrote the
        // header differently would fail to decrypt.
        const SecretBytes plaintext =
            AesGcm::open(key, content.sealedPayload,
                         AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content.header)));
        return AuditRecordFormat::decodePaddedEvent(plaintext, content.header.version);
    }

    // GoogleTest builds a new fixture object for each test, so keys and chain are shared within a
    // test but not between tests.
    TestKeys keys;
    Uuid chain = Uuid::random();
};

TEST_F(AuditSealing, SealsEveryKindOfEntryIntoARecordOnlyTheKeyHolderOpens) {
    const std::string canary = "CANARY_" + Uuid::random().uuidString().substr(0, 8);
    const std::vector<AuditEvent> entries{
        trailStarted(),
        event(AuditEventKind::secretAddStarted, Uuid::random(), namesDetail({canary}, AuditAccessScope::releasedDirectory("/srv/x"))),
        event(AuditEventKind::terminalChangeStarted, Uuid::random(),
              AuditEventDetail(AuditTerminalDetail(AuditTerminalAction::disabled, "Kitty",
                                                   AuditTerminalAuthority::developerTeam("ABCDE12345")))),
        event(AuditEventKind::releaseProtectionChangeStarted, Uuid::random(),
              AuditEventDetail(AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel::requireConfirmation,
                                                                  AuditReleaseProtectionLevel::whileUnlocked))),
        release({"A", "B"}),
        event(AuditEventKind::secretValueRevealed, std::nullopt, namesDetail({canary})),
    };
    // Starts empty because the record with sequence 1 has no predecessor; after each round it
    // holds the digest that the next record must name.
    Bytes previous;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const SealedAuditRecord sealed =
            AuditRecordFormat::sealRecord(entries[i], chain, i + 1, previous, keys.encryptionPublic(), keys.sign());
        // The digest covers the whole stored record, signature included, so the link in the next
        // record fixes the signature as well as the content.
        EXPECT_EQ(sealed.digest, Sha256::hash(sealed.encoded));
        EXPECT_THAT(textOf(sealed.encoded), Not(HasSubstr(canary)));
        // The C++ literal stands for a backslash followed by a slash. Base64 may contain slashes,
        // and the canonical form writes them unescaped.
        EXPECT_THAT(textOf(sealed.encoded), Not(HasSubstr("\\/")));
        const AuditSignedContent content = AuditRecordFormat::decodeSignedContent(
            AuditRecordFormat::decodeDiskRecord(sealed.encoded).signedContent);
        EXPECT_EQ(content.header.sequence, i + 1);
        EXPECT_EQ(content.header.previousRecordDigest, previous);
        EXPECT_EQ(content.header.eventID, entries[i].id());
        // The entries differ in kind and detail, yet each fits the 512-byte class, so the length
        // of the sealed payload does not tell them apart.
        EXPECT_EQ(content.sealedPayload.size(), 512u + AesGcm::kOverhead);
        EXPECT_EQ(open(sealed), entries[i]);
        previous.assign(sealed.digest.begin(), sealed.digest.end());
    }
}

TEST_F(AuditSealing, OneTimeKeysDifferPerRecordAndOtherKeysCannotOpen) {
    const AuditEvent entry = trailStarted();
    const SealedAuditRecord a = AuditRecordFormat::sealRecord(entry, chain, 1, {}, keys.encryptionPublic(), keys.sign());
    // Entry, chain, position and keys are the same as for the first record, so equal bytes would
    // mean that the sealer reuses its one-time values.
    const SealedAuditRecord b = AuditRecordFormat::sealRecord(entry, chain, 1, {}, keys.encryptionPublic(), keys.sign());
    EXPECT_NE(a.encoded, b.encoded);

    const TestKeys stranger;
    const AuditSignedContent content =
        AuditRecordFormat::decodeSignedContent(AuditRecordFormat::decodeDiskRecord(a.encoded).signedContent);
    // The stranger uses the right one-time key and the right header, which leaves the private key
    // as the single difference.
    const SecretBytes wrongKey = AuditRecordFormat::recordKey(
        stranger.encryption.sharedSecret(P256PublicKey::fromX963(content.header.ephemeralPublicKey)), content.header);
    // The exception is caught by hand because its code matters: decryption must fail as an
    // authentication failure, not with some other crypto error.
    try {
        (void)AesGcm::open(wrongKey, content.sealedPayload,
                           AuditRecordReference::canonicalJson(AuditRecordReference::toJson(content.header)));
        ADD_FAILURE() << "opened with another key";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.code(), CryptoError::Code::authenticationFailed);
    }
}

TEST_F(AuditSealing, RefusesAPositionThatCannotBeInAChain) {
    const AuditEvent entry = trailStarted();
    const Bytes digest(32, 1);
    const struct {
        std::uint64_t sequence;
        // Sequence 1 goes with an empty digest and later ones with exactly 32 bytes; 0 is no
        // position. The rows break this one way at a time, with 31 and 33 bytes on either side of
        // the right length.
        Bytes previous;
    } positions[] = {{0, {}}, {1, digest}, {2, {}}, {2, Bytes(31, 1)}, {2, Bytes(33, 1)}};
    for (const auto& position : positions) {
        SCOPED_TRACE(position.sequence);
        expectIntegrityFailure([&] {
            (void)AuditRecordFormat::sealRecord(entry, chain, position.sequence, position.previous,
                                                keys.encryptionPublic(), keys.sign());
        });
    }
    // The same entry and keys at a valid position are accepted, so the refusals above were due to
    // the position.
    EXPECT_NO_THROW((void)AuditRecordFormat::sealRecord(entry, chain, 2, digest, keys.encryptionPublic(), keys.sign()));
}

TEST_F(AuditSealing, PassesTheSignersFailureUpUnchanged) {
    // The return type has to be written out: the body only throws, so it would be deduced as void,
    // which does not fit a signer that returns a signature.
    const AuditSign refusing = [](std::span<const unsigned char>) -> P256Signature {
        throw CryptoError(CryptoError::Code::keyAgreementFailed);
    };
    try {
        (void)AuditRecordFormat::sealRecord(trailStarted(), chain, 1, {}, keys.encryptionPublic(), refusing);
        ADD_FAILURE() << "sealed without a signature";
    } catch (const CryptoError& error) {
        // The signer's own code must arrive, so sealing may neither wrap the error nor turn it
        // into an integrity failure.
        EXPECT_EQ(error.code(), CryptoError::Code::keyAgreementFailed);
    }
}

}  // namespace
}  // namespace hushwarden
