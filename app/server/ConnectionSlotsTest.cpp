#include "app/server/ConnectionSlots.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/LocalSocketListener.h"
#include "core/ipc/IpcTestSupport.h"
#include "core/ipc/UnixSocket.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;

// Up to `size` bytes, fewer when the stream ends or a read fails first.
std::string readUpTo(const UniqueFd& socket, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(socket.get(), bytes.data() + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A connection whose request has been read, with the one unit there is.
struct AnsweringConnection {
    testing::SocketPair ends;  // near: the server's end; far: the client's
    std::optional<ConnectionSlots::Slot> slot;
};

AnsweringConnection readRequestOn(ConnectionSlots& slots) {
    testing::SocketPair ends = testing::socketPair();
    std::optional<ConnectionSlots::Slot> slot = slots.take(ends.near);
    if (slot) {
        ConnectionSlots::Request request = slot->readRequest(ends.near);
        EXPECT_EQ(request.finish(), ConnectionSlots::RequestEnd::read);
    }
    return {std::move(ends), std::move(slot)};
}

// The unit of an answered connection is free from the moment its client can have read
// the whole answer, before the connection's thread has closed it; a client that leaves
// its answer unread keeps its unit as before.
TEST(ConnectionSlots, TheLastByteOfAnAnswerGivesTheUnitBack) {
    struct Case {
        const char* label;
        std::size_t answerBytes;
        bool clientReads;
        bool unitFree;
    };
    const std::vector<Case> table{
        {"an answer the socket takes at once", 64, true, true},
        {"an answer many times what the socket holds, read as it comes", 4 << 20, true, true},
        {"an answer many times what the socket holds, never read", 4 << 20, false, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.label);
        const auto slots = std::make_shared<ConnectionSlots>(1, 10s, 1s);
        AnsweringConnection answered = readRequestOn(*slots);
        ASSERT_TRUE(answered.slot.has_value());
        const int bufferBytes = 64 * 1024;
        ASSERT_EQ(::setsockopt(answered.ends.near.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes), 0);

        const std::string answer(c.answerBytes, 'a');
        std::string received;
        std::thread client;
        if (c.clientReads) client = std::thread([&] { received = readUpTo(answered.ends.far, answer.size()); });
        // An unread answer waits for room once, briefly; a read one never runs out of time.
        const bool sent = answered.slot->sendLast(answered.ends.near, bytesOf(answer), c.clientReads ? 30s : 200ms);
        const int error = errno;
        if (client.joinable()) client.join();
        EXPECT_EQ(sent, c.unitFree);
        if (!sent) {
            EXPECT_EQ(error, EAGAIN);
        }
        if (c.clientReads) {
            EXPECT_TRUE(received == answer) << received.size() << " of " << answer.size() << " bytes";
        }

        // The answered connection is still open and its slot still alive: its thread has
        // not run since it wrote. A new client comes.
        const testing::SocketPair next = testing::socketPair();
        const std::optional<ConnectionSlots::Slot> nextSlot = slots->take(next.near);
        EXPECT_EQ(nextSlot.has_value(), c.unitFree);

        // Closed at last: it gives back its own unit, if it still holds one, and no other.
        answered.slot.reset();
        EXPECT_EQ(slots->inService(), c.unitFree ? 1u : 0u);
    }
}

// Each client connects as soon as it has read its answer, while the threads that answered
// the clients before it have not run since they wrote (they wait here until the end): with
// two units, the third client in a row is served all the same, and nothing is left over.
TEST(ConnectionSlots, AClientBackRightAfterItsAnswerIsServedBeforeEarlierThreadsRunAgain) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    const TempDirectory temp;
    const auto gate = std::make_shared<Gate>();
    const auto slots = std::make_shared<ConnectionSlots>(2, 10s, 1s);
    const std::string answer = "answered";
    LocalSocketListener listener(
        LocalSocketListenerOptions{.folderPath = temp / "com.hushwarden.app", .socketName = "answers.sock"}, slots,
        [gate, answer](UniqueFd& connection, ConnectionSlots::Slot& slot) {
            {
                ConnectionSlots::Request request = slot.readRequest(connection);
                char byte = 0;
                if (::recv(connection.get(), &byte, 1, 0) != 1) return;
                if (request.finish() != ConnectionSlots::RequestEnd::read) return;
            }
            if (!slot.sendLast(connection, bytesOf(answer), 5s)) return;
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
        });
    listener.start();

    std::vector<UniqueFd> clients;
    for (int run = 0; run < 4; ++run) {
        clients.push_back(UnixSocket::connect(temp / "com.hushwarden.app/answers.sock", 5s, {.receive = 30s, .send = 5s}));
        testing::writeRaw(clients.back(), "r");
        EXPECT_EQ(readUpTo(clients.back(), answer.size()), answer) << "run " << run << " was closed unanswered";
    }
    {
        const std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    for (const UniqueFd& client : clients) EXPECT_EQ(readUpTo(client, 1), "") << "closed once its thread ran";
    EXPECT_TRUE(slots->waitUntilIdle(5s));
    listener.stop();
}

}  // namespace
}  // namespace hushwarden
