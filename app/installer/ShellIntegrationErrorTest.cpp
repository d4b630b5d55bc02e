#include "app/installer/ShellIntegrationError.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"

namespace hushwarden {
namespace {

using Code = ShellIntegrationError::Code;
using ::testing::HasSubstr;
using ::testing::Not;

struct MessageCase {
    const char* label;
    Code code;
    const char* suffix;  // after the path, or the whole message
};

class ShellIntegrationMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ShellIntegrationMessage, NamesThePathOnlyOutsideWhat) {
    const MessageCase& c = GetParam();
    const std::string path = "/home/Zoë Smith/.zshrc";
    const ShellIntegrationError error(c.code, path);
    if (ShellIntegrationError::carriesPath(c.code)) {
        // Exactly one space after "because", the path unchanged, then the ending's own space.
        EXPECT_EQ(error.messageWithPath(), "Shell integration stopped because " + path + c.suffix);
        EXPECT_EQ(error.path(), path);
        EXPECT_THAT(error.what(), HasSubstr(c.suffix));
    } else {
        EXPECT_EQ(error.messageWithPath(), c.suffix);
        EXPECT_EQ(std::string(error.what()), c.suffix);
        EXPECT_EQ(error.path(), "");
    }
    EXPECT_THAT(error.what(), Not(HasSubstr("Zoë")));
    EXPECT_THAT(error.what(), Not(HasSubstr("/home")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellIntegrationMessage,
    ::testing::Values(
        MessageCase{"UnsafeDirectory", Code::unsafeDirectory, " is not owned privately by this user."},
        MessageCase{"UnsafeFile", Code::unsafeFile, " is not a safe regular file."},
        MessageCase{"FileChanged", Code::fileChanged, " changed while it was being updated."},
        MessageCase{"FileChangedBeforeWrite", Code::fileChangedBeforeWrite, " changed before it could be updated."},
        MessageCase{"FileChangedAfterWrite", Code::fileChangedAfterWrite,
                    " changed after the managed block was written. The original file was restored."},
        MessageCase{"PathReplacedAfterWrite", Code::pathReplacedAfterWrite,
                    " was replaced after the managed block was written. Hushwarden restored the file it opened and "
                    "left the replacement at that path unchanged. Review the current file before retrying."},
        MessageCase{"InvalidBundledSignature", Code::invalidBundledSignature,
                    "Shell integration stopped because the bundled commands did not have the expected app "
                    "signature."},
        MessageCase{"InvalidBundledResource", Code::invalidBundledResource,
                    "Shell integration stopped because a bundled integration resource was invalid."},
        MessageCase{"InvalidApplicationVersion", Code::invalidApplicationVersion,
                    "Shell integration stopped because the app version was invalid."},
        MessageCase{"InvalidManagedInstallation", Code::invalidManagedInstallation,
                    "Shell integration stopped because the managed installation no longer matches its receipt. "
                    "Reinstall Shell Integration to establish a new trusted baseline."},
        MessageCase{"UnmanagedSourceLine", Code::unmanagedSourceLine,
                    "Shell integration stopped because the zsh source line exists outside the managed Hushwarden "
                    "block."},
        MessageCase{"RollbackFailed", Code::rollbackFailed,
                    "Shell integration stopped and could not safely restore a concurrently modified file."},
        MessageCase{"StartupFileNotRead", Code::startupFileNotRead,
                    " sets ZDOTDIR, so zsh does not read the startup file that would load Hushwarden. Add the managed "
                    "block to the .zshrc in that folder yourself, or start Hushwarden with the same ZDOTDIR."}),
    testing::byLabel);

TEST(ShellIntegrationErrorTest, OnlyTheRollbackMessageLacksBecause) {
    for (int i = 0; i <= static_cast<int>(Code::startupFileNotRead); ++i) {
        const auto code = static_cast<Code>(i);
        const ShellIntegrationError error(code, "/h/f");
        EXPECT_EQ(error.messageWithPath().find("because") == std::string::npos, code == Code::rollbackFailed);
        EXPECT_EQ(std::string(error.what()).find("because") == std::string::npos, code == Code::rollbackFailed);
    }
}

TEST(ShellIntegrationErrorTest, EqualityComparesCaseAndPath) {
    EXPECT_EQ(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::unsafeFile, "/a"));
    EXPECT_NE(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::unsafeFile, "/b"));
    EXPECT_NE(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::fileChanged, "/a"));
    EXPECT_EQ(ShellIntegrationError(Code::rollbackFailed), ShellIntegrationError(Code::rollbackFailed));
}

}  // namespace
}  // namespace hushwarden
