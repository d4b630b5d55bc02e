/*
 * Tests the management protocol in layers: the rules of the values, the JSON codec, and frames
 * sent over connected socket pairs. Most checks pass an action to thrownError or thrownCode, which
 * turn a ManagementProtocolError into a value, so a table can hold nullopt for success and a code
 * for a refusal. Valid messages come from the factories; bodies for strict decoding are put
 * together as raw JSON, so the decoder also meets texts the encoder would not write. Where a frame
 * is large, a second thread writes it while the test reads, because a single thread could block in
 * the write and never reach the read.
 */
#include "core/ipc/ManagementCodec.h"
#include "core/ipc/ManagementProtocol.h"

#include <csignal>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ipc/IpcTestSupport.h"
#include "tests/testkit/CountedAllocations.h"
#include "tests/testkit/NamesReadAsCode.h"

namespace hushwarden {
namespace {

using Code = ManagementProtocolError::Code;
using ::testing::HasSubstr;
using ::testing::Not;

// Catches only ManagementProtocolError. Another exception passes through and fails the test, so a
// wrong type is not taken for success. The error is returned as a copy, since the caught object
// ends with its handler.
template <class Action>
std::optional<ManagementProtocolError> thrownError(Action&& action) {
    try {
        action();
    } catch (const ManagementProtocolError& error) {
        return error;
    }
    return std::nullopt;
}

// Drops the text and the status, for the checks where the code alone matters.
std::optional<Code> thrownCode(const std::function<void()>& action) {
    const auto error = thrownError(action);
    if (!error) return std::nullopt;
    return error->code();
}

// The span refers to the text and does not hold it. A temporary argument lives to the end of the
// full expression, which is long enough for decode(bytes(encode(x))), but the span must not be
// kept beyond that.
std::span<const unsigned char> bytes(const std::string& text) { return testing::bytesOf(text); }

// Dereferenced without a test because the text is a fixed, well-formed UUID. It is the same text
// as kUuid, so built messages and handwritten JSON name one request and can be compared.
const Uuid kRequestId = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const std::string kUuid = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
// Base64 packs three bytes into four characters. 43 characters and one pad are 11 groups, less one
// byte for the pad: 33 - 1 = 32 bytes.
const std::string kBase64Of32 = std::string(43, 'A') + "=";
// 40 characters give 30 bytes, and the last group with two pads gives one more: 31.
const std::string kBase64Of31 = std::string(40, 'A') + "AA==";
// 11 full groups without a pad give 33 bytes. All three texts are 44 characters long, so only a
// check of the decoded length can tell them apart.
const std::string kBase64Of33 = std::string(44, 'A');

// ---- Values ----------------------------------------------------------------------------

struct ReferenceCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* label;
    std::string text;
    bool valid;
};

class ReferenceRule : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceRule, Decides) {
    const auto& c = GetParam();
    // The inner expectation is reached only if the constructor returns; it then checks that the
    // text was kept exactly, upper case included.
    const auto code = thrownCode([&] { EXPECT_EQ(ManagementRecordReference(c.text).rawValue(), c.text); });
    // nullopt and a bare Code have no common type for the conditional, hence the std::optional
    // around the code.
    EXPECT_EQ(code, c.valid ? std::nullopt : std::optional(Code::invalidRecordReference));
}

// 128 and 129 characters stand on either side of the limit. The text with a NUL is given its
// length, 3, because a plain literal would end at the NUL and leave "a", which is valid.
INSTANTIATE_TEST_SUITE_P(
    References, ReferenceRule,
    ::testing::Values(ReferenceCase{"Longest", std::string(128, 'a'), true},
                      ReferenceCase{"TooLong", std::string(129, 'a'), false}, ReferenceCase{"Empty", "", false},
                      ReferenceCase{"LowerUuid", "7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
                      ReferenceCase{"UpperKept", "ABC_def-9", true},
                      ReferenceCase{"Space", "7c9e6679 7425", false}, ReferenceCase{"Dot", "a.b", false},
                      ReferenceCase{"Slash", "a/b", false}, ReferenceCase{"AccentedE", "caf\xC3\xA9", false},
                      ReferenceCase{"Nul", std::string("a\0b", 3), false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

struct FolderCase {
    const char* label;
    std::vector<std::string> paths;
    // nullopt where the paths must be accepted.
    std::optional<Code> error;
};

// Gives "/0/ppp", "/1/ppp" and so on, each exactly length bytes long. The number stands in front,
// so the paths differ however long the padding is. The length must leave room for it: resize also
// cuts, and "/32/" already takes four bytes.
std::vector<std::string> distinctPaths(std::size_t count, std::size_t length) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        std::string path = "/" + std::to_string(i) + "/";
        path.resize(length, 'p');
        paths.push_back(path);
    }
    return paths;
}

class FolderRule : public ::testing::TestWithParam<FolderCase> {};

// Each case goes through the bare check and through the factory that calls it, so the two cannot
// drift apart unnoticed.
TEST_P(FolderRule, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(thrownCode([&] { ManagementRequestedScope::validateFolderPaths(c.paths); }), c.error);
    EXPECT_EQ(thrownCode([&] { (void)ManagementRequestedScope::exactFolders(c.paths); }), c.error);
}

// The sizes are chosen so that one limit decides. 33 paths of 20 bytes are only 660 bytes, so the
// count refuses them. 4097 bytes break the limit of a single path while the total is far below
// 16384. 17000 bytes break both, and limitExceeded shows that the total is judged first. Five
// paths of 4000 bytes each fit alone but make 20000 together. The Kelvin sign, U+212A, is
// canonically equivalent to the letter K, so it counts as a repeat.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderRule,
    ::testing::Values(
        FolderCase{"EmptyListIsALimit", {}, Code::limitExceeded},
        FolderCase{"ThirtyTwo", distinctPaths(32, 20), std::nullopt},
        FolderCase{"ThirtyThree", distinctPaths(33, 20), Code::limitExceeded},
        FolderCase{"Repeated", {"/a", "/b", "/a"}, Code::limitExceeded},
        FolderCase{"TrailingSlashDiffers", {"/a", "/a/"}, std::nullopt},
        // A composed and a decomposed "é" name the same folder.
        FolderCase{"CanonicallyEqual", {"/caf\xC3\xA9", "/cafe\xCC\x81"}, Code::limitExceeded},
        FolderCase{"KelvinSignIsK", {"/K", "/\xE2\x84\xAA"}, Code::limitExceeded},
        FolderCase{"LongestPath", distinctPaths(1, 4096), std::nullopt},
        FolderCase{"PathTooLong", distinctPaths(1, 4097), Code::invalidMessage},
        FolderCase{"TotalBeforeSinglePath", distinctPaths(1, 17000), Code::limitExceeded},
        FolderCase{"TotalTooLarge", distinctPaths(5, 4000), Code::limitExceeded},
        FolderCase{"Tilde", {"~", "~/src/app"}, std::nullopt},
        FolderCase{"TildeName", {"~alice/src"}, Code::invalidMessage},
        FolderCase{"Relative", {"src"}, Code::invalidMessage},
        FolderCase{"DotSlash", {"./src"}, Code::invalidMessage},
        FolderCase{"EmptyPath", {""}, Code::invalidMessage},
        FolderCase{"Tab", {"/src\tapp"}, Code::invalidMessage},
        FolderCase{"Delete", {"/src\x7F"}, Code::invalidMessage}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ManagementProtocolErrorTest, SentencesAreFixedAndPayloadsOnlyForEquality) {
    // The text carries a marker word. Finding it in what() would mean that typed input had reached
    // the message.
    const ManagementProtocolError option(Code::unknownOption, "--secret-canary");
    EXPECT_STREQ(option.what(), "The management command contained an unknown option.");
    EXPECT_THAT(option.what(), Not(HasSubstr("canary")));
    EXPECT_EQ(option, ManagementProtocolError(Code::unknownOption, "--secret-canary"));
    EXPECT_FALSE(option == ManagementProtocolError(Code::unknownOption, "--other"));
    EXPECT_EQ(ManagementProtocolError::ioFailure(32).status(), 32);
    // The code and the sentence are the same on both sides; only the status makes the errors
    // differ.
    EXPECT_FALSE(ManagementProtocolError::ioFailure(32) == ManagementProtocolError::ioFailure(4));
    EXPECT_STREQ(ManagementProtocolError(Code::tooManyChallenges).what(), "Too many management requests are pending.");
}

TEST(ManagementResponseCodeTest, RawValuesRoundTripInDeclarationOrder) {
    // The order has to be that of the enum, since the loop uses the position as the value. A new
    // code needs its text added at the same place.
    const std::vector<std::string_view> expected{"ok",       "denied",   "invalidRequest", "notReady",
                                                 "notFound", "conflict", "stale",          "authenticationFailed",
                                                 "cancelled", "busy",    "integrityFailure", "internalError"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Works because the enumerators have no explicit values and so count up from 0.
        const auto code = static_cast<ManagementResponseCode>(i);
        EXPECT_EQ(rawValue(code), expected[i]);
        EXPECT_EQ(managementResponseCode(expected[i]), code);
    }
    // The raw text is matched with its case, so the upper-case form is unknown.
    EXPECT_EQ(managementResponseCode("OK"), std::nullopt);
}

// Each refused call breaks one rule and keeps its other arguments valid, so the code can come only
// from that rule.
TEST(ManagementMessagesTest, ConstructorsEnforceTheirRules) {
    EXPECT_EQ(thrownCode([] { (void)ManagementPreflightRequest::make(kRequestId, ManagementOperation::add("9LIVES", ManagementRequestedScope::global())); }),
              Code::invalidMessage);
    // Unlike "9LIVES" this has the form of a variable name; it is refused for its prefix.
    EXPECT_EQ(thrownCode([] { (void)ManagementPreflightRequest::make(kRequestId, ManagementOperation::add("_HUSH_WARDEN_X", ManagementRequestedScope::global())); }),
              Code::invalidMessage);
    EXPECT_EQ(thrownCode([] { (void)ManagementChallengeMessage::make(kRequestId, kRequestId, std::vector<unsigned char>(31), std::vector<unsigned char>(32), 1); }),
              Code::invalidMessage);
    // Both byte strings have the right length here, which leaves the expiry of 0 as the only
    // fault.
    EXPECT_EQ(thrownCode([] { (void)ManagementChallengeMessage::make(kRequestId, kRequestId, std::vector<unsigned char>(32), std::vector<unsigned char>(32), 0); }),
              Code::invalidMessage);
    EXPECT_EQ(thrownCode([] { (void)ManagementStatusMetadata::make(true, 257); }), Code::limitExceeded);
    EXPECT_EQ(thrownCode([] { (void)ManagementStatusMetadata::make(true, -1); }), Code::limitExceeded);
    // The limit itself is allowed; 257 above is the first count refused.
    EXPECT_EQ(ManagementStatusMetadata::make(true, 256).recordCount, 256);
    const ManagementRecordReference reference("abc");
    EXPECT_EQ(thrownCode([&] { (void)ManagementRecordMetadata::make(reference, "API_TOKEN", ManagementRequestedScope::global(), 0, 0); }),
              Code::invalidMessage);
    EXPECT_EQ(thrownCode([&] { (void)ManagementRecordMetadata::make(reference, "API_TOKEN", ManagementRequestedScope::global(), 1, -1); }),
              Code::invalidMessage);
    // The default status metadata is valid in itself. It is refused because only ok may carry a
    // payload.
    EXPECT_EQ(thrownCode([] { (void)ManagementFinishedResponse::make(kRequestId, ManagementResponseCode::denied, ManagementFinishedPayload::status({})); }),
              Code::invalidMessage);
    EXPECT_EQ(ManagementFinishedResponse::make(kRequestId, ManagementResponseCode::ok, ManagementFinishedPayload::none()).version, 1);
}

// An add of a name read as code is refused at both ends; a variable stored under one
// before the name was refused is still listed (and read back by the tool), so that it
// can be deleted.
TEST(ManagementMessagesTest, RefusesAnAddOfANameReadAsCodeButListsOneStored) {
    // Each name takes three routes: the factory, a JSON body the factory never saw, and a record
    // already stored. The first two must refuse it and the third must keep it.
    for (const std::string& name : testing::namesReadAsCode()) {
        EXPECT_EQ(thrownCode([&] {
                      (void)ManagementPreflightRequest::make(kRequestId,
                                                             ManagementOperation::add(name, ManagementRequestedScope::global()));
                  }),
                  Code::invalidMessage)
            << name;
        // Written by hand because make would throw before there was a message to encode.
        const std::string preflight = "{\"operation\":{\"kind\":\"add\",\"name\":\"" + name +
                                      "\",\"scope\":{\"kind\":\"global\"}},\"requestID\":\"" + kUuid +
                                      "\",\"version\":1}";
        // The decoder has to apply the name rule itself; nothing on this side can rely on the
        // sender having done so.
        EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::decode<ManagementPreflightRequest>(bytes(preflight)); }),
                  Code::invalidMessage)
            << name;

        // Which of the records is active crosses too.
        const auto listed = ManagementFinishedResponse::make(
            kRequestId, ManagementResponseCode::ok,
            ManagementFinishedPayload::list(
                {ManagementRecordMetadata::make(ManagementRecordReference("r"), name, ManagementRequestedScope::global(),
                                                1, 0, false),
                 ManagementRecordMetadata::make(ManagementRecordReference("s"), name, ManagementRequestedScope::global(),
                                                1, 0, true)}));
        // Comparing whole responses covers the name, the order of the two records and their
        // different isActive at once.
        EXPECT_EQ(ManagementJSONCodec::decode<ManagementFinishedResponse>(bytes(ManagementJSONCodec::encode(listed))),
                  listed)
            << name;
    }
    // The looser rule for stored names still has a floor: a hyphen breaks the syntax itself, so
    // such a record is refused.
    EXPECT_EQ(thrownCode([] {
                  (void)ManagementRecordMetadata::make(ManagementRecordReference("r"), "BAD-NAME",
                                                       ManagementRequestedScope::global(), 1, 0);
              }),
              Code::invalidMessage);
}

// The longest list the application sends: every record with the most folders, each with the
// folder chosen there (path, device and inode), from which the tool judges its STATUS.
TEST(ManagementCodecTest, TheWidestListWithTheFoldersChosenIsRead) {
    // 256 records with 32 folders each make 8192 folders, and each folder's path is written twice,
    // once as a path and once in its resolved entry.
    std::vector<ManagementRecordMetadata> records;
    for (std::size_t r = 0; r < ManagementFinishedPayload::maximumRecords; ++r) {
        std::vector<std::string> paths;
        std::vector<ManagementResolvedFolder> chosen;
        for (std::size_t i = 0; i < ManagementRequestedScope::maximumFolderCount; ++i) {
            paths.push_back("/home/alice/src/" + std::to_string(i));
            // The device and inode are plain numbers that differ from folder to folder; no folder
            // is opened in this test.
            chosen.push_back({paths.back(), 2049, 1000 + i});
        }
        // isActive alternates, so the list holds both written forms of a record, with the key and
        // without it.
        records.push_back(ManagementRecordMetadata::make(ManagementRecordReference("r" + std::to_string(r)), "API_TOKEN",
                                                         ManagementRequestedScope::exactFolders(paths, chosen), 1, 0,
                                                         r % 2 == 0));
    }
    const ManagementFinishedResponse widest = ManagementFinishedResponse::make(
        kRequestId, ManagementResponseCode::ok, ManagementFinishedPayload::list(std::move(records)));
    // A limit on frame size or on the number of values set too low for a legal list would make
    // this decode throw.
    EXPECT_EQ(ManagementJSONCodec::decode<ManagementFinishedResponse>(bytes(ManagementJSONCodec::encode(widest))),
              widest);
}

// ---- Encoding --------------------------------------------------------------------------

ManagementPreflightRequest addPreflight(std::vector<std::string> folders = {"/home/alice/src/app"}) {
    // Built through make, so the result has passed validation. A test that needs a bad message
    // changes a field afterwards.
    return ManagementPreflightRequest::make(
        kRequestId, ManagementOperation::add("API_TOKEN", ManagementRequestedScope::exactFolders(std::move(folders))));
}

// An add as the tool sends it: each folder as typed, and the folder it found there.
ManagementPreflightRequest resolvedPreflight(std::size_t count = 1) {
    std::vector<std::string> typed;
    std::vector<ManagementResolvedFolder> found;
    for (std::size_t i = 0; i < count; ++i) {
        typed.push_back("~/src/" + std::to_string(i));
        // The inodes count down from 18446744073709551615, the largest unsigned 64-bit value.
        // Passing through a signed integer or a double on the way would change them, and the round
        // trip would show it.
        found.push_back({"/home/alice/src/" + std::to_string(i), 2049, 18446744073709551615ull - i});
    }
    return ManagementPreflightRequest::make(
        kRequestId, ManagementOperation::add("API_TOKEN", ManagementRequestedScope::exactFolders(typed, found)));
}

// Compares the complete text: the keys stand in alphabetical order at every level and there is no
// white space.
TEST(ManagementCodecTest, EncodingIsCanonicalAndDeterministic) {
    const std::string body = ManagementJSONCodec::encode(addPreflight());
    EXPECT_EQ(body,
              "{\"operation\":{\"kind\":\"add\",\"name\":\"API_TOKEN\",\"scope\":{\"folderPaths\":[\"/home/alice/src/app\"],"
              "\"kind\":\"exactFolders\"}},\"requestID\":\"" + kUuid + "\",\"version\":1}");
    // A second message with the same content must give the same bytes.
    EXPECT_EQ(ManagementJSONCodec::encode(addPreflight()), body);
    EXPECT_EQ(ManagementJSONCodec::decode<ManagementPreflightRequest>(bytes(body)), addPreflight());

    // The folders the tool resolved travel beside the typed texts, which keep their key.
    const std::string resolved = ManagementJSONCodec::encode(resolvedPreflight());
    EXPECT_EQ(resolved,
              "{\"operation\":{\"kind\":\"add\",\"name\":\"API_TOKEN\",\"scope\":{\"folderPaths\":[\"~/src/0\"],"
              "\"kind\":\"exactFolders\",\"resolvedFolders\":[{\"deviceID\":2049,\"inode\":18446744073709551615,"
              "\"path\":\"/home/alice/src/0\"}]}},\"requestID\":\"" + kUuid + "\",\"version\":1}");
    EXPECT_EQ(ManagementJSONCodec::decode<ManagementPreflightRequest>(bytes(resolved)), resolvedPreflight());
    // The resolved folders take part in equality: the same typed text without them is a different
    // request. Had the decoder dropped them, the comparison above would have failed for this
    // reason.
    EXPECT_NE(resolvedPreflight(), ManagementPreflightRequest::make(
                                       kRequestId, ManagementOperation::add("API_TOKEN", ManagementRequestedScope::exactFolders(
                                                                                           {"~/src/0"}))));

    // Upper-case UUIDs are written; a lower-case one reads as the same value.
    const auto response = ManagementFinishedResponse::make(kRequestId, ManagementResponseCode::ok, ManagementFinishedPayload::none());
    std::string lower = ManagementJSONCodec::encode(response);
    const auto at = lower.find(kUuid);
    // The loop below starts at this position, so the test must stop here if the identifier was not
    // found.
    ASSERT_NE(at, std::string::npos);
    // Only the identifier's characters are lowered. JSON keys such as requestID are matched with
    // their case and would become unknown.
    for (std::size_t i = at; i < at + kUuid.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    EXPECT_EQ(ManagementJSONCodec::decode<ManagementFinishedResponse>(bytes(lower)), response);
}

TEST(ManagementCodecTest, EncoderRefusesWhatTheRulesRefuse) {
    ManagementPreflightRequest preflight = addPreflight();
    // make always writes version 1, so a wrong version can only be set on the finished struct.
    preflight.version = 2;
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(preflight); }), Code::invalidVersion);

    ManagementChallengeMessage challenge = ManagementChallengeMessage::make(
        kRequestId, kRequestId, std::vector<unsigned char>(32), std::vector<unsigned char>(32), 5);
    // The same fault has another code in this direction: a challenge with a wrong version is
    // invalidMessage, where a preflight gives invalidVersion.
    challenge.version = 2;
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(challenge); }), Code::invalidMessage);
    // Put back so that the next refusal can come only from the nonce, now 31 bytes long.
    challenge.version = 1;
    challenge.nonce.pop_back();
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(challenge); }), Code::invalidMessage);
    // echoing copies the short nonce without complaint, which leaves the encoder to refuse it.
    ManagementCommitRequest commit = ManagementCommitRequest::echoing(challenge);
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(commit); }), Code::invalidMessage);

    // One record copied 257 times, one more than allowed. The payload factory and make both accept
    // the list, so the refusal has to come from the encoder.
    const std::vector<ManagementRecordMetadata> records(
        257, ManagementRecordMetadata::make(ManagementRecordReference("r"), "A", ManagementRequestedScope::global(), 1, 0));
    const auto tooMany = ManagementFinishedResponse::make(kRequestId, ManagementResponseCode::ok, ManagementFinishedPayload::list(records));
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(tooMany); }), Code::limitExceeded);
    // A name that is not UTF-8 has no JSON form; nothing is written for it.
    const ManagementRecordMetadata notText{ManagementRecordReference("r"), "A\xFF", ManagementRequestedScope::global(), 1, 0};
    // The record was filled in directly, without make and its check of the name, so that the bad
    // byte reaches the encoder.
    EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::encode(notText); }), Code::invalidMessage);
}

// ---- Strict decoding -------------------------------------------------------------------

enum class Target { preflight, challenge, commit, status, record, payload, finished, scope, operation };

struct DecodeCase {
    const char* label;
    // A table row cannot hold a type, so this value selects the decode instance in decodeAs.
    Target target;
    std::string body;
    std::optional<Code> error;
};

// Turns the table's target into a call of the decode template; the result is dropped because only
// the error counts. A new target needs its case here: without one nothing would be decoded, and a
// row that expects success would pass.
void decodeAs(Target target, const std::string& body) {
    const auto b = bytes(body);
    switch (target) {
    case Target::preflight: (void)ManagementJSONCodec::decode<ManagementPreflightRequest>(b); return;
    case Target::challenge: (void)ManagementJSONCodec::decode<ManagementChallengeMessage>(b); return;
    case Target::commit: (void)ManagementJSONCodec::decode<ManagementCommitRequest>(b); return;
    case Target::status: (void)ManagementJSONCodec::decode<ManagementStatusMetadata>(b); return;
    case Target::record: (void)ManagementJSONCodec::decode<ManagementRecordMetadata>(b); return;
    case Target::payload: (void)ManagementJSONCodec::decode<ManagementFinishedPayload>(b); return;
    case Target::finished: (void)ManagementJSONCodec::decode<ManagementFinishedResponse>(b); return;
    case Target::scope: (void)ManagementJSONCodec::decode<ManagementRequestedScope>(b); return;
    case Target::operation: (void)ManagementJSONCodec::decode<ManagementOperation>(b); return;
    }
}

class StrictDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StrictDecoding, Decides) {
    const auto& c = GetParam();
    // Success and refusal meet in one comparison: nullopt on both sides means the body was
    // accepted.
    const auto error = thrownError([&] { decodeAs(c.target, c.body); });
    EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.error);
}

// The version is raw JSON rather than a number, so a row can pass a quoted "1". The extra part
// goes in right after it and therefore has to bring its own leading comma.
std::string preflightWith(const std::string& operation, const std::string& version = "1", const std::string& extra = "") {
    return "{\"operation\":" + operation + ",\"requestID\":\"" + kUuid + "\",\"version\":" + version + extra + "}";
}

// An empty expiry leaves the whole key out, for the row about a missing key. With the expiry, the
// body has the five keys of a commit and one more, so it also serves as a commit with an unknown
// key.
std::string challengeWith(const std::string& nonce, const std::string& expiry) {
    std::string body = "{\"challengeID\":\"" + kUuid + "\",";
    if (!expiry.empty()) body += "\"expiresAtUnixMilliseconds\":" + expiry + ",";
    return body + "\"nonce\":\"" + nonce + "\",\"operationDigest\":\"" + kBase64Of32 + "\",\"requestID\":\"" + kUuid +
           "\",\"version\":1}";
}

// The last argument holds the complete member with its leading comma, so a row can give isActive a
// value of the wrong type.
std::string recordWith(const std::string& revision, const std::string& created,
                       const std::string& active = ",\"isActive\":true") {
    return "{\"createdAtUnixMilliseconds\":" + created + active + ",\"name\":\"API_TOKEN\",\"recordRevision\":" +
           revision + ",\"reference\":\"abc\",\"scope\":{\"kind\":\"global\"}}";
}

// The payload is inserted as raw JSON, while the code is put in quotes here.
std::string finishedWith(const std::string& code, const std::string& payload) {
    return "{\"code\":\"" + code + "\",\"payload\":" + payload + ",\"requestID\":\"" + kUuid + "\",\"version\":1}";
}

const std::string kFound = "{\"deviceID\":1,\"inode\":2,\"path\":\"/a\"}";
// Both lists are raw JSON. Rows can therefore make them differ in length or pass a bare object
// where an array belongs.
std::string scopeResolving(const std::string& typed, const std::string& resolved) {
    return "{\"folderPaths\":" + typed + ",\"kind\":\"exactFolders\",\"resolvedFolders\":" + resolved + "}";
}

const std::string kStatus = "{\"kind\":\"status\"}";
const std::string kAddGlobal = "{\"kind\":\"add\",\"name\":\"API_TOKEN\",\"scope\":{\"kind\":\"global\"}}";

// nested(2, "1") gives [[1]] and nested(2, "") gives [[]]. In the first the number adds a level of
// its own, which shifts the depth limit by one between the two forms.
std::string nested(int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner + std::string(static_cast<std::size_t>(depth), ']');
}

INSTANTIATE_TEST_SUITE_P(
    Messages, StrictDecoding,
    ::testing::Values(
        DecodeCase{"PreflightStatus", Target::preflight, preflightWith(kStatus), std::nullopt},
        DecodeCase{"PreflightAdd", Target::preflight, preflightWith(kAddGlobal), std::nullopt},
        DecodeCase{"VersionTwo", Target::preflight, preflightWith(kStatus, "2"), Code::invalidVersion},
        DecodeCase{"VersionZero", Target::preflight, preflightWith(kStatus, "0"), Code::invalidVersion},
        DecodeCase{"VersionString", Target::preflight, preflightWith(kStatus, "\"1\""), Code::invalidJSON},
        DecodeCase{"KeyCheckBeforeVersion", Target::preflight, preflightWith(kStatus, "2", ",\"x\":1"), Code::unknownJSONKey},
        DecodeCase{"MissingKey", Target::preflight, "{\"operation\":" + kStatus + ",\"version\":1}", Code::invalidMessage},
        DecodeCase{"NullValue", Target::preflight, preflightWith("null"), Code::invalidJSON},
        DecodeCase{"BadUuid", Target::preflight, "{\"operation\":" + kStatus + ",\"requestID\":\"nope\",\"version\":1}", Code::invalidJSON},
        DecodeCase{"NameStartsWithDigit", Target::preflight,
                   preflightWith("{\"kind\":\"add\",\"name\":\"1X\",\"scope\":{\"kind\":\"global\"}}"), Code::invalidMessage},
        DecodeCase{"NameWithOurPrefix", Target::preflight,
                   preflightWith("{\"kind\":\"add\",\"name\":\"_HUSH_WARDEN_X\",\"scope\":{\"kind\":\"global\"}}"), Code::invalidMessage},
        DecodeCase{"AddWithoutScope", Target::operation, "{\"kind\":\"add\",\"name\":\"API_TOKEN\"}", Code::invalidMessage},
        DecodeCase{"UpdateWithName", Target::operation, "{\"kind\":\"update\",\"name\":\"A\",\"reference\":\"abc\"}", Code::invalidMessage},
        DecodeCase{"ListWithReference", Target::operation, "{\"kind\":\"list\",\"reference\":\"abc\"}", Code::invalidMessage},
        DecodeCase{"DeleteBadReference", Target::operation, "{\"kind\":\"delete\",\"reference\":\"a b\"}", Code::invalidRecordReference},
        DecodeCase{"UnknownKind", Target::operation, "{\"kind\":\"rename\"}", Code::invalidJSON},
        DecodeCase{"GlobalWithFolders", Target::scope, "{\"folderPaths\":[\"/a\"],\"kind\":\"global\"}", Code::invalidMessage},
        DecodeCase{"GlobalWithThirdKey", Target::scope, "{\"kind\":\"global\",\"x\":1}", Code::unknownJSONKey},
        DecodeCase{"FoldersWithoutKind", Target::scope, "{\"folderPaths\":[\"/a\"]}", Code::invalidMessage},
        DecodeCase{"ExactWithoutFolders", Target::scope, "{\"kind\":\"exactFolders\"}", Code::invalidMessage},
        DecodeCase{"ExactRelative", Target::scope, "{\"folderPaths\":[\"src\"],\"kind\":\"exactFolders\"}", Code::invalidMessage},
        DecodeCase{"ExactResolved", Target::scope, scopeResolving("[\"~/a\"]", "[" + kFound + "]"), std::nullopt},
        DecodeCase{"ResolvedOneShort", Target::scope, scopeResolving("[\"~/a\",\"~/b\"]", "[" + kFound + "]"),
                   Code::invalidMessage},
        DecodeCase{"ResolvedNone", Target::scope, scopeResolving("[\"~/a\"]", "[]"), Code::invalidMessage},
        DecodeCase{"ResolvedNotAList", Target::scope, scopeResolving("[\"~/a\"]", kFound), Code::invalidJSON},
        DecodeCase{"ResolvedRelative", Target::scope,
                   scopeResolving("[\"~/a\"]", "[{\"deviceID\":1,\"inode\":2,\"path\":\"~/a\"}]"), Code::invalidMessage},
        DecodeCase{"ResolvedWithoutInode", Target::scope,
                   scopeResolving("[\"~/a\"]", "[{\"deviceID\":1,\"path\":\"/a\"}]"), Code::invalidMessage},
        DecodeCase{"ResolvedExtraKey", Target::scope,
                   scopeResolving("[\"~/a\"]", "[{\"deviceID\":1,\"inode\":2,\"path\":\"/a\",\"x\":1}]"),
                   Code::unknownJSONKey},
        DecodeCase{"ResolvedControlCharacter", Target::scope,
                   scopeResolving("[\"~/a\"]", "[{\"deviceID\":1,\"inode\":2,\"path\":\"/a\\u0007\"}]"),
                   Code::invalidMessage},
        DecodeCase{"GlobalResolved", Target::scope, "{\"kind\":\"global\",\"resolvedFolders\":[" + kFound + "]}",
                   Code::invalidMessage},
        DecodeCase{"ChallengeValid", Target::challenge, challengeWith(kBase64Of32, "5"), std::nullopt},
        DecodeCase{"NonceShort", Target::challenge, challengeWith(kBase64Of31, "5"), Code::invalidMessage},
        DecodeCase{"NonceLong", Target::challenge, challengeWith(kBase64Of33, "5"), Code::invalidMessage},
        DecodeCase{"NonceNotBase64", Target::challenge, challengeWith(std::string(43, '*') + "=", "5"), Code::invalidJSON},
        DecodeCase{"ExpiryZero", Target::challenge, challengeWith(kBase64Of32, "0"), Code::invalidMessage},
        DecodeCase{"ExpiryMissing", Target::challenge, challengeWith(kBase64Of32, ""), Code::invalidMessage},
        DecodeCase{"CommitWithExpiry", Target::commit, challengeWith(kBase64Of32, "5"), Code::unknownJSONKey},
        DecodeCase{"StatusFull", Target::status, "{\"protectionReady\":true,\"recordCount\":256}", std::nullopt},
        DecodeCase{"StatusTooMany", Target::status, "{\"protectionReady\":true,\"recordCount\":257}", Code::limitExceeded},
        DecodeCase{"StatusNegative", Target::status, "{\"protectionReady\":true,\"recordCount\":-1}", Code::limitExceeded},
        DecodeCase{"RecordCreatedZero", Target::record, recordWith("1", "0"), std::nullopt},
        DecodeCase{"RecordRevisionZero", Target::record, recordWith("0", "0"), Code::invalidMessage},
        DecodeCase{"RecordCreatedNegative", Target::record, recordWith("1", "-1"), Code::invalidMessage},
        DecodeCase{"RecordInactive", Target::record, recordWith("1", "0", ",\"isActive\":false"), std::nullopt},

        DecodeCase{"RecordActiveNull", Target::record, recordWith("1", "0", ",\"isActive\":null"), Code::invalidJSON},
        DecodeCase{"RecordActiveNotBoolean", Target::record, recordWith("1", "0", ",\"isActive\":1"), Code::invalidJSON},
        DecodeCase{"ListWithStatus", Target::payload, "{\"kind\":\"list\",\"records\":[],\"status\":{}}", Code::invalidMessage},
        DecodeCase{"DeniedWithStatus", Target::finished,
                   finishedWith("denied", "{\"kind\":\"status\",\"status\":{\"protectionReady\":true,\"recordCount\":1}}"),
                   Code::invalidMessage},
        DecodeCase{"OkWithNone", Target::finished, finishedWith("ok", "{\"kind\":\"none\"}"), std::nullopt},
        DecodeCase{"UnknownCode", Target::finished, finishedWith("maybe", "{\"kind\":\"none\"}"), Code::invalidJSON},
        // The pre-scan.
        DecodeCase{"DuplicateKey", Target::status, "{\"recordCount\":1,\"protectionReady\":true,\"recordCount\":1}", Code::duplicateJSONKey},
        DecodeCase{"DuplicateKeyEscaped", Target::status, "{\"recordCount\":1,\"protectionReady\":true,\"record\\u0043ount\":1}",
                   Code::duplicateJSONKey},
        DecodeCase{"SameKeyInSiblings", Target::payload, "{\"kind\":\"list\",\"records\":[" + recordWith("1", "0") + "," + recordWith("2", "0") + "]}",
                   std::nullopt},
        DecodeCase{"TrailingWhitespace", Target::status, "{\"protectionReady\":true,\"recordCount\":1} \r\n\t", std::nullopt},
        DecodeCase{"TrailingBrace", Target::status, "{\"protectionReady\":true,\"recordCount\":1}}", Code::invalidJSON},
        DecodeCase{"SecondValue", Target::status, "{\"protectionReady\":true,\"recordCount\":1} {}", Code::invalidJSON},
        DecodeCase{"NotUtf8", Target::record, "{\"createdAtUnixMilliseconds\":0,\"name\":\"A\xFF\",\"recordRevision\":1,"
                                              "\"reference\":\"abc\",\"scope\":{\"kind\":\"global\"}}", Code::invalidJSON},
        DecodeCase{"Comment", Target::status, "{\"protectionReady\":true,/*x*/\"recordCount\":1}", Code::invalidJSON},
        DecodeCase{"TrailingComma", Target::status, "{\"protectionReady\":true,\"recordCount\":1,}", Code::invalidJSON},
        DecodeCase{"NotAnObject", Target::status, "[]", Code::invalidJSON}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A tool and an application of different builds read each other's list: an active record is
// written with the five keys it always had, the state goes along only for an inactive one, and
// a record without it reads as active.
TEST(ManagementCodecTest, MixedBuildsReadEachOthersList) {
    // Must stay as it is, byte for byte: it stands for what the other build writes and expects.
    const std::string fiveKeys = "{\"createdAtUnixMilliseconds\":0,\"name\":\"API_TOKEN\",\"recordRevision\":1,"
                                 "\"reference\":\"abc\",\"scope\":{\"kind\":\"global\"}}";
    const std::string inactive = "{\"createdAtUnixMilliseconds\":0,\"isActive\":false,\"name\":\"API_TOKEN\","
                                 "\"recordRevision\":1,\"reference\":\"abc\",\"scope\":{\"kind\":\"global\"}}";
    // Both bodies are compared with this one record, so apart from the state they have to decode
    // to the same fields.
    const auto record = [](bool active) {
        return ManagementRecordMetadata::make(ManagementRecordReference("abc"), "API_TOKEN",
                                              ManagementRequestedScope::global(), 1, 0, active);
    };
    struct Case {
        const char* label;
        std::string body;
        bool active;
        bool writtenSo;  // the body is what this build writes for the record
    };
    // The third row can be read but is not what encode produces: it says isActive true, which the
    // encoder leaves out.
    const std::vector<Case> cases{
        {"active, as an earlier build writes and reads it", fiveKeys, true, true},
        {"inactive", inactive, false, true},
        {"active, with the state said", recordWith("1", "0"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Reading is checked for every row, since more than one spelling may mean the same record.
        EXPECT_EQ(ManagementJSONCodec::decode<ManagementRecordMetadata>(bytes(c.body)), record(c.active));
        if (c.writtenSo) {
            EXPECT_EQ(ManagementJSONCodec::encode(record(c.active)), c.body);
        }
    }
}

TEST(ManagementCodecTest, PreScanBoundsNesting) {
    // Runs the pre-scan alone. Bare arrays fit none of the message types, so decoding them would
    // fail for reasons other than depth.
    const auto scan = [](const std::string& body) {
        return thrownCode([&] { ManagementJSONCodec::validateStrictJson(bytes(body)); });
    };
    // 32 arrays and the number inside make 33 levels, the deepest allowed; one more array is
    // refused.
    EXPECT_EQ(scan(nested(32, "1")), std::nullopt);
    EXPECT_EQ(scan(nested(33, "1")), Code::invalidJSON);
    // With nothing inside, 33 arrays are themselves the 33 levels, so here the first refusal comes
    // at 34.
    EXPECT_EQ(scan(nested(33, "")), std::nullopt);
    EXPECT_EQ(scan(nested(34, "")), Code::invalidJSON);
    EXPECT_EQ(scan(nested(100000, "")), Code::invalidJSON);  // no stack exhaustion
    EXPECT_EQ(scan("\"unterminated"), Code::invalidJSON);
    // Keys are compared within one object only; the inner "a" does not repeat the outer one.
    EXPECT_EQ(scan("{\"a\":1,\"b\":{\"a\":2}}"), std::nullopt);
    // Canonically equivalent spellings of one key are one key.
    const auto error = thrownError([&] { ManagementJSONCodec::validateStrictJson(bytes("{\"caf\xC3\xA9\":1,\"cafe\xCC\x81\":2}")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::duplicateJSONKey);
    // The error names the second spelling, with its bytes as they stood in the body rather than in
    // a normalised form.
    EXPECT_EQ(error->text(), "cafe\xCC\x81");
    // An empty body gets the same code as one that is too large.
    EXPECT_EQ(thrownCode([] { (void)ManagementJSONCodec::decode<ManagementStatusMetadata>({}); }), Code::frameTooLarge);
}

// Everything the tool sends fits 64 KiB, and 64 KiB of "[0,0,..." is over thirty thousand
// values: the pre-scan counts them, so a body past its type's largest tree is refused
// before any tree is built, with only a few kilobytes ever held.
TEST(ManagementCodecTest, PreScanBoundsTheValuesOfATree) {
    // The most folders, each with the folder the tool found there.
    const ManagementPreflightRequest widest = resolvedPreflight(ManagementRequestedScope::maximumFolderCount);
    // The bound must first let the largest legal request through; otherwise the refusals below
    // would prove nothing about where it lies.
    EXPECT_EQ(ManagementJSONCodec::decode<ManagementPreflightRequest>(bytes(ManagementJSONCodec::encode(widest))), widest);

    // Joins count copies with commas, so fill("0", 3) gives 0,0,0.
    const auto fill = [](const std::string& each, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + each;
        return out;
    };
    // One value past the widest preflight.
    std::string oneFolderTooMany = ManagementJSONCodec::encode(widest);
    const std::string list = "\"folderPaths\":[";
    // Goes in directly after the opening bracket, with its own trailing comma, which keeps the
    // body valid JSON. It now has 33 typed paths beside 32 resolved folders.
    oneFolderTooMany.insert(oneFolderTooMany.find(list) + list.size(), "\"/home/alice/more\",");
    // The generated bodies are dense but fit a frame: 32000 zeros with 31999 commas and two
    // brackets are 64001 bytes, and 21000 empty objects come to 63001, both under 65536.
    const struct {
        const char* label;
        std::string body;
    } cases[] = {
        {"AFolderPastTheLargestPreflight", oneFolderTooMany},
        {"Numbers", "[" + fill("0", 32'000) + "]"},
        {"EmptyObjects", "[" + fill("{}", 21'000) + "]"},
    };
    for (const auto& c : cases) {
        // Keeps the frame size from being the reason for the refusal.
        ASSERT_LE(c.body.size(), ManagementJSONCodec::maximumFrameBytes) << c.label;
        // Opened after the body was built, so the body's own memory does not count towards the
        // peak.
        const testing::AllocationWindow window;
        EXPECT_EQ(thrownCode([&] { (void)ManagementJSONCodec::decode<ManagementPreflightRequest>(bytes(c.body)); }),
                  Code::limitExceeded)
            << c.label;
        // 16 KiB is less than one byte for each of the 32000 numbers, so a decoder that built the
        // tree before counting could not stay below it.
        EXPECT_LT(window.peakAboveStart(), 16u * 1024) << c.label;
    }
}

TEST(ManagementCodecTest, UnknownKeyIsNamed) {
    const auto error = thrownError([] { decodeAs(Target::status, "{\"protectionReady\":true,\"recordCount\":1,\"extra\":0}"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::unknownJSONKey);
    // The text is the bare key, without quotes and without the path to it.
    EXPECT_EQ(error->text(), "extra");
}

// ---- Frames over real sockets ----------------------------------------------------------

std::string header(std::uint32_t length) {
    // The length goes out with its highest byte first: 10 becomes 0, 0, 0, 10 and 65537 becomes 0,
    // 1, 0, 1. Each cast keeps the low eight bits. The braces build the string from four
    // characters, so zero bytes are kept.
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

ManagementFinishedResponse largestList() {
    // 256 variables, each limited to 32 folders of 512 bytes: every limit at its edge.
    std::vector<ManagementRecordMetadata> records;
    for (int i = 0; i < 256; ++i) {
        std::vector<std::string> folders;
        for (int f = 0; f < 32; ++f) {
            std::string path = "/home/alice/projects/" + std::to_string(i) + "/" + std::to_string(f) + "/";
            // 32 folders of 512 bytes are 16384 bytes, exactly the total one scope may hold. The
            // numbers come first in the path, so the padding does not make two paths equal.
            path.resize(512, 'd');
            folders.push_back(path);
        }
        // Adding 1000 keeps the ending at four digits, from 1000 to 1255, so each reference has
        // the 36 characters of a UUID.
        records.push_back(ManagementRecordMetadata::make(ManagementRecordReference("7c9e6679-7425-40de-944b-e07fc1f9" + std::to_string(1000 + i)),
                                                         "VARIABLE_" + std::to_string(i),
                                                         ManagementRequestedScope::exactFolders(std::move(folders)), 1, 0));
    }
    // Over all records the folder paths alone come to 256 * 16384 = 4194304 bytes.
    return ManagementFinishedResponse::make(kRequestId, ManagementResponseCode::ok, ManagementFinishedPayload::list(std::move(records)));
}

TEST(ManagementWireTest, LargestListAnswerCrossesTheSocket) {
    const ManagementFinishedResponse response = largestList();
    // Makes sure the answer is larger than a request frame may be; otherwise the test would pass
    // even if responses had no limit of their own.
    EXPECT_GT(ManagementJSONCodec::encode(response).size(), ManagementJSONCodec::maximumFrameBytes);
    auto pair = testing::socketPair();
    // An answer of several megabytes may not fit in the socket's buffers, so send can block until
    // the other end reads. Sending and receiving therefore run side by side.
    std::thread writer([&] { ManagementWireProtocol::send(response, pair.near); });
    const auto received = ManagementWireProtocol::receive<ManagementFinishedResponse>(pair.far);
    // Joined before the comparison, so the writer is done with the response and the socket.
    writer.join();
    EXPECT_EQ(received, response);
}

TEST(ManagementWireTest, FrameLimitsAreJudgedBeforeTheBody) {
    auto pair = testing::socketPair();
    const std::string body = ManagementJSONCodec::encode(addPreflight());
    // Padding with white space gives a valid body of exactly the limit.
    const std::string full = body + std::string(ManagementWireProtocol::maximumFrameBytes - body.size(), ' ');
    // Written from a thread for the same reason as the large list: the frame may be more than the
    // socket takes before anyone reads.
    std::thread writer([&] { testing::writeRaw(pair.near, header(static_cast<std::uint32_t>(full.size())) + full); });
    EXPECT_EQ(ManagementWireProtocol::receive<ManagementPreflightRequest>(pair.far), addPreflight());
    writer.join();

    // Announces one byte more than the limit but sends only two. A receiver that waited for the
    // body would not come back with frameTooLarge.
    testing::writeRaw(pair.near, header(65537) + "{}");
    EXPECT_EQ(thrownCode([&] { (void)ManagementWireProtocol::receive<ManagementPreflightRequest>(pair.far); }), Code::frameTooLarge);
    char rest[2];
    // MSG_DONTWAIT makes the call fail rather than hang if the two bytes are gone. Reading them
    // also clears the stream, so the next header starts at its first byte.
    EXPECT_EQ(::recv(pair.far.get(), rest, sizeof rest, MSG_DONTWAIT), 2);  // the body was left unread

    testing::writeRaw(pair.near, header(0));
    // A length of 0 is an invalid message here, although decode given an empty body answers
    // frameTooLarge.
    EXPECT_EQ(thrownCode([&] { (void)ManagementWireProtocol::receive<ManagementPreflightRequest>(pair.far); }), Code::invalidMessage);
    // The response direction allows more, but still not without bound.
    testing::writeRaw(pair.near, header(ManagementJSONCodec::maximumResponseFrameBytes + 1));
    // The type being received selects the limit, so this header needs the response type to test
    // the larger one.
    EXPECT_EQ(thrownCode([&] { (void)ManagementWireProtocol::receive<ManagementFinishedResponse>(pair.far); }), Code::frameTooLarge);
}

struct CutCase {
    const char* label;
    // What the peer sends before it leaves; it may end within the length or within the body.
    std::string bytes;
};

class CutFrame : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutFrame, IsConnectionClosed) {
    auto pair = testing::socketPair();
    testing::writeRaw(pair.near, GetParam().bytes);
    // Closing the peer's end is what turns the missing bytes into an end of stream. With it still
    // open, receive would have to wait for more.
    pair.near.reset();
    EXPECT_EQ(thrownCode([&] { (void)ManagementWireProtocol::receive<ManagementStatusMetadata>(pair.far); }), Code::connectionClosed);
}

// The two zero bytes need an explicit length, since as a plain literal they would be an empty
// string and repeat the first case. The last frame announces 10 bytes and delivers 5.
INSTANTIATE_TEST_SUITE_P(Frames, CutFrame,
                         ::testing::Values(CutCase{"Nothing", ""}, CutCase{"TwoLengthBytes", std::string("\0\0", 2)},
                                           CutCase{"HalfBody", header(10) + "{\"pro"}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ManagementWireTest, TimeOutsAndBrokenPipes) {
    auto pair = testing::socketPair();
    // The peer is open but writes nothing, so only the limit set here ends the read. 100
    // milliseconds keeps the test short.
    UnixSocket::configure(pair.far, std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    EXPECT_EQ(thrownCode([&] { (void)ManagementWireProtocol::receive<ManagementStatusMetadata>(pair.far); }), Code::timedOut);

    // From here on nobody holds the other end, so the next send must fail at once rather than run
    // into the time limit.
    pair.near.reset();
    // MSG_NOSIGNAL: a peer that left gives EPIPE, never the signal that would end us.
    const auto error = thrownError([&] { ManagementWireProtocol::send(ManagementStatusMetadata::make(true, 1), pair.far); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::ioFailure);
    // The errno travels in the status, which lets a caller tell a peer that left from other
    // failures with the same code and sentence.
    EXPECT_EQ(error->status(), EPIPE);
}

}  // namespace
}  // namespace hushwarden
