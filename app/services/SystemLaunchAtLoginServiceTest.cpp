/*
 * Runs the login service against real folders and files below a temporary directory. A fixture
 * passes the config folder and program path straight to the service, so XDG_CONFIG_HOME and the
 * user's own home have no say in where it writes. The tests change the disk between calls, by
 * registering, editing, unlinking or planting links, and then ask status() what it reads now. Two
 * parameterised groups cover edits made to a written entry and home names that need care in the
 * Exec line.
 */
#include "app/services/SystemLaunchAtLoginService.h"

#include "platform/desktop/DesktopKeyFile.h"

#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::makeDirectory;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;
using Status = LaunchAtLoginServiceStatus;

// A home whose config folder and installed program are real files.
struct LoginFixture {
    // Leaves the program out, so a test can see notFound first; any other status needs
    // installProgram(), because status() looks for the program before anything else.
    explicit LoginFixture(const std::string& homeName = "home") {
        home = temp / homeName;
        makeDirectory(home, 0700);
        makeDirectory(home + "/.config", 0700);
        program = home + "/Applications/Hushwarden.app/Contents/bin/Hushwarden";
        service.emplace(SystemLaunchAtLoginService::Locations{home + "/.config", program});
    }
    void installProgram() {
        makeDirectory(home + "/Applications", 0755);
        makeDirectory(home + "/Applications/Hushwarden.app", 0755);
        makeDirectory(home + "/Applications/Hushwarden.app/Contents", 0755);
        makeDirectory(home + "/Applications/Hushwarden.app/Contents/bin", 0755);
        writeFile(program, "#!/bin/sh\n", 0755);
    }
    [[nodiscard]] std::string entryPath() const { return home + "/.config/autostart/com.hushwarden.app.desktop"; }

    // Declared first, so it is destroyed last, after the service whose paths lie inside it.
    TempDirectory temp;
    std::string home;
    std::string program;
    // Optional because its locations are known only once the constructor body has built the paths.
    std::optional<SystemLaunchAtLoginService> service;
};

TEST(LaunchAtLogin, EnableDisableAndStatusFromTheRealFile) {
    LoginFixture f;
    EXPECT_EQ(f.service->status(), Status::notFound) << "no installed copy to start";
    f.installProgram();
    // The autostart folder does not exist yet. status() opens it with create=false, so a missing
    // folder reads as off and is not made by asking.
    EXPECT_EQ(f.service->status(), Status::notRegistered);

    f.service->registerLoginItem();
    EXPECT_EQ(f.service->status(), Status::enabled);
    const std::string entry = readFile(f.entryPath());
    // The line breaks at both ends make this match the whole Exec line, so an extra argument or a
    // prefix would fail it.
    EXPECT_NE(entry.find("\nExec=\"" + f.program + "\" --launched-at-login\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_EQ(testing::modeOf(f.entryPath()), 0644u);

    f.service->registerLoginItem();  // again: replaced, still one entry
    // Comparing the full listing also shows that the atomic write left no temporary file beside
    // the entry.
    EXPECT_EQ(testing::entriesOf(f.home + "/.config/autostart"), std::vector<std::string>{"com.hushwarden.app.desktop"});

    f.service->unregisterLoginItem();
    EXPECT_EQ(f.service->status(), Status::notRegistered);
    EXPECT_NO_THROW(f.service->unregisterLoginItem()) << "an entry already gone is no failure";
}

TEST(LaunchAtLogin, StatusTitles) {
    EXPECT_EQ(title(Status::enabled), "On");
    EXPECT_EQ(title(Status::notRegistered), "Off");
    // status() never returns requiresApproval in this service, so only this check covers its
    // title.
    EXPECT_EQ(title(Status::requiresApproval), "Waiting for approval");
    EXPECT_EQ(title(Status::notFound), "Unavailable in this copy");
    EXPECT_EQ(title(Status::unavailable), "Unavailable in this copy");
}

TEST(LaunchAtLogin, CreatesTheAutostartFolderPrivately) {
    LoginFixture f;
    f.installProgram();
    ::rmdir((f.home + "/.config").c_str());
    // With .config gone too, registering has to make both levels: first the config home, then
    // autostart inside it.
    f.service->registerLoginItem();
    EXPECT_EQ(testing::modeOf(f.home + "/.config/autostart"), 0700u);
    EXPECT_EQ(f.service->status(), Status::enabled);
}

struct EditCase {
    const char* label;
    const char* from;  // a line of the written entry
    const char* to;    // what the user made of it
    Status status;
};

// Each case edits a freshly registered entry, so the edit alone decides the status.
class HandEditedEntry : public ::testing::TestWithParam<EditCase> {};

TEST_P(HandEditedEntry, StatusFollowsTheFile) {
    LoginFixture f;
    f.installProgram();
    f.service->registerLoginItem();
    std::string entry = readFile(f.entryPath());
    const std::size_t at = entry.find(GetParam().from);
    // Stops a case whose text no longer occurs in the written entry; replace() at npos would throw
    // instead of saying what is missing.
    ASSERT_NE(at, std::string::npos);
    entry.replace(at, std::string_view(GetParam().from).size(), GetParam().to);
    // Mode 0644 keeps the file acceptable to readEntry(), which refuses one that group or others
    // may write. The status then depends on the text alone.
    writeFile(f.entryPath(), entry, 0644);
    EXPECT_EQ(f.service->status(), GetParam().status);
    // Enabling again writes our entry over whatever the user left.
    f.service->registerLoginItem();
    EXPECT_EQ(f.service->status(), Status::enabled);
}

// status() wants Exec to parse to exactly two items, the program and the login argument. Removing
// the argument leaves one item, so the entry reads as off. Hidden counts only when it is true, so
// Hidden=false stays on just like an entry without the key.
INSTANTIATE_TEST_SUITE_P(
    Edits, HandEditedEntry,
    ::testing::Values(EditCase{"HiddenAdded", "Type=Application", "Type=Application\nHidden=true", Status::notRegistered},
                      EditCase{"SwitchedOff", "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false",
                               Status::notRegistered},
                      EditCase{"OtherProgram", "/Contents/bin/Hushwarden\"", "/Contents/bin/Other\"",
                               Status::notRegistered},
                      EditCase{"LoginArgumentRemoved", " --launched-at-login", "", Status::notRegistered},
                      EditCase{"FieldCodeAdded", "--launched-at-login", "--launched-at-login %u",
                               Status::notRegistered},
                      EditCase{"ExecInAnotherGroup", "[Desktop Entry]", "[Desktop Action x]", Status::notRegistered},
                      EditCase{"CommentAdded", "Name=Hushwarden", "# mine\nName=Hushwarden", Status::enabled},
                      EditCase{"HiddenFalse", "Type=Application", "Type=Application\nHidden=false", Status::enabled}),
    testing::byLabel);

TEST(LaunchAtLogin, RemovedByHandReadsAsOff) {
    LoginFixture f;
    f.installProgram();
    f.service->registerLoginItem();
    ASSERT_EQ(::unlink(f.entryPath().c_str()), 0);
    EXPECT_EQ(f.service->status(), Status::notRegistered);
    // Takes the other route to off: before, the folder was there without an entry; now opening the
    // folder itself finds nothing.
    ASSERT_EQ(::rmdir((f.home + "/.config/autostart").c_str()), 0);
    EXPECT_EQ(f.service->status(), Status::notRegistered);
}

struct HomeCase {
    const char* label;
    const char* homeName;
    const char* execValue;  // what the Exec line holds after "Exec=", with the program below the home
};

class AwkwardHome : public ::testing::TestWithParam<HomeCase> {};

TEST_P(AwkwardHome, ExecIsQuotedSoTheDesktopStartsTheRightProgram) {
    LoginFixture f(GetParam().homeName);
    f.installProgram();
    f.service->registerLoginItem();
    EXPECT_EQ(f.service->status(), Status::enabled);

    const std::string suffix = "/Applications/Hushwarden.app/Contents/bin/Hushwarden\" --launched-at-login";
    const std::string entry = readFile(f.entryPath());
    // The temporary path goes in unescaped, so this matches only while that path holds no
    // character that quoting changes.
    const std::string expected = "Exec=\"" + f.temp.path() + "/" + GetParam().execValue + suffix + "\n";
    EXPECT_NE(entry.find(expected), std::string::npos) << entry;
    // Reading the line back checks that the escapes undo to the exact path, not just that they
    // look as expected.
    const std::optional<DesktopKeyFile> read = DesktopKeyFile::parse(entry);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->exec(DesktopKeyFile::desktopEntryGroup, DesktopKeyFile::ExecRules::desktopEntry),
              (std::vector<std::string>{f.program, "--launched-at-login"}));
}

// Two layers of escaping apply. Exec quoting puts a backslash before a double quote, backtick,
// dollar or backslash, then the key file's string rules double each backslash. So a"b becomes a\"b
// and then a\\"b, while a\b becomes a\\b and then a\\\\b. Spaces, single quotes, semicolons and
// parentheses stay as they are inside the double quotes.
INSTANTIATE_TEST_SUITE_P(Homes, AwkwardHome,
                         ::testing::Values(HomeCase{"Space", "my home", "my home"},
                                           HomeCase{"DoubleQuote", "a\"b", "a\\\\\"b"},
                                           HomeCase{"SingleQuote", "o'neil", "o'neil"},
                                           HomeCase{"Dollar", "$HOME", "\\\\$HOME"},
                                           HomeCase{"Backtick", "`id`", "\\\\`id\\\\`"},
                                           HomeCase{"Backslash", "a\\b", "a\\\\\\\\b"},
                                           HomeCase{"NonAscii", "José Приложения", "José Приложения"},
                                           HomeCase{"Mixed", "x ;$(rm) \"y\"", "x ;\\\\$(rm) \\\\\"y\\\\\""}),
                         testing::byLabel);

// The desktop's launcher looks the program up before it turns "%%" back into "%", so an
// entry for a path with "%" never starts: refused, and never shown as on, whatever a file
// left behind says.
TEST(LaunchAtLogin, AProgramPathWithAPercentSignIsUnavailable) {
    LoginFixture f("100%");
    f.installProgram();
    EXPECT_EQ(f.service->status(), Status::unavailable);
    EXPECT_THROW(f.service->registerLoginItem(), std::invalid_argument);
    EXPECT_NE(::access(f.entryPath().c_str(), F_OK), 0) << "nothing written";

    makeDirectory(f.home + "/.config/autostart", 0700);
    // A well-formed entry for this very program, with "%" written as "%%". status() still says
    // unavailable because it checks the program path before it opens the folder.
    writeFile(f.entryPath(),
              "[Desktop Entry]\nType=Application\nName=Hushwarden\nExec=\"" + f.temp.path() +
                  "/100%%/Applications/Hushwarden.app/Contents/bin/Hushwarden\" --launched-at-login\n",
              0644);
    EXPECT_EQ(f.service->status(), Status::unavailable);
}

TEST(LaunchAtLogin, AProgramPathWithALineBreakIsNeverWritten) {
    LoginFixture f("line\nbreak");
    f.installProgram();
    // The path is checked before the folder is opened for writing, so the refusal comes before
    // anything is created.
    EXPECT_THROW(f.service->registerLoginItem(), std::invalid_argument);
    EXPECT_EQ(f.service->status(), Status::unavailable);
}

TEST(LaunchAtLogin, AnAutostartFolderThatIsALinkOrOpenToOthersIsUnavailable) {
    LoginFixture f;
    f.installProgram();
    makeDirectory(f.temp / "elsewhere", 0700);
    ASSERT_EQ(::symlink((f.temp / "elsewhere").c_str(), (f.home + "/.config/autostart").c_str()), 0);
    // O_NOFOLLOW makes opening the link fail with an error other than ENOENT, so it counts as
    // unusable rather than missing.
    EXPECT_EQ(f.service->status(), Status::unavailable);
    EXPECT_THROW(f.service->registerLoginItem(), std::system_error);
    EXPECT_TRUE(testing::entriesOf(f.temp / "elsewhere").empty()) << "nothing written through the link";

    ASSERT_EQ(::unlink((f.home + "/.config/autostart").c_str()), 0);
    // This folder opens normally and belongs to the user; the write bits for group and others are
    // what isUsableFolder() rejects.
    makeDirectory(f.home + "/.config/autostart", 0777);
    EXPECT_EQ(f.service->status(), Status::unavailable);
    EXPECT_THROW(f.service->registerLoginItem(), std::system_error);
}

TEST(LaunchAtLogin, APlantedLinkEntryIsNotOursAndIsReplacedNotFollowed) {
    LoginFixture f;
    f.installProgram();
    makeDirectory(f.home + "/.config/autostart", 0700);
    // A second home with a valid entry of its own serves as the link's target.
    LoginFixture other;
    other.installProgram();
    other.service->registerLoginItem();
    ASSERT_EQ(::symlink(other.entryPath().c_str(), f.entryPath().c_str()), 0);
    EXPECT_EQ(f.service->status(), Status::notRegistered);

    f.service->registerLoginItem();
    EXPECT_EQ(f.service->status(), Status::enabled);
    EXPECT_EQ(testing::modeOf(f.entryPath()), 0644u) << "a file of its own now";
    // Writing through the link would have put f.program in place of other.program here.
    EXPECT_NE(readFile(other.entryPath()).find(other.program), std::string::npos) << "the link's target is untouched";
}

}  // namespace
}  // namespace hushwarden
