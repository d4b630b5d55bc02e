// Feeds arbitrary bytes, as a peer would send them, to the frame reader over a real
// socket pair, and checks what the agent server relies on: a frame is never longer than
// the cap the reader was given, the reader never reads past the frame it returns, every
// failure is one of our fixed errors, and the frames read are exactly the input's bytes.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/ipc/WireProtocol.h"
#include "core/model/HushwardenError.h"
#include "platform/base/UniqueFd.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

void readAllFrames(std::span<const unsigned char> input, std::size_t cap) {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    const UniqueFd writer(fds[0]);
    const UniqueFd reader(fds[1]);
    // Inputs larger than the socket buffer are cut there; libFuzzer's inputs are small.
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = ::send(writer.get(), input.data() + sent, input.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(writer.get(), SHUT_WR);

    std::string reencoded;
    for (;;) {
        try {
            const SecretBytes body = WireProtocol::receiveFrame(reader, cap);
            require(body.size() <= cap);
            const std::size_t length = body.size();
            reencoded.push_back(static_cast<char>(length >> 24));
            reencoded.push_back(static_cast<char>(length >> 16));
            reencoded.push_back(static_cast<char>(length >> 8));
            reencoded.push_back(static_cast<char>(length));
            reencoded.append(body.exposeText());
        } catch (const HushwardenError& error) {
            const auto code = error.code();
            require(code == HushwardenError::Code::requestTooLarge || code == HushwardenError::Code::socket);
            break;
        }
    }
    // Frames read are the input's own bytes, in order, with nothing skipped.
    require(reencoded.size() <= sent);
    require(std::string_view(reinterpret_cast<const char*>(input.data()), reencoded.size()) == reencoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> input(data, size);
    readAllFrames(input, WireProtocol::maximumBodySize);
    // A small cap reaches the too-large path with small inputs.
    readAllFrames(input, 16);
    return 0;
}
