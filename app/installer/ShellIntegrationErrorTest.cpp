/*
 * Pins the wording of the installer's error and the split between its texts: what() stays free of
 * paths, messageWithPath() inserts the path unchanged, and messageForDisplay() shortens the home
 * and escapes what would not show as itself. A table of cases drives one parameterized test over
 * the sentences. Separate tests cover the line number, the two folders, the path display and
 * equality. The expected texts are written out in full, so a change of wording in the error class
 * has to be made here too.
 */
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

// One row of the table below. What the suffix holds depends on carriesPath(code): for a path case
// only the ending, with its leading space, otherwise the complete sentence.
struct MessageCase {
    const char* label;
    Code code;
    const char* suffix;  // after the path, or the whole message
};

// Holds no state; it only ties the rows to the TEST_P body, so each row runs as a test of its own.
class ShellIntegrationMessage : public ::testing::TestWithParam<MessageCase> {};

// Builds each error with a path, even for the cases that carry none, so that one body checks both
// that a path case keeps it and that the others drop it.
TEST_P(ShellIntegrationMessage, NamesThePathOnlyOutsideWhat) {
    const MessageCase& c = GetParam();
    // The space and the non-ASCII letter would reveal any quoting or escaping in
    // messageWithPath(), which must leave the path byte for byte as given.
    const std::string path = "/home/Zoë Smith/.zshrc";
    const ShellIntegrationError error(c.code, path);
    if (ShellIntegrationError::carriesPath(c.code)) {
        // Exactly one space after "because", the path unchanged, then the ending's own space.
        EXPECT_EQ(error.messageWithPath(), "Shell integration stopped because " + path + c.suffix);
        EXPECT_EQ(error.path(), path);
        // Without the file, what() has no line of it either.
        const std::string suffix = c.suffix;
        EXPECT_THAT(error.what(), HasSubstr(ShellIntegrationError::carriesLine(c.code)
                                                ? suffix.substr(suffix.find("line 0") + 6)
                                                : suffix));
    } else {
        // Without a path to insert, messageWithPath() falls back to what(), so both must equal the
        // whole sentence.
        EXPECT_EQ(error.messageWithPath(), c.suffix);
        EXPECT_EQ(std::string(error.what()), c.suffix);
        EXPECT_EQ(error.path(), "");
    }
    // Checked outside the branch, because what() must not leak the path in the cases that drop it
    // either.
    EXPECT_THAT(error.what(), Not(HasSubstr("Zoë")));
    EXPECT_THAT(error.what(), Not(HasSubstr("/home")));
}

// The line that sets ZDOTDIR is said beside its file, as the window shows both.
TEST(ShellIntegrationErrorTest, TheZdotdirRefusalSaysWhichLineOfTheFile) {
    const ShellIntegrationError error(Code::startupFileNotRead, "/home/z/.zshenv", 3);
    EXPECT_EQ(error.line(), 3u);
    EXPECT_THAT(error.messageForDisplay("/home/z"), HasSubstr("because ~/.zshenv sets ZDOTDIR on line 3 to "));
    EXPECT_THAT(error.what(), Not(HasSubstr("line 3")));
    // A line given to a case that carries none is dropped: 3 goes in, 0 comes out.
    EXPECT_EQ(ShellIntegrationError(Code::unsafeFile, "/a", 3).line(), 0u);
}

// A line only a terminal's zsh takes: both folders are named, as the window shows them; what()
// names none.
TEST(ShellIntegrationErrorTest, TheTerminalOnlyRefusalNamesBothFolders) {
    const ShellIntegrationError error(Code::startupFolderOnlyForTerminals, "/home/z/.zshenv", 2, "/home/z/.config/zsh",
                                      "/home/z");
    // Both folders are shortened like the path: "/home/z/.config/zsh" becomes "~/.config/zsh", and
    // "/home/z", being the home itself, becomes a bare "~".
    EXPECT_EQ(error.messageForDisplay("/home/z"),
              "Shell integration stopped because ~/.zshenv sets ZDOTDIR on line 2 to ~/.config/zsh, but a zsh "
              "started without a terminal reads .zshrc from ~, and which of the two a terminal's zsh reads cannot "
              "be told. Start Hushwarden from a terminal whose zsh has that ZDOTDIR, or make that line set it for "
              "every zsh, and install again.");
    EXPECT_THAT(error.what(), Not(HasSubstr("/home")));
    EXPECT_THAT(error.what(), HasSubstr("which of the two a terminal's zsh reads cannot be told"));
    // Only this case carries the folders.
    EXPECT_EQ(ShellIntegrationError(Code::startupFileNotRead, "/a", 2, "/b", "/c").lineFolder(), "");
}

// startupFolderOnlyForTerminals is absent because its sentence also needs two folders, which a row
// cannot hold; it has its own test above.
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
                    " sets ZDOTDIR on line 0 to a folder other than the one in Hushwarden's environment, so zsh "
                    "would not read the startup file that loads Hushwarden. Start Hushwarden without ZDOTDIR in its "
                    "environment (from the application menu), or with the ZDOTDIR that line sets, and install "
                    "again."},
        MessageCase{"StartupFolderNotSaid", Code::startupFolderNotSaid,
                    " sets ZDOTDIR on line 0 in a way its text does not show, and zsh did not say in time which "
                    "folder it names. Start Hushwarden from a terminal whose zsh has that ZDOTDIR, and install "
                    "again."},
        MessageCase{"FolderLinkNotFollowed", Code::folderLinkNotFollowed,
                    " is a link Hushwarden does not follow: it follows only one link of this user's, to a folder of "
                    "theirs inside the home. Set ZDOTDIR to a folder inside the home that no further link leads "
                    "through, and install again."}),
    testing::byLabel);

TEST(ShellIntegrationErrorTest, OnlyTheRollbackMessageLacksBecause) {
    // Walks the enum by number, which relies on its values running from 0 without gaps and on this
    // enumerator being the last. A case added after it is not visited until this bound is moved.
    for (int i = 0; i <= static_cast<int>(Code::startupFolderOnlyForTerminals); ++i) {
        const auto code = static_cast<Code>(i);
        const ShellIntegrationError error(code, "/h/f");
        // Comparing two booleans checks both directions at once: rollbackFailed must lack the
        // word, and every other case must have it. The path "/h/f" does not contain it, so it
        // cannot affect the result.
        EXPECT_EQ(error.messageWithPath().find("because") == std::string::npos, code == Code::rollbackFailed);
        EXPECT_EQ(std::string(error.what()).find("because") == std::string::npos, code == Code::rollbackFailed);
    }
}

TEST(ShellIntegrationErrorTest, DisplayedPathsAbbreviateTheHomeAndShowEveryByteThatWouldNotShowAsItself) {
    struct Case {
        const char* name;
        std::string path;
        std::string shown;
    };
    const std::string home = "/home/zoë";
    // Some literals are split, as in "\x85" "b", because a hex escape takes in every hex digit
    // that follows, and b and e are hex digits. A real line feed is shown as \x0a, while a
    // backslash already in the name is doubled, so the two cannot be confused.
    const Case cases[] = {
        {"the home itself", home, "~"},
        {"inside the home", home + "/.config/hush-warden", "~/.config/hush-warden"},
        {"a name that only starts like the home", home + "x/.zshrc", home + "x/.zshrc"},
        {"outside the home", "/etc/zsh/zshenv", "/etc/zsh/zshenv"},
        {"non-ASCII letters and spaces", home + "/Données perso/é", "~/Données perso/é"},
        {"line feed, tab, carriage return", home + "/a\nb\tc\r", "~/a\\x0ab\\x09c\\x0d"},
        {"terminal escape and DEL", "/x/\x1b]0;t\x07\x7f", "/x/\\x1b]0;t\\x07\\x7f"},
        {"a backslash stays distinguishable from an escape", "/x/a\\x0a", "/x/a\\\\x0a"},
        {"invalid UTF-8: stray continuation, truncated, overlong, surrogate",
         "/x/\x80|\xC3|\xC0\xAF|\xED\xA0\x80", "/x/\\x80|\\xc3|\\xc0\\xaf|\\xed\\xa0\\x80"},
        {"C1 control NEL", "/x/a\xC2\x85" "b", "/x/a\\xc2\\x85b"},
        {"right-to-left override", "/x/gpj.\xE2\x80\xAE" "exe", "/x/gpj.\\xe2\\x80\\xaeexe"},
        {"zero-width space", "/x/a\xE2\x80\x8B" "b", "/x/a\\xe2\\x80\\x8bb"},
        {"four-byte character", "/x/\xF0\x9F\x94\x91", "/x/\xF0\x9F\x94\x91"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayedPath(c.path, home), c.shown) << c.name;
    }
    // Runs the same rules through a whole message: the home is shortened and the trailing line
    // feed escaped, while the sentence around the path stays as it is.
    EXPECT_EQ(ShellIntegrationError(Code::unsafeFile, home + "/.zshrc\n").messageForDisplay(home),
              "Shell integration stopped because ~/.zshrc\\x0a is not a safe regular file.");
    // A case without a path gives its fixed sentence, whatever home is passed.
    EXPECT_EQ(ShellIntegrationError(Code::rollbackFailed).messageForDisplay(home),
              sentence(Code::rollbackFailed));
}

// Changes the path and the code one at a time, so each is shown to decide equality by itself. The
// line and the folders keep their defaults on both sides.
TEST(ShellIntegrationErrorTest, EqualityComparesCaseAndPath) {
    EXPECT_EQ(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::unsafeFile, "/a"));
    EXPECT_NE(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::unsafeFile, "/b"));
    EXPECT_NE(ShellIntegrationError(Code::unsafeFile, "/a"), ShellIntegrationError(Code::fileChanged, "/a"));
    EXPECT_EQ(ShellIntegrationError(Code::rollbackFailed), ShellIntegrationError(Code::rollbackFailed));
}

}  // namespace
}  // namespace hushwarden
