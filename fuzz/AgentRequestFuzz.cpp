// Feeds arbitrary bodies to the agent message readers: the request the server reads from
// any local process, and the response the shell helper reads. Whatever is accepted
// writes back to a canonical text that reads back to the same message; every refusal is
// a JsonDecodeError, whose sentences never quote the input, or for a request that holds
// more values than one may, the fixed "too large" refusal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/ipc/AgentProtocol.h"
#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

void checkRequest(std::span<const unsigned char> body) {
    AgentRequest request;
    try {
        request = AgentProtocol::decodeRequest(body);
    } catch (const JsonDecodeError&) {
        return;
    } catch (const HushwardenError& error) {
        require(error.code() == HushwardenError::Code::requestTooLarge);
        return;
    }
    const std::string encoded = AgentProtocol::encodeRequest(request);
    require(CanonicalJson::isCanonical(encoded));
    require(AgentProtocol::decodeRequest(bytesOf(encoded)) == request);
}

void checkResponse(std::span<const unsigned char> body) {
    AgentResponse response;
    try {
        response = AgentProtocol::decodeResponse(body);
    } catch (const JsonDecodeError&) {
        return;
    }
    const SecretBytes encoded = AgentProtocol::encodeResponse(response);
    require(AgentProtocol::decodeResponse(encoded.expose()) == response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> body(data, size);
    checkRequest(body);
    checkResponse(body);
    return 0;
}
