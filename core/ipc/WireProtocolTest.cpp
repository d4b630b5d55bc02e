/*
 * Runs sendFrame and receiveFrame against each other over a connected socket pair, near writing
 * and far reading. One test sends whole frames; the others put raw bytes on the wire, close an end
 * or set a time-out, then check the error code or message. Where a refusal must leave the stream
 * alone, the test reads the far end itself without blocking to see what is queued there.
 */
#include "core/ipc/WireProtocol.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ipc/IpcTestSupport.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using Code = HushwardenError::Code;

// Builds the big-endian length by hand, so a test can announce a length that does not match the
// bytes that follow. For 10 the result is 00 00 00 0A. The braces list four characters, so zero
// bytes stay in the string instead of ending it.
std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// The bytes run 7, 138, 13 (269 modulo 256) and so on. As 131 is odd, the values repeat only after
// 256 bytes, so a body shifted by a few bytes does not compare equal.
SecretBytes patterned(std::size_t size) {
    SecretBytes bytes(size);
    auto out = bytes.mutableBytes();
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

TEST(WireProtocol, CarriesBodiesUpToTheLimit) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, WireProtocol::maximumBodySize}) {
        const auto pair = testing::socketPair();
        const SecretBytes sent = patterned(size);
        // Bodies beyond the socket buffer need a reader while they are written.
        std::thread writer([&] { WireProtocol::sendFrame(pair.near, sent.expose()); });
        // Reading has to come before the join: a writer whose body exceeds the socket buffer
        // finishes only once this side drains it.
        const SecretBytes received = WireProtocol::receiveFrame(pair.far);
        writer.join();
        EXPECT_EQ(received, sent) << size << " bytes";
    }
}

TEST(WireProtocol, RefusesAnAnnouncedLengthOverTheLimitBeforeReadingTheBody) {
    const auto pair = testing::socketPair();
    // The announced length is one over the limit, while just four body bytes follow. Finding
    // exactly those four afterwards proves that only the header was consumed.
    testing::writeRaw(pair.near, header(WireProtocol::maximumBodySize + 1) + "rest");

    const auto error = testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(pair.far); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::requestTooLarge);
    char rest[8] = {};
    EXPECT_EQ(::recv(pair.far.get(), rest, sizeof rest, MSG_DONTWAIT), 4) << "the body must stay unread";
    EXPECT_EQ(std::string(rest, 4), "rest");
}

TEST(WireProtocol, RefusesToSendABodyOverTheLimitAndWritesNothing) {
    const auto pair = testing::socketPair();
    const SecretBytes body(WireProtocol::maximumBodySize + 1);
    const auto error = testing::thrownHushwardenError([&] { WireProtocol::sendFrame(pair.near, body.expose()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::requestTooLarge);
    char byte = 0;
    // The near end is still open, so an empty stream gives -1 with EAGAIN. A header written too
    // early would give 1 here, and a closed peer 0.
    EXPECT_EQ(::recv(pair.far.get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// The label serves both as the name of the generated test and as its printed form, so it may hold
// only characters that are valid in a test name.
struct TruncationCase {
    const char* label;
    std::string bytes;
    friend void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.label; }
};

class TruncatedFrame : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(TruncatedFrame, ReportsTheEarlyClose) {
    const auto pair = testing::socketPair();
    // Whatever is written stays readable after the shutdown below, so the reader first gets these
    // bytes and then meets the end of file.
    if (!GetParam().bytes.empty()) testing::writeRaw(pair.near, GetParam().bytes);
    ::shutdown(pair.near.get(), SHUT_WR);
    EXPECT_EQ(testing::thrownMessage(testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(pair.far); })),
              "Local agent error: connection closed before the message completed");
}

// The stream ends after 0 of 4 header bytes, after 2 of 4, and after 5 of 10 body bytes. The two
// zero bytes need the counted string constructor, since a literal would stop at the first one.
INSTANTIATE_TEST_SUITE_P(
    Frames, TruncatedFrame,
    ::testing::Values(TruncationCase{"NothingSent", ""}, TruncationCase{"HalfTheLength", std::string(2, '\0')},
                      TruncationCase{"HalfTheBody", header(10) + "12345"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(WireProtocol, SilentPeerTimesOutTheReader) {
    const auto pair = testing::socketPair();
    UnixSocket::configure(pair.far, 150ms, std::nullopt);
    testing::writeRaw(pair.near, header(5) + "ab");  // a frame that never completes
    std::optional<std::string> message;
    const auto elapsed = testing::timed([&] {
        message = testing::thrownMessage(
            testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(pair.far); }));
    });
    EXPECT_EQ(message, "Local agent error: operation timed out");
    // Ten milliseconds of slack are allowed below the 150 set above. There is no upper bound, so a
    // slow machine does not fail the test.
    EXPECT_GE(elapsed, 140ms);
}

TEST(WireProtocol, PeerThatDoesNotReadTimesOutTheSender) {
    const auto pair = testing::socketPair();
    UnixSocket::configure(pair.near, std::nullopt, 150ms);
    // The largest allowed body passes the size check, yet it must exceed what the socket pair can
    // buffer, or the send would succeed without a reader.
    const SecretBytes body(WireProtocol::maximumBodySize);
    EXPECT_EQ(testing::thrownMessage(
                  testing::thrownHushwardenError([&] { WireProtocol::sendFrame(pair.near, body.expose()); })),
              "Local agent error: operation timed out");
}

TEST(WireProtocol, WritingToAPeerThatHasGoneFailsWithoutSIGPIPE) {
    auto pair = testing::socketPair();
    // Closing the far end makes the next write fail with EPIPE, whose system text is the message
    // expected below.
    pair.far.reset();
    // SIGPIPE would end this test program here.
    EXPECT_EQ(testing::thrownMessage(
                  testing::thrownHushwardenError([&] { WireProtocol::sendFrame(pair.near, testing::bytesOf("{}")); })),
              "Local agent error: Broken pipe");
}

}  // namespace
}  // namespace hushwarden
