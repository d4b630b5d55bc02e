/*
 * Checks terminal discovery in two ways: against the machine's real xterm and its desktop file,
 * and against desktop files the tests write into temporary system and user folders. The programs
 * named there are still real ones under /usr/bin, because a candidate needs a code identity that a
 * made-up file would not have. Tests that need xterm skip when it is missing. Two tests change
 * XDG_DATA_DIRS for the whole process and put it back before checking the results gathered under
 * it.
 */
#include "app/terminals/TerminalDiscovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/ApprovedTerminalSettings.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = TerminalDiscoveryError::Code;

constexpr const char* kXtermDesktopFile = "/usr/share/applications/debian-xterm.desktop";

// Both halves are needed: discovery drops a known terminal when either its desktop entry or its
// program is missing.
bool xtermInstalled() { return ::access(kXtermDesktopFile, R_OK) == 0 && ::access("/usr/bin/xterm", X_OK) == 0; }

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test body would run on.
#define REQUIRE_XTERM()                                                                                   \
    if (!xtermInstalled()) GTEST_SKIP() << "xterm is not installed (" << kXtermDesktopFile                \
                                        << " missing): run scripts/install-deps.sh"

template <class Action>
std::optional<Code> codeOf(Action&& action) {
    return hushwarden::testing::thrownCode<TerminalDiscoveryError>(std::forward<Action>(action));
}

// The extra text lands before the second group header, so it belongs to [Desktop Entry]; it must
// end with its own newline or it would run into that header. The second group's Name must never
// become the terminal's name.
std::string desktopFile(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=whatever\n" + extra +
           "[Desktop Action New]\nName=Not this one\n";
}

TEST(TerminalDiscovery, FindsTheInstalledXtermFromItsRealDesktopFile) {
    REQUIRE_XTERM();
    // A home that cannot be resolved and an empty data folder exclude nothing, so /usr/share stays
    // in the search path.
    const std::vector<ApprovedTerminal> found = TerminalDiscovery().installedTerminals("/usr/share", "/nonexistent", "");
    const auto xterm = std::find_if(found.begin(), found.end(),
                                    [](const ApprovedTerminal& t) { return t.path == "/usr/bin/xterm"; });
    ASSERT_NE(xterm, found.end());
    EXPECT_EQ(xterm->displayName, "XTerm");
    EXPECT_EQ(xterm->bundleIdentifier, "xterm");
    EXPECT_EQ(xterm->signerKind, ApprovedTerminalSignerKind::platform);
    EXPECT_EQ(xterm->teamIdentifier, std::nullopt);
    const std::string requirement = "anchor platform and identifier \"xterm\"";
    // The requirement is held as bytes, so the expected text is turned into a byte vector before
    // comparing.
    EXPECT_EQ(xterm->designatedRequirement, std::vector<unsigned char>(requirement.begin(), requirement.end()));
    EXPECT_FALSE(xterm->isEnabled);
    EXPECT_FALSE(xterm->wasManuallyAdded);
    // A candidate is something the settings accept as it is.
    ApprovedTerminalSettingsPolicy::validateRecord(*xterm);

    // The process environment is the default search path.
    const char* saved = std::getenv("XDG_DATA_DIRS");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards that
    // pointer is only tested for null, to tell an unset variable from an empty one.
    const std::string restore = saved ? saved : "";
    ASSERT_EQ(::setenv("XDG_DATA_DIRS", "/usr/share", 1), 0);
    const std::vector<ApprovedTerminal> fromEnvironment = TerminalDiscovery().installedTerminals();
    if (saved) ::setenv("XDG_DATA_DIRS", restore.c_str(), 1); else ::unsetenv("XDG_DATA_DIRS");
    EXPECT_TRUE(std::any_of(fromEnvironment.begin(), fromEnvironment.end(),
                            [](const ApprovedTerminal& t) { return t.path == "/usr/bin/xterm"; }));
}

// Approving a terminal reads its identity again; a discovered one must come back under its
// desktop entry's name, or the review ("XTerm") never matches the approval ("xterm").
TEST(TerminalDiscovery, ADiscoveredTerminalReadAgainKeepsItsDesktopName) {
    REQUIRE_XTERM();
    const char* saved = std::getenv("XDG_DATA_DIRS");
    const std::string restore = saved ? saved : "";
    ASSERT_EQ(::setenv("XDG_DATA_DIRS", "/usr/share", 1), 0);
    const TerminalDiscovery discovery;
    const std::vector<ApprovedTerminal> found = discovery.installedTerminals();
    // The extra "." makes this differ as text from the listed path; both are standardized before
    // comparing, so the entry is still found. This must run while XDG_DATA_DIRS is set, since
    // approvedTerminal reads the environment again.
    const ApprovedTerminal again = discovery.approvedTerminal("/usr/bin/./xterm", false);
    const ApprovedTerminal picked = discovery.approvedTerminal("/usr/bin/xterm", true);
    if (saved) ::setenv("XDG_DATA_DIRS", restore.c_str(), 1); else ::unsetenv("XDG_DATA_DIRS");
    const auto xterm = std::find_if(found.begin(), found.end(),
                                    [](const ApprovedTerminal& t) { return t.path == "/usr/bin/xterm"; });
    ASSERT_NE(xterm, found.end());
    EXPECT_EQ(again.displayName, "XTerm");
    EXPECT_FALSE(again.wasManuallyAdded);
    // Each candidate gets its own random id, so the match cannot depend on the ids being equal.
    EXPECT_TRUE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(*xterm, again));
    // A program the user picked by hand is still named after its file.
    EXPECT_EQ(picked.displayName, "xterm");
}

// Fixture desktop files in temporary system and user data folders.
struct Fixture : ::testing::Test {
    // Members are initialized in the order declared: root must precede system and home, and home
    // must precede userData.
    hushwarden::testing::TempDirectory root;
    std::string system = root / "system";
    std::string home = root / "home";
    std::string userData = home + "/.local/share";

    void SetUp() override {
        for (const std::string& folder : {system, system + "/applications", home, home + "/.local", userData,
                                          userData + "/applications"}) {
            hushwarden::testing::makeDirectory(folder, 0755);
        }
    }
    void systemEntry(const std::string& id, const std::string& contents) {
        hushwarden::testing::writeFile(system + "/applications/" + id + ".desktop", contents, 0644);
    }
    void userEntry(const std::string& id, const std::string& contents) {
        hushwarden::testing::writeFile(userData + "/applications/" + id + ".desktop", contents, 0644);
    }
    // Passes the fixture's home and data folder explicitly, so the environment and account of the
    // process play no part.
    std::vector<ApprovedTerminal> discover(const std::vector<KnownTerminal>& known, const std::string& dataDirs) {
        return TerminalDiscovery(known).installedTerminals(dataDirs, home, userData);
    }
};

TEST_F(Fixture, UserDataFolderIsIgnored) {
    REQUIRE_XTERM();
    // The second id exists only in the user's folder: were that folder searched, two terminals
    // would be found, and the first would be called "Planted".
    const std::vector<KnownTerminal> known{{"debian-xterm", "/usr/bin/xterm"}, {"user-only", "/usr/bin/xterm"}};
    userEntry("debian-xterm", desktopFile("Planted"));
    userEntry("user-only", desktopFile("Planted"));
    // The file holds a backslash and an "s", the desktop format's escape for a space, so the name
    // reads back as "Fixture XTerm".
    systemEntry("debian-xterm", desktopFile("Fixture\\sXTerm"));
    // The user's folder comes first in the search path and is still passed over, also
    // when reached through a link.
    ASSERT_EQ(::symlink(userData.c_str(), (root / "innocent").c_str()), 0);
    for (const std::string& dataDirs : {userData + ":" + system, root / "innocent" + ":" + system}) {
        const std::vector<ApprovedTerminal> found = discover(known, dataDirs);
        ASSERT_EQ(found.size(), 1u) << dataDirs;
        EXPECT_EQ(found[0].displayName, "Fixture XTerm");
    }
    // Of four entries one survives: the first is not absolute, the second lies in the home and the
    // last repeats the third. Returned folders are link-resolved, so this comparison needs a
    // temporary root whose path is already resolved.
    EXPECT_EQ(TerminalDiscovery::systemDataFolders("relative/share:" + userData + ":" + system + ":" + system, home,
                                                   userData),
              std::vector<std::string>{system});
}

TEST_F(Fixture, ScriptsInterpretersAndUnknownProgramsAreRefused) {
    REQUIRE_XTERM();
    ASSERT_EQ(::access("/usr/bin/ldd", R_OK), 0) << "ldd, a root-owned shell script, is part of libc-bin";
    // Four of these twelve survive. The script is not ELF, the shell and perl are interpreters by
    // name, and one program does not exist; the hidden, non-application and malformed entries are
    // unusable, and "fixture-not-installed" gets no desktop file.
    const std::vector<KnownTerminal> known{
        {"fixture-script", "/usr/bin/ldd"},          {"fixture-shell", "/usr/bin/bash"},
        {"fixture-perl", "/usr/bin/perl"},           {"fixture-missing", "/usr/bin/no-such-terminal"},
        {"fixture-hidden", "/usr/bin/xterm"},        {"fixture-not-application", "/usr/bin/xterm"},
        {"fixture-unnamed", "/usr/bin/xterm"},       {"debian-xterm", "/usr/bin/xterm"},
        {"fixture-not-installed", "/usr/bin/xterm"}, {"fixture-xterm-again", "/usr/bin/xterm"},
        {"fixture-crlf", "/usr/bin/xterm"},          {"fixture-malformed", "/usr/bin/xterm"},
    };
    for (const char* id : {"fixture-script", "fixture-shell", "fixture-perl", "fixture-missing"}) {
        systemEntry(id, desktopFile("Terminal"));
    }
    systemEntry("fixture-hidden", desktopFile("Hidden", "Hidden=true\n"));
    systemEntry("fixture-not-application", "[Desktop Entry]\nType=Link\nName=Link\n");
    systemEntry("fixture-unnamed", "[Desktop Entry]\nType=Application\n");
    systemEntry("debian-xterm", desktopFile("XTerm"));
    systemEntry("fixture-xterm-again", desktopFile("  Second\tXTerm  "));
    // Written out in full because desktopFile() ends its lines without a carriage return; none may
    // remain in the name.
    systemEntry("fixture-crlf", "[Desktop Entry]\r\nType=Application\r\nName=CR XTerm\r\n");
    // A file the desktop refuses as a whole (a line that is no key) shows no terminal.
    systemEntry("fixture-malformed", desktopFile("Malformed", "Terminal\n"));

    const std::vector<ApprovedTerminal> found = discover(known, system);
    // An ASSERT, since the checks below index into the result.
    ASSERT_EQ(found.size(), 4u);
    // In the order of the known list; the unnamed entry falls back to the program name.
    EXPECT_EQ(found[0].displayName, "xterm");
    EXPECT_EQ(found[1].displayName, "XTerm");
    EXPECT_EQ(found[2].displayName, "Second XTerm");
    EXPECT_EQ(found[3].displayName, "CR XTerm");
    // The same program twice: the same identity under two new ids.
    EXPECT_EQ(found[1].designatedRequirement, found[2].designatedRequirement);
    EXPECT_NE(found[1].id, found[2].id);

    const TerminalDiscovery discovery;
    // Here the refusal reaches the caller, whereas a search swallows it and leaves the terminal
    // out. The last two paths fail the absolute-path check before any file is opened.
    for (const char* path : {"/usr/bin/ldd", "/usr/bin/bash", "/usr/bin/perl", "/usr/bin/no-such-terminal",
                             "usr/bin/xterm", ""}) {
        EXPECT_EQ(codeOf([&] { (void)discovery.approvedTerminal(path, true); }), Code::untrustedSigningIdentity)
            << path;
    }
}

TEST_F(Fixture, PickedProgramsAreNamedAfterTheirFileAndNeedASystemOrTeamIdentity) {
    REQUIRE_XTERM();
    const TerminalDiscovery discovery;
    // Standardizing drops "bin" at the "..", adds it again and skips the ".", which leaves
    // /usr/bin/xterm.
    const ApprovedTerminal picked = discovery.approvedTerminal("/usr/bin/../bin/./xterm", true);
    EXPECT_EQ(picked.path, "/usr/bin/xterm");
    EXPECT_EQ(picked.displayName, "xterm");
    EXPECT_TRUE(picked.wasManuallyAdded);
    EXPECT_FALSE(picked.isEnabled);
    EXPECT_TRUE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(
        picked, discovery.approvedTerminal("/usr/bin/xterm", true)));

    // The same bytes outside the system's folders are an unsigned copy.
    const std::string copy = root / "xterm.bin";
    // The copy is still a compiled program with a harmless name, so its refusal rests on where it
    // lies, not on what it contains.
    ASSERT_EQ(std::system(("cp /usr/bin/xterm '" + copy + "'").c_str()), 0);
    EXPECT_EQ(codeOf([&] { (void)discovery.approvedTerminal(copy, true); }), Code::untrustedSigningIdentity);
    // Built directly, because discovery throws this code only when both the display name and the
    // file name are empty after sanitizing.
    EXPECT_STREQ(TerminalDiscoveryError(Code::missingSigningIdentity).what(),
                 "The selected item does not have a usable stable code-signing identity.");
}

TEST(TerminalDiscoveryDefaults, ListEveryKnownTerminalOnce) {
    const std::vector<KnownTerminal> known = TerminalDiscovery::defaultKnownTerminals();
    // Adding or removing a default terminal means changing this count.
    EXPECT_EQ(known.size(), 14u);
    EXPECT_EQ(known.front().programPath, "/usr/libexec/gnome-terminal-server");
    for (std::size_t i = 0; i < known.size(); ++i) {
        // Only the ids must differ: several ids share a program, as the three for /usr/bin/foot
        // do.
        for (std::size_t j = i + 1; j < known.size(); ++j) EXPECT_NE(known[i].desktopId, known[j].desktopId);
    }
}

}  // namespace
}  // namespace hushwarden
