#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/SelectorFile.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/ShellReleasePhase.h"
#include "core/model/HushwardenError.h"
#include "core/ipc/ShellExportRecord.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The protocol version the helper and the application must share.
class ShellIntegrationProtocol final {
public:
    ShellIntegrationProtocol() = delete;
    static constexpr std::int64_t currentVersion = 1;
    [[nodiscard]] static constexpr bool isCompatible(std::int64_t version) noexcept { return version == currentVersion; }
};

// What a helper asks for. The helper always sends exportEnvironment; ping is answered
// after the same caller checks as a release.
enum class AgentCommand { exportEnvironment, ping };

// Why the shell asks: at start-up global and folder-limited variables may be released,
// after a change of folder only folder-limited ones.

[[nodiscard]] std::string_view rawValue(AgentCommand command) noexcept;
// Exact, case-sensitive texts; anything else is nothing.
[[nodiscard]] std::optional<AgentCommand> agentCommandFromRawValue(std::string_view raw) noexcept;

// One request on agent.sock. Plain data with no validating constructor: the application
// checks the version and the names, and it never trusts claimedShellPID, which it
// verifies against the real process tree.
struct AgentRequest {
    std::int64_t integrationProtocolVersion = ShellIntegrationProtocol::currentVersion;
    AgentCommand command = AgentCommand::exportEnvironment;
    std::int32_t claimedShellPID = 0;
    ShellReleasePhase phase = ShellReleasePhase::startup;
    // From the folder's selector file, in file order; may be empty.
    std::vector<std::string> selectedNames;

    friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

// The one answer to a request: the released variables or a refusal text. Move-only,
// since the records hold their values in wiped memory.
struct AgentResponse {
    bool success = false;
    std::optional<std::vector<ShellExportRecord>> records;
    std::optional<std::string> message;
    // The owner was asked at a password prompt for this release, whatever came of it: the
    // prompt took the keyboard from the shell's terminal meanwhile. Written only when true
    // ("ownerAsked"); a reader that does not know it ignores it.
    bool ownerAsked = false;
    // That prompt dropped keys typed before it was ready for them, typed for the terminal as
    // it took the keyboard: the helper says that what was typed was dropped even when nothing
    // of it is left in the terminal. Written only when true ("typedKeysDropped").
    bool typedKeysDropped = false;

    // success false, no records, the given text.
    [[nodiscard]] static AgentResponse refusal(std::string_view message);

    friend bool operator==(const AgentResponse&, const AgentResponse&) = default;
};

// JSON of both messages: an object whose key order carries no meaning; absent optional
// members are left out, never written as null. Readers use the strict JSON reader
// (repeated keys, trailing bytes and invalid UTF-8 refused), ignore unknown keys and
// read an optional member that is null as absent. A missing or null required member, a
// wrong type, a fraction or out-of-range integer (claimedShellPID is 32-bit), an unknown
// command or phase text, or a record without its three keys or with a lifetime other
// than "G" or "S" throws JsonDecodeError, whose sentences never quote the input.
namespace AgentProtocol {

// What one request may cost the application. A helper's request is its fixed members and
// the names of one selector file: at most SelectorFile::maximumNames names, each at most
// EnvironmentVariableName::maximumBytes of [A-Za-z0-9_], which JSON never escapes. Its
// widest canonical form is the fixed members with their widest values, plus for each
// name its bytes, two quotes and a comma. A small margin on top leaves room for a member
// a later helper may add, which this reader ignores. That is about 66 KiB; the frame's
// own limit (4 MiB) is for answers, which carry values.
inline constexpr std::string_view widestFixedRequest =
    R"({"claimedShellPID":-2147483648,"command":"exportEnvironment",)"
    R"("integrationProtocolVersion":-9223372036854775808,"phase":"directoryChange","selectedNames":[]})";
inline constexpr std::size_t requestMargin = 1024;
inline constexpr std::size_t maximumRequestBytes =
    widestFixedRequest.size() + SelectorFile::maximumNames * (EnvironmentVariableName::maximumBytes + 3) +
    requestMargin;
// Values in a request's tree: the object, its five members and one string per name, with
// the same margin in values; its only container inside is the array of names.
inline constexpr std::size_t maximumRequestValues = 1 + 5 + SelectorFile::maximumNames + 64;
inline constexpr int maximumRequestDepth = 2;

// A request over maximumRequestValues values or nested deeper than maximumRequestDepth
// throws HushwardenError(requestTooLarge), its tree never built past the limit.
[[nodiscard]] std::string encodeRequest(const AgentRequest& request);
[[nodiscard]] AgentRequest decodeRequest(std::span<const unsigned char> body);

// JsonEncodeError when a record's name or value is not UTF-8.
[[nodiscard]] SecretBytes encodeResponse(const AgentResponse& response);
// The whole frame of a response (header and body), for the server's own writer; also
// HushwardenError(requestTooLarge) when the body does not fit a frame.
[[nodiscard]] SecretBytes frameResponse(const AgentResponse& response);
[[nodiscard]] AgentResponse decodeResponse(std::span<const unsigned char> body);

// Before the answer the agent may send, once, a frame with an empty body: it is asking the
// person now (a password prompt comes up), so the answer waits on them and no longer on the
// application. No answer is ever empty (it is a JSON object), so the frame means nothing
// else, and a reader that does not expect it fails on it as on any unreadable answer.
inline constexpr std::array<unsigned char, 4> ownerAskedFrame{0, 0, 0, 0};

// One framed message each way (WireProtocol), with the errors of both layers. A request
// frame announcing more than maximumRequestBytes is refused as requestTooLarge before a
// byte of its body is read.
void sendRequest(const UniqueFd& socket, const AgentRequest& request);
[[nodiscard]] AgentRequest receiveRequest(const UniqueFd& socket);
// The answer, after at most one ownerAskedFrame, on which `ownerAsked` is called (when
// given) before the answer is awaited; a second is read as an answer, and fails as one.
[[nodiscard]] AgentResponse receiveResponse(const UniqueFd& socket, const std::function<void()>& ownerAsked = {});

}  // namespace AgentProtocol

// Which error the helper reports when none of its attempts reached the agent. A socket
// error only says how that attempt failed; any other error (a refusal, a bad selector
// file) says something about the request and is kept over later socket errors.
class LocalAgentConnectionFailurePolicy final {
public:
    LocalAgentConnectionFailurePolicy() = delete;

    // `next` is the latest attempt's error, none when it was not a HushwardenError.
    [[nodiscard]] static std::optional<HushwardenError> preferredError(const std::optional<HushwardenError>& current,
                                                                       const std::optional<HushwardenError>& next);
    // No error, or a socket error, becomes localAgentUnavailable; any other is kept.
    [[nodiscard]] static HushwardenError finalError(const std::optional<HushwardenError>& kept);
};

}  // namespace hushwarden
