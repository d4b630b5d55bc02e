/*
 * Follows real pipe descriptors through moves, release and reset, asking the kernel whether each
 * is still open.
 */
#include "platform/base/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndTransfersOwnership) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd reader(pipeFds[0]);
    {
        UniqueFd writer(pipeFds[1]);
        UniqueFd moved(std::move(writer));
        EXPECT_FALSE(writer.valid());
        EXPECT_EQ(moved.get(), pipeFds[1]);
    }
    // Two owners have gone out of scope here, but only `moved` still held the descriptor.
    EXPECT_FALSE(isOpen(pipeFds[1]));

    const int raw = reader.release();
    EXPECT_FALSE(reader.valid());
    EXPECT_TRUE(isOpen(raw));
    reader.reset(raw);
    // An arbitrary value that a successful close would not set, so any change shows.
    errno = 1234;
    reader.reset();
    EXPECT_EQ(errno, 1234) << "closing must keep errno for the caller's report";
    EXPECT_FALSE(isOpen(raw));
}

}  // namespace
}  // namespace hushwarden
