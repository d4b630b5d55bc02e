/*
 * Turns requests and answers between a shell helper and the agent into JSON bodies and back, and
 * moves them over a socket as WireProtocol frames. Requests travel in ordinary JSON and strings,
 * while answers, which carry variable values, are built in SecretJson and WipingString and leave
 * as SecretBytes. Decoders check types, ranges and known texts and throw at the first fault, so a
 * caller never gets a half-filled message. The last part picks which error of several connection
 * attempts the helper reports.
 */
#include "core/ipc/AgentProtocol.h"

#include <limits>

#include "core/ipc/WireProtocol.h"
#include "core/model/CanonicalJson.h"

namespace hushwarden {

namespace {

std::string_view viewOf(const WipingString& text) noexcept { return {text.data(), text.size()}; }

// Serves both plain and secret JSON values. The view borrows the value's string and copies
// nothing, so it must be used before the parsed tree goes away.
template <class Json>
std::string_view textOf(const Json& value) {
    const auto& text = JsonRead::string(value);
    return {text.data(), text.size()};
}

}  // namespace

std::string_view rawValue(AgentCommand command) noexcept {
    switch (command) {
    case AgentCommand::exportEnvironment: return "exportEnvironment";
    case AgentCommand::ping: return "ping";
    }
    // Reached only by a value outside the enumerators; the empty text it gives is one that
    // agentCommandFromRawValue refuses.
    return {};
}

std::optional<AgentCommand> agentCommandFromRawValue(std::string_view raw) noexcept {
    if (raw == "exportEnvironment") return AgentCommand::exportEnvironment;
    if (raw == "ping") return AgentCommand::ping;
    return std::nullopt;
}

AgentResponse AgentResponse::refusal(std::string_view message) {
    AgentResponse response;
    response.message.emplace(message);
    return response;
}

std::string AgentProtocol::encodeRequest(const AgentRequest& request) {
    nlohmann::json names = nlohmann::json::array();
    for (const std::string& name : request.selectedNames) names.push_back(name);
    const nlohmann::json json = {
        {"integrationProtocolVersion", request.integrationProtocolVersion},
        {"command", rawValue(request.command)},
        {"claimedShellPID", request.claimedShellPID},
        {"phase", rawValue(request.phase)},
        {"selectedNames", std::move(names)},
    };
    return CanonicalJson::encode(json);
}

AgentRequest AgentProtocol::decodeRequest(std::span<const unsigned char> body) {
    nlohmann::json json;
    // The limits act while the text is parsed, also on members this reader would ignore. Only
    // tooLarge is translated, so a caller sees the same requestTooLarge as for an oversized frame;
    // other parse errors go on unchanged.
    try {
        json = CanonicalJson::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                    {.maximumValues = maximumRequestValues, .maximumDepth = maximumRequestDepth});
    } catch (const JsonDecodeError& error) {
        if (error.code() == JsonDecodeError::Code::tooLarge) throw HushwardenError(HushwardenError::Code::requestTooLarge);
        throw;
    }
    AgentRequest request;
    request.integrationProtocolVersion = JsonRead::signedInteger(JsonRead::member(json, "integrationProtocolVersion"));

    const auto command = agentCommandFromRawValue(textOf(JsonRead::member(json, "command")));
    // An unknown text is an error and not a default, so a misspelled command can't turn into
    // exportEnvironment, the value a new AgentRequest starts with.
    if (!command) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    request.command = *command;

    const std::int64_t pid = JsonRead::signedInteger(JsonRead::member(json, "claimedShellPID"));
    // Checked in 64 bits before the cast: 4294967296 would otherwise narrow to 0 and pass for a
    // value that was sent.
    if (pid < std::numeric_limits<std::int32_t>::min() || pid > std::numeric_limits<std::int32_t>::max()) {
        throw JsonDecodeError(JsonDecodeError::Code::outOfRange);
    }
    request.claimedShellPID = static_cast<std::int32_t>(pid);

    const auto phase = shellReleasePhaseFromRawValue(textOf(JsonRead::member(json, "phase")));
    if (!phase) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    request.phase = *phase;

    const nlohmann::json& names = JsonRead::member(json, "selectedNames");
    if (!names.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    request.selectedNames.reserve(names.size());
    for (const nlohmann::json& name : names) request.selectedNames.emplace_back(textOf(name));
    return request;
}

namespace {

// Shared by encodeResponse and frameResponse, so both give the same body. Optional members are
// added only when set or true; records that are present but empty are written as an empty list,
// not left out.
WipingString encodedResponse(const AgentResponse& response) {
    SecretJson json = SecretJson::object();
    json["success"] = response.success;
    if (response.records) {
        SecretJson records = SecretJson::array();
        for (const ShellExportRecord& record : *response.records) records.push_back(toJson(record));
        json["records"] = std::move(records);
    }
    if (response.message) json["message"] = WipingString(response.message->data(), response.message->size());
    if (response.ownerAsked) json["ownerAsked"] = true;
    if (response.typedKeysDropped) json["typedKeysDropped"] = true;
    return CanonicalJson::encode(json);
}

}  // namespace

SecretBytes AgentProtocol::encodeResponse(const AgentResponse& response) {
    // The temporary body lives until the end of this statement, long enough for the copy taken
    // through the view.
    return SecretBytes::copyOf(viewOf(encodedResponse(response)));
}

SecretBytes AgentProtocol::frameResponse(const AgentResponse& response) {
    const WipingString body = encodedResponse(response);
    return WireProtocol::frame({reinterpret_cast<const unsigned char*>(body.data()), body.size()});
}

AgentResponse AgentProtocol::decodeResponse(std::span<const unsigned char> body) {
    const SecretJson json = CanonicalJson::parseSecret(body);
    AgentResponse response;
    response.success = JsonRead::boolean(JsonRead::member(json, "success"));
    if (const SecretJson* records = JsonRead::presentMember(json, "records")) {
        if (!records->is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
        std::vector<ShellExportRecord> decoded;
        decoded.reserve(records->size());
        for (const SecretJson& record : *records) decoded.push_back(shellExportRecordFromJson(record));
        response.records = std::move(decoded);
    }
    if (const SecretJson* message = JsonRead::presentMember(json, "message")) {
        response.message.emplace(textOf(*message));
    }
    if (const SecretJson* asked = JsonRead::presentMember(json, "ownerAsked")) response.ownerAsked = JsonRead::boolean(*asked);
    if (const SecretJson* dropped = JsonRead::presentMember(json, "typedKeysDropped")) {
        response.typedKeysDropped = JsonRead::boolean(*dropped);
    }
    return response;
}

void AgentProtocol::sendRequest(const UniqueFd& socket, const AgentRequest& request) {
    const std::string body = encodeRequest(request);
    WireProtocol::sendFrame(socket, std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

AgentRequest AgentProtocol::receiveRequest(const UniqueFd& socket) {
    return decodeRequest(WireProtocol::receiveFrame(socket, maximumRequestBytes).expose());
}

AgentResponse AgentProtocol::receiveResponse(const UniqueFd& socket, const std::function<void()>& ownerAsked) {
    SecretBytes body = WireProtocol::receiveFrame(socket);
    // A zero length is the notice that the owner is being asked. The callback runs before the
    // second read, which may block for as long as the person takes. That read is not checked for
    // emptiness again: a second empty body goes to decodeResponse and throws there.
    if (body.size() == 0) {
        if (ownerAsked) ownerAsked();
        body = WireProtocol::receiveFrame(socket);
    }
    return decodeResponse(body.expose());
}

std::optional<HushwardenError> LocalAgentConnectionFailurePolicy::preferredError(
    const std::optional<HushwardenError>& current, const std::optional<HushwardenError>& next) {
    if (!next) return current;
    if (!current) return next;
    const bool currentIsSocket = current->code() == HushwardenError::Code::socket;
    const bool nextIsSocket = next->code() == HushwardenError::Code::socket;
    // A refusal followed by a timeout keeps the refusal; a timeout followed by a refusal, or two
    // errors of the same sort, fall through to the later one.
    if (nextIsSocket && !currentIsSocket) return current;
    return next;
}

HushwardenError LocalAgentConnectionFailurePolicy::finalError(const std::optional<HushwardenError>& kept) {
    if (!kept || kept->code() == HushwardenError::Code::socket) {
        return HushwardenError(HushwardenError::Code::localAgentUnavailable);
    }
    return *kept;
}

}  // namespace hushwarden
