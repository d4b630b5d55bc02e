/*
 * Pins down the wire form of requests and answers, the limits on a request's size, the helper's
 * choice of error and the rule that decides which variables a shell receives. Reader cases are
 * mainly built by changing one member of a valid request, with an empty optional standing for a
 * refusal. Framing tests use a real socket pair, so they also cover what is left unread or arrives
 * before the answer. The release tests call SecretReleasePolicy directly with made-up folders,
 * each a path, a device and an inode.
 */
#include "core/ipc/AgentProtocol.h"

#include <functional>
#include <sys/socket.h>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/ipc/IpcTestSupport.h"
#include "core/ipc/SecretReleasePolicy.h"
#include "core/ipc/WireProtocol.h"
#include "core/model/CanonicalJson.h"
#include "tests/testkit/CountedAllocations.h"

namespace hushwarden {
namespace {

using Code = HushwardenError::Code;
using testing::bytesOf;

// The JSON twin of baseRequest; the two must stay equal, since cases built from this object are
// compared with that struct. In nlohmann's braces a list of pairs that start with a string becomes
// an object, while the two plain strings under selectedNames become an array.
nlohmann::json baseRequestJson() {
    return {{"integrationProtocolVersion", 1},
            {"command", "exportEnvironment"},
            {"claimedShellPID", 4242},
            {"phase", "startup"},
            {"selectedNames", {"API_TOKEN", "DB_URL"}}};
}

AgentRequest baseRequest() {
    return AgentRequest{.integrationProtocolVersion = 1,
                        .command = AgentCommand::exportEnvironment,
                        .claimedShellPID = 4242,
                        .phase = ShellReleasePhase::startup,
                        .selectedNames = {"API_TOKEN", "DB_URL"}};
}

// nothing: the reader must refuse the text.
std::optional<AgentRequest> decoded(const std::string& text) {
    // Only JsonDecodeError counts as a refusal here. Any other exception leaves the function and
    // fails the test, so a requestTooLarge can't pass for a malformed text.
    try {
        return AgentProtocol::decodeRequest(bytesOf(text));
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

TEST(AgentRequestJson, RoundTripsThroughItsWireForm) {
    AgentRequest request = baseRequest();
    request.command = AgentCommand::ping;
    request.phase = ShellReleasePhase::directoryChange;
    // The lowest 32-bit value, which must still be accepted; it is written as a subtraction
    // because 2147483648 alone does not fit an int.
    request.claimedShellPID = -2147483647 - 1;
    request.integrationProtocolVersion = -9;
    EXPECT_EQ(decoded(AgentProtocol::encodeRequest(request)), request);
    // Ties the member names to the documented ones, which a round trip alone would not notice if
    // encoder and decoder changed together. Parsed trees are compared, so key order doesn't
    // matter.
    EXPECT_EQ(nlohmann::json::parse(AgentProtocol::encodeRequest(baseRequest())), baseRequestJson());
}

struct RequestCase {
    const char* label;
    std::function<std::string()> text;
    std::optional<AgentRequest> expected;  // nothing: refused
    friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }
};

class AgentRequestReader : public ::testing::TestWithParam<RequestCase> {};

TEST_P(AgentRequestReader, AcceptsExactlyTheDocumentedShape) { EXPECT_EQ(decoded(GetParam().text()), GetParam().expected); }

// Adds the key, or replaces its value if the base has it. The lambda captures by copy because the
// parameters are gone when it runs; key stays a bare pointer, so pass a literal or other lasting
// text.
std::function<std::string()> with(const char* key, nlohmann::json value) {
    return [=] {
        nlohmann::json json = baseRequestJson();
        json[key] = value;
        return json.dump();
    };
}

std::function<std::string()> without(const char* key) {
    return [=] {
        nlohmann::json json = baseRequestJson();
        json.erase(key);
        return json.dump();
    };
}

// For texts that dumping a JSON object can't produce, such as a repeated key, a chosen key order
// or an empty body.
std::function<std::string()> raw(std::string text) {
    return [=] { return text; };
}

AgentRequest baseWith(const std::function<void(AgentRequest&)>& change) {
    AgentRequest request = baseRequest();
    change(request);
    return request;
}

// Accepted cases come first, then refusals. 4294967296 is 2^32 and would become 0 if narrowed
// unchecked; 9223372036854775808 is one above the signed 64-bit maximum. Version 2 is accepted
// because the reader doesn't judge the number. Both commands in RepeatedKey are valid, so only the
// repetition can cause the refusal. The last lambda turns each label into part of a test name, so
// labels must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Requests, AgentRequestReader,
    ::testing::Values(
        RequestCase{"UnknownKeyIgnored", with("futureOption", {{"nested", true}}), baseRequest()},
        RequestCase{"AnyKeyOrder",
                    raw(R"({"selectedNames":["API_TOKEN","DB_URL"],"phase":"startup","claimedShellPID":4242,)"
                        R"("command":"exportEnvironment","integrationProtocolVersion":1})"),
                    baseRequest()},
        RequestCase{"NoNames", with("selectedNames", nlohmann::json::array()),
                    baseWith([](AgentRequest& r) { r.selectedNames.clear(); })},
        RequestCase{"Ping", with("command", "ping"), baseWith([](AgentRequest& r) { r.command = AgentCommand::ping; })},
        RequestCase{"DirectoryChange", with("phase", "directoryChange"),
                    baseWith([](AgentRequest& r) { r.phase = ShellReleasePhase::directoryChange; })},
        RequestCase{"LargestPid", with("claimedShellPID", 2147483647),
                    baseWith([](AgentRequest& r) { r.claimedShellPID = 2147483647; })},
        RequestCase{"OtherVersionIsTheApplicationsToRefuse", with("integrationProtocolVersion", 2),
                    baseWith([](AgentRequest& r) { r.integrationProtocolVersion = 2; })},
        RequestCase{"PidBeyond32Bits", with("claimedShellPID", 4294967296LL), std::nullopt},
        RequestCase{"PidBelow32Bits", with("claimedShellPID", -2147483649LL), std::nullopt},
        RequestCase{"FractionalPid", with("claimedShellPID", 42.5), std::nullopt},
        RequestCase{"PidAsText", with("claimedShellPID", "42"), std::nullopt},
        RequestCase{"VersionBeyond64Bits", raw(R"({"integrationProtocolVersion":9223372036854775808,)"
                                               R"("command":"ping","claimedShellPID":1,"phase":"startup","selectedNames":[]})"),
                    std::nullopt},
        RequestCase{"ShellHookPhaseName", with("phase", "chpwd"), std::nullopt},
        RequestCase{"CapitalizedCommand", with("command", "Ping"), std::nullopt},
        RequestCase{"NameNotText", with("selectedNames", {"A", 1}), std::nullopt},
        RequestCase{"NamesNotAList", with("selectedNames", "A"), std::nullopt},
        RequestCase{"MissingVersion", without("integrationProtocolVersion"), std::nullopt},
        RequestCase{"MissingCommand", without("command"), std::nullopt},
        RequestCase{"MissingPid", without("claimedShellPID"), std::nullopt},
        RequestCase{"MissingPhase", without("phase"), std::nullopt},
        RequestCase{"MissingNames", without("selectedNames"), std::nullopt},
        RequestCase{"NullVersion", with("integrationProtocolVersion", nullptr), std::nullopt},
        RequestCase{"NullNames", with("selectedNames", nullptr), std::nullopt},
        RequestCase{"EmptyBody", raw(""), std::nullopt},
        RequestCase{"NotAnObject", raw("[1]"), std::nullopt},
        RequestCase{"TrailingBytes", [] { return baseRequestJson().dump() + "x"; }, std::nullopt},
        RequestCase{"RepeatedKey", raw(R"({"command":"ping","command":"exportEnvironment",)"
                                       R"("integrationProtocolVersion":1,"claimedShellPID":1,"phase":"startup","selectedNames":[]})"),
                    std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- What one request may cost ------------------------------------------------------------

// The widest request a helper sends: a full selector file of the longest names, and the
// widest value of every fixed member.
AgentRequest largestRequest() {
    // The minimums are one character wider than the maximums because of the minus sign, and
    // directoryChange is longer than startup, as exportEnvironment is longer than ping.
    AgentRequest request{.integrationProtocolVersion = -9223372036854775807LL - 1,
                         .command = AgentCommand::exportEnvironment,
                         .claimedShellPID = -2147483647 - 1,
                         .phase = ShellReleasePhase::directoryChange,
                         .selectedNames = {}};
    for (std::size_t i = 0; i < SelectorFile::maximumNames; ++i) {
        // The index keeps the names distinct and resize pads each to the full length: 12 gives
        // N12_ followed by x up to maximumBytes.
        std::string name = "N" + std::to_string(i) + "_";
        name.resize(EnvironmentVariableName::maximumBytes, 'x');
        request.selectedNames.push_back(std::move(name));
    }
    return request;
}

// The four-byte length in big-endian order that starts a frame; each cast keeps the low eight
// bits. A length of 300, or 0x12C, gives the bytes 0, 0, 1 and 44.
std::string frameHeader(std::size_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

TEST(AgentRequestLimits, TheLargestRequestFitsAndALargerFrameIsRefusedUnread) {
    const AgentRequest largest = largestRequest();
    EXPECT_LE(AgentProtocol::encodeRequest(largest).size(), AgentProtocol::maximumRequestBytes);
    EXPECT_LT(AgentProtocol::maximumRequestBytes, 70'000u) << "a cap of the names' size, not the frame's 4 MiB";

    const auto pair = testing::socketPair();
    // Sent from a second thread because the body is about 66 KiB and may not fit the socket's
    // buffer: a send on this thread could block with no one reading.
    std::thread writer([&] { AgentProtocol::sendRequest(pair.near, largest); });
    EXPECT_EQ(AgentProtocol::receiveRequest(pair.far), largest);
    writer.join();

    // The frame itself would allow it; the request does not.
    testing::writeRaw(pair.near, frameHeader(AgentProtocol::maximumRequestBytes + 1) + "rest");
    ::shutdown(pair.near.get(), SHUT_WR);
    // The header announces one byte more than a request may have, while only four bytes follow. A
    // reader that went by the frame's own limit would read on and meet the end of the stream, not
    // report requestTooLarge.
    const auto error = testing::thrownHushwardenError([&] { (void)AgentProtocol::receiveRequest(pair.far); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::requestTooLarge);
    char rest[8] = {};
    // All four bytes after the header must still be there, which shows that the refusal rests on
    // the header alone. MSG_DONTWAIT keeps this check from blocking.
    EXPECT_EQ(::recv(pair.far.get(), rest, sizeof rest, MSG_DONTWAIT), 4) << "the body must stay unread";
}

// Bodies within the byte cap whose trees would still be large: each is refused as too
// large with only a few kilobytes ever held, where reading it whole would build tens of
// thousands of values.
TEST(AgentRequestLimits, ManyValuesOrDeepNestingAreRefusedBeforeTheirTreeIsBuilt) {
    // Joins count copies with commas, so three copies of 0 give 0,0,0. The paddings below come to
    // 59,999 bytes each: 30,000 one-byte values or 20,000 two-byte values, plus the commas between
    // them.
    const auto fill = [](const std::string& each, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + each;
        return out;
    };
    const std::string fixedMembers =
        R"("integrationProtocolVersion":1,"command":"exportEnvironment","claimedShellPID":1,"phase":"startup")";
    // The first case holds as many names as values are allowed in all, so the object and its five
    // members push it over. The paddings show that an ignored member still counts. In the last
    // case the object and the names list already use both permitted levels, and three more arrays
    // follow.
    const struct {
        const char* label;
        std::string body;
    } cases[] = {
        {"NamesPastTheMargin",
         "{" + fixedMembers + R"(,"selectedNames":[)" + fill(R"("A")", AgentProtocol::maximumRequestValues) + "]}"},
        {"NumbersInAnUnknownMember",
         "{" + fixedMembers + R"(,"selectedNames":[],"padding":[)" + fill("0", 30'000) + "]}"},
        {"EmptyObjectsInAnUnknownMember",
         "{" + fixedMembers + R"(,"selectedNames":[],"padding":[)" + fill("{}", 20'000) + "]}"},
        {"ArraysInsideNames", "{" + fixedMembers + R"(,"selectedNames":[[[["A"]]]]})"},
    };
    for (const auto& c : cases) {
        // Within the byte cap, so the refusal must come from the limits on values and depth and
        // not from the size of the body.
        ASSERT_LE(c.body.size(), AgentProtocol::maximumRequestBytes) << c.label;
        // Opened for each case just before decoding, so that the bodies already in memory don't
        // count toward the peak.
        const testing::AllocationWindow window;
        const auto error = testing::thrownHushwardenError([&] { (void)AgentProtocol::decodeRequest(bytesOf(c.body)); });
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ(error->code(), Code::requestTooLarge) << c.label;
        EXPECT_LT(window.peakAboveStart(), 32u * 1024) << c.label;
    }

    // The count sees a tree: the largest request's names alone are 64 KiB.
    const std::string largest = AgentProtocol::encodeRequest(largestRequest());
    // The counter-check for the bound above: a window that saw nothing would pass those cases for
    // no reason, so a full request must show more than the bytes of its names. The local decoded
    // hides the helper of that name.
    const testing::AllocationWindow window;
    const AgentRequest decoded = AgentProtocol::decodeRequest(bytesOf(largest));
    EXPECT_GT(window.peakAboveStart(), SelectorFile::maximumNames * EnvironmentVariableName::maximumBytes);
    EXPECT_EQ(decoded, largestRequest());
}

// ---- Response -----------------------------------------------------------------------

ShellExportRecord record(ShellExportLifetime lifetime, std::string name, std::string_view value) {
    return ShellExportRecord(lifetime, std::move(name), SecretBytes::copyOf(value));
}

std::optional<AgentResponse> decodedResponse(const std::string& text) {
    try {
        return AgentProtocol::decodeResponse(bytesOf(text));
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

TEST(AgentResponseJson, RoundTripsRecordsAndLeavesAbsentMembersOut) {
    AgentResponse response;
    response.success = true;
    response.records.emplace();
    // The value mixes a line break, both quote marks, a dollar sign and a two-byte UTF-8
    // character, so it comes back equal only if the JSON escaping is undone exactly.
    response.records->push_back(record(ShellExportLifetime::global, "API_TOKEN", "line one\nline \"two\" $x 'q' \xC3\xA9"));
    response.records->push_back(record(ShellExportLifetime::scoped, "EMPTY", ""));
    const SecretBytes encoded = AgentProtocol::encodeResponse(response);
    EXPECT_EQ(AgentProtocol::decodeResponse(encoded.expose()), response);

    const SecretBytes refusal = AgentProtocol::encodeResponse(AgentResponse::refusal("No."));
    // Compared byte for byte: the encoded keys are in alphabetical order, and members that are not
    // set, such as records and ownerAsked, don't appear at all.
    EXPECT_EQ(testing::textOf(refusal.expose()), R"({"message":"No.","success":false})");

    // Whether the owner was asked goes with a refusal as with a delivery, and only when so.
    AgentResponse asked = AgentResponse::refusal("No.");
    asked.ownerAsked = true;
    const SecretBytes askedBytes = AgentProtocol::encodeResponse(asked);
    EXPECT_EQ(testing::textOf(askedBytes.expose()), R"({"message":"No.","ownerAsked":true,"success":false})");
    EXPECT_EQ(AgentProtocol::decodeResponse(askedBytes.expose()), asked);
    asked.typedKeysDropped = true;
    const SecretBytes droppedBytes = AgentProtocol::encodeResponse(asked);
    EXPECT_EQ(testing::textOf(droppedBytes.expose()),
              R"({"message":"No.","ownerAsked":true,"success":false,"typedKeysDropped":true})");
    EXPECT_EQ(AgentProtocol::decodeResponse(droppedBytes.expose()), asked);
}

TEST(AgentResponseJson, ReadsOptionalMembersAndRefusesBrokenRecords) {
    const auto bare = decodedResponse(R"({"success":true})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->success);
    EXPECT_FALSE(bare->records);
    EXPECT_FALSE(bare->message);

    // A null counts as absent, and the unknown key is skipped whatever it holds.
    const auto nulls = decodedResponse(R"({"success":false,"records":null,"message":null,"extra":[1]})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->records);
    EXPECT_FALSE(nulls->message);

    // Each text has one fault: success missing, a flag or message of the wrong type, records that
    // are no list, or a record without its value or with a lifetime other than exactly G or S. The
    // whole answer is refused, even when success is valid.
    for (const char* text : {
             R"({"records":[]})",
             R"({"success":"true"})",
             R"({"success":true,"records":{}})",
             R"({"success":true,"records":[{"lifetime":"G","name":"A"}]})",
             R"({"success":true,"records":[{"lifetime":"g","name":"A","value":"v"}]})",
             R"({"success":true,"records":[{"lifetime":"GS","name":"A","value":"v"}]})",
             R"({"success":true,"message":7})",
             R"({"success":true,"ownerAsked":"yes"})",
             R"({"success":true,"typedKeysDropped":1})",
         }) {
        EXPECT_FALSE(decodedResponse(text)) << text;
    }
}

// The word that the person is being asked may go ahead of the answer, once: the reader passes
// it on and reads the answer behind it; an answer alone reads as it always has.
TEST(AgentResponseWire, TheWordThatThePersonIsAskedMayGoAheadOfTheAnswerOnce) {
    const SecretBytes answer = WireProtocol::frame(AgentProtocol::encodeResponse(AgentResponse::refusal("No.")).expose());
    const std::string framed = testing::textOf(answer.expose());
    // Built from iterators because the first of the four zero bytes would end a C string at once,
    // leaving it empty.
    const std::string word(AgentProtocol::ownerAskedFrame.begin(), AgentProtocol::ownerAskedFrame.end());
    ASSERT_EQ(word, std::string(4, '\0'));
    struct Case {
        const char* label;
        std::string wire;
        int told;
        bool answered;
    };
    // told counts the callback's runs and answered says whether a response came back. With the
    // word sent twice, the second empty body is decoded as the answer and fails, although a good
    // answer follows it.
    const std::vector<Case> cases{
        {"answer alone", framed, 0, true},
        {"word, then answer", word + framed, 1, true},
        {"word twice", word + word + framed, 1, false},
        {"word, then the connection ends", word, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const testing::SocketPair pair = testing::socketPair();
        // These frames are small enough to wait in the socket's buffer, so one thread can write
        // first and read afterwards. Shutting down the writing side makes a read past the last
        // frame end rather than wait for ever.
        testing::writeRaw(pair.far, c.wire);
        ::shutdown(pair.far.get(), SHUT_WR);
        int told = 0;
        std::optional<AgentResponse> response;
        try {
            response = AgentProtocol::receiveResponse(pair.near, [&] { ++told; });
        } catch (const std::exception&) {
        }
        EXPECT_EQ(told, c.told);
        ASSERT_EQ(response.has_value(), c.answered);
        // Without a response this compares the text with itself, since the line above has already
        // checked that none was expected.
        EXPECT_EQ(response ? response->message : "No.", "No.");
    }
}

// ---- Error choice of the helper -------------------------------------------------------

TEST(LocalAgentConnectionFailurePolicy, KeepsWhatSaysMostAboutTheRequest) {
    const HushwardenError denied = HushwardenError::unauthorized("remote login ancestry is never authorized");
    const HushwardenError selector(Code::unsafeSelectorFile);
    const HushwardenError timedOut = HushwardenError::socket("operation timed out");
    const HushwardenError connectTimedOut = HushwardenError::socket("connection timed out");
    using Policy = LocalAgentConnectionFailurePolicy;
    // kept is the result expected from current and next. A socket error never replaces another
    // sort of error; in the other pairings the later error wins, and a missing next leaves current
    // as it was.
    const struct {
        std::optional<HushwardenError> current;
        std::optional<HushwardenError> next;
        std::optional<HushwardenError> kept;
    } cases[] = {
        {denied, std::nullopt, denied},
        {std::nullopt, timedOut, timedOut},
        {timedOut, denied, denied},
        {selector, denied, denied},
        {timedOut, connectTimedOut, connectTimedOut},
        {denied, connectTimedOut, denied},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::preferredError(c.current, c.next), c.kept);

    EXPECT_EQ(Policy::finalError(std::nullopt).code(), Code::localAgentUnavailable);
    EXPECT_EQ(Policy::finalError(timedOut).code(), Code::localAgentUnavailable);
    EXPECT_EQ(Policy::finalError(denied), denied);
}

// ---- Release rule ---------------------------------------------------------------------

struct ReleaseCase {
    const char* label;
    std::function<void(SecretMetadata&)> variable;
    ShellReleasePhase phase;
    bool released;
    friend void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.label; }
};

const ScopedDirectory kShellFolder("/home/u/project", 2049, 7001);

SecretMetadata folderVariable(std::string name, ScopedDirectory folder) {
    SecretMetadata metadata;
    metadata.name = std::move(name);
    // The unrelated folder comes first, so a match is found only if the list is searched beyond
    // its first entry.
    metadata.accessPolicy = SecretAccessPolicy::exactDirectories({ScopedDirectory("/elsewhere", 1, 2), std::move(folder)});
    return metadata;
}

class SecretReleaseRule : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SecretReleaseRule, Decides) {
    SecretMetadata variable;
    variable.name = "API_TOKEN";
    GetParam().variable(variable);
    // PATH is among the selected names on purpose: its refusal must then come from the reserved
    // name and not from a missing selection. OTHER is left out for the opposite case.
    const std::set<std::string, std::less<>> selected = {"API_TOKEN", "DB_URL", "PATH"};
    EXPECT_EQ(SecretReleasePolicy::shouldRelease(variable, GetParam().phase, selected, kShellFolder),
              GetParam().released);
}

// A global variable is released at start-up but not after a change of folder, although API_TOKEN
// is selected; a folder-limited one is released in both phases when it is selected and its folder
// matches. A folder made again at the same path has a new inode, 9 in place of 7001, and no longer
// counts as the same.
INSTANTIATE_TEST_SUITE_P(
    Rules, SecretReleaseRule,
    ::testing::Values(
        ReleaseCase{"GlobalAtStartup", [](SecretMetadata&) {}, ShellReleasePhase::startup, true},
        ReleaseCase{"GlobalNotAfterFolderChangeEvenWhenSelected", [](SecretMetadata&) {},
                    ShellReleasePhase::directoryChange, false},
        ReleaseCase{"InactiveNever", [](SecretMetadata& v) { v.isActive = false; }, ShellReleasePhase::startup, false},
        ReleaseCase{"ReservedNameNeverEvenWhenSelected",
                    [](SecretMetadata& v) { v = folderVariable("PATH", kShellFolder); },
                    ShellReleasePhase::directoryChange, false},
        ReleaseCase{"OwnPrefixNever", [](SecretMetadata& v) { v.name = "hush_warden_state"; },
                    ShellReleasePhase::startup, false},
        ReleaseCase{"FolderLimitedInItsFolderAfterChange",
                    [](SecretMetadata& v) { v = folderVariable("DB_URL", kShellFolder); },
                    ShellReleasePhase::directoryChange, true},
        ReleaseCase{"FolderLimitedInItsFolderAtStartup",
                    [](SecretMetadata& v) { v = folderVariable("DB_URL", kShellFolder); }, ShellReleasePhase::startup,
                    true},
        ReleaseCase{"FolderLimitedNotSelected",
                    [](SecretMetadata& v) { v = folderVariable("OTHER", kShellFolder); }, ShellReleasePhase::startup,
                    false},
        ReleaseCase{"FolderRecreatedAtTheSamePath",
                    [](SecretMetadata& v) { v = folderVariable("DB_URL", ScopedDirectory("/home/u/project", 2049, 9)); },
                    ShellReleasePhase::startup, false},
        ReleaseCase{"SameInodeOtherPath",
                    [](SecretMetadata& v) { v = folderVariable("DB_URL", ScopedDirectory("/home/u/moved", 2049, 7001)); },
                    ShellReleasePhase::startup, false},
        ReleaseCase{"SameInodeOtherDevice",
                    [](SecretMetadata& v) { v = folderVariable("DB_URL", ScopedDirectory("/home/u/project", 2050, 7001)); },
                    ShellReleasePhase::startup, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// Which folder counts as the shell's: device, inode and the path up to Unicode canonical
// equivalence.
TEST(SecretReleaseRule, MatchesTheExactFolder) {
    const std::string composed = "/home/u/caf\xC3\xA9";     // "cafe" with U+00E9
    const std::string decomposed = "/home/u/cafe\xCC\x81";  // "cafe" and U+0301
    // Each refused row differs in one part only: inode 7003 for 7002, device 2050 for 2049, or the
    // path. The parent folder row keeps the same numbers, so its path alone must rule it out.
    const struct {
        const char* label;
        ScopedDirectory stored;
        ScopedDirectory shell;
        bool released;
    } cases[] = {
        {"identical", ScopedDirectory(composed, 2049, 7002), ScopedDirectory(composed, 2049, 7002), true},
        {"canonically equivalent path", ScopedDirectory(composed, 2049, 7002), ScopedDirectory(decomposed, 2049, 7002),
         true},
        {"other inode", ScopedDirectory(composed, 2049, 7002), ScopedDirectory(composed, 2049, 7003), false},
        {"other device", ScopedDirectory(composed, 2049, 7002), ScopedDirectory(composed, 2050, 7002), false},
        {"other path", ScopedDirectory(composed, 2049, 7002), ScopedDirectory("/home/u/cafe", 2049, 7002), false},
        {"parent folder", ScopedDirectory("/home/u", 2049, 7002), ScopedDirectory(composed, 2049, 7002), false},
    };
    const std::set<std::string, std::less<>> selected = {"DB_URL"};
    for (const auto& c : cases) {
        const SecretMetadata variable = folderVariable("DB_URL", c.stored);
        for (const ShellReleasePhase phase : {ShellReleasePhase::startup, ShellReleasePhase::directoryChange}) {
            EXPECT_EQ(SecretReleasePolicy::shouldRelease(variable, phase, selected, c.shell), c.released) << c.label;
        }
    }
}

// What a shell in a folder that only seems to be a variable's is told: the names its selector
// gives whose active variable was chosen for another folder at this path, or for this folder
// at another path; never one released here, one not selected, an inactive one or a refused name.
TEST(SecretReleaseRule, NamesTheVariablesChosenForAFolderThisOneOnlySeemsToBe) {
    using Mismatch = SecretReleasePolicy::FolderMismatch;
    const auto inactive = [](SecretMetadata v) {
        v.isActive = false;
        return v;
    };
    // REMADE has this folder's path with another inode, and MOVED its device and inode under
    // another path: these two are to be reported. ELSEWHERE shares neither, so it simply belongs
    // to some other folder. ASLEEP and PATH look like REMADE but are inactive or reserved, and
    // UNSELECTED is missing from the selected names.
    const std::vector<SecretMetadata> variables{
        folderVariable("REMADE", ScopedDirectory("/home/u/project", 2049, 9)),
        folderVariable("MOVED", ScopedDirectory("/home/u/old-name", 2049, 7001)),
        folderVariable("HERE", kShellFolder),
        // One of its two variables is released here: nothing to tell.
        folderVariable("SPLIT", ScopedDirectory("/home/u/project", 2049, 9)),
        [] {
            // Limited to the shell's folder alone, so this one is released here. That keeps the
            // name out of the result, though the other SPLIT on its own would be reported as
            // REMADE is.
            SecretMetadata v = folderVariable("SPLIT", kShellFolder);
            v.accessPolicy = SecretAccessPolicy::exactDirectories({kShellFolder});
            return v;
        }(),
        folderVariable("UNSELECTED", ScopedDirectory("/home/u/project", 2049, 9)),
        inactive(folderVariable("ASLEEP", ScopedDirectory("/home/u/project", 2049, 9))),
        folderVariable("PATH", ScopedDirectory("/home/u/project", 2049, 9)),
        folderVariable("ELSEWHERE", ScopedDirectory("/home/u/other", 2049, 8)),
    };
    const std::set<std::string, std::less<>> selected = {"REMADE", "MOVED",  "HERE",      "SPLIT",
                                                         "ASLEEP", "PATH",   "ELSEWHERE"};
    for (const ShellReleasePhase phase : {ShellReleasePhase::startup, ShellReleasePhase::directoryChange}) {
        // The flag is true when the path is the same but the folder behind it is another, and
        // false when the same folder was stored under another path. REMADE comes first in the
        // input but second here, so the result doesn't keep the input's order.
        EXPECT_EQ(SecretReleasePolicy::chosenForAnotherFolder(variables, phase, selected, kShellFolder),
                  (std::vector<Mismatch>{{"MOVED", "/home/u/old-name", false}, {"REMADE", "/home/u/project", true}}));
    }
}

}  // namespace
}  // namespace hushwarden
