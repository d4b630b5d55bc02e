// Feeds arbitrary bytes to the management codec: the bodies the application reads from
// any local process of the user (preflight, commit) and those the tool reads from the
// socket (challenge, finished response), plus the tool's command line. Whatever is
// accepted encodes to bytes that decode to the same value and encode again identically
// (the operation digest depends on it); every refusal is a ManagementProtocolError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/ipc/ManagementCodec.h"
#include "core/model/HushwardenError.h"
#include "tools/hush-warden/ManagementCommandParser.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

template <class T>
void roundTrip(std::span<const unsigned char> body) {
    T value;
    try {
        value = ManagementJSONCodec::decode<T>(body);
    } catch (const ManagementProtocolError&) {
        return;
    }
    // A value that was read must be writable, to the same value and the same bytes.
    const std::string encoded = ManagementJSONCodec::encode(value);
    const T again = ManagementJSONCodec::decode<T>(bytesOf(encoded));
    require(again == value);
    require(ManagementJSONCodec::encode(again) == encoded);
}

void parseCommandLine(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.emplace_back();
        } else {
            arguments.back().push_back(static_cast<char>(data[i]));
        }
    }
    try {
        const ManagementCLICommand command = ManagementCommandParser::parse(arguments);
        if (const auto operation = command.operation()) {
            (void)ManagementPreflightRequest::make(Uuid(), *operation);
        }
    } catch (const ManagementProtocolError&) {
    } catch (const HushwardenError& error) {
        // The grammar's one other refusal: a folder text the folder rules refuse.
        if (error.code() != HushwardenError::Code::invalidScopedDirectory) throw;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the reader, the rest is the body.
    const std::span<const unsigned char> body(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: roundTrip<ManagementPreflightRequest>(body); break;
    case 1: roundTrip<ManagementCommitRequest>(body); break;
    case 2: roundTrip<ManagementChallengeMessage>(body); break;
    case 3: roundTrip<ManagementFinishedResponse>(body); break;
    case 4:
        try {
            ManagementJSONCodec::validateStrictJson(body);
        } catch (const ManagementProtocolError&) {
        }
        break;
    case 5: parseCommandLine(data + 1, size - 1); break;
    }
    return 0;
}
