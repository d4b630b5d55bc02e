/*
 * Checks which text and which files the selector reader accepts. One table hands text straight to
 * the parser; the other plants something in a fresh folder and reads it back through the file
 * system. Both go through helpers that turn a refusal into an absent value, so an empty list,
 * meaning that nothing is selected, stays distinct from a refusal. Separate tests cover the exact
 * size limit, a parent's file and a relative folder path.
 */
#include "core/ipc/WardenMarkerFile.h"

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/HushwardenError.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Names = std::vector<std::string>;
using std::string_literals::operator""s;
using testing::TempDirectory;

// nothing: refused with unsafeMarkerFile (any other error fails the test).
std::optional<Names> parsed(const std::string& text) {
    try {
        return WardenMarkerFile::parse(text);
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), HushwardenError::Code::unsafeMarkerFile);
        return std::nullopt;
    }
}

// Like parsed(), but through the open and the file checks as well. A folder without a selector
// file gives an empty list here, not an absent value.
std::optional<Names> readIn(const std::string& folder) {
    try {
        return WardenMarkerFile::read(folder);
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), HushwardenError::Code::unsafeMarkerFile);
        return std::nullopt;
    }
}

// Ends each name with LF, the last one too, so parsing the result gives back the same list when
// the names are valid and distinct.
std::string linesOf(const Names& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

// The running number keeps the names different, so a list of 257 is refused for its count and not
// for a repeated name.
Names distinctNames(std::size_t count) {
    Names names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("NAME_" + std::to_string(i));
    return names;
}

struct ParseCase {
    const char* label;
    std::string text;
    std::optional<Names> expected;  // nothing: refused
    // GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
    // text, which may hold NUL or invalid UTF-8.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }
};

class SelectorContent : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SelectorContent, ParsesNamesOnly) { EXPECT_EQ(parsed(GetParam().text), GetParam().expected); }

// Exactly at the 255-byte limit for a name; the NameTooLong case adds one more N to reach 256.
const std::string kLongestName(255, 'N');

// Two results are easy to misread. "A\r\r\n" is refused because only one CR is dropped, and the
// "A\r" left over is no valid name. The NUL case needs the s suffix, since a plain literal would
// end at the NUL and leave just "A", which is accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, SelectorContent,
    ::testing::Values(
        ParseCase{"EmptyAndCrLfLines", "API_TOKEN\n\nDB_URL\r\n", Names{"API_TOKEN", "DB_URL"}},
        ParseCase{"LastLineWithoutLf", "API_TOKEN\n\nDB_URL\r", Names{"API_TOKEN", "DB_URL"}},
        ParseCase{"EmptyFile", "", Names{}},
        ParseCase{"OnlyBlankLines", "\n\r\n\n", Names{}},
        ParseCase{"ReservedNamesPass", "PATH\nhush_warden_x\n", Names{"PATH", "hush_warden_x"}},
        ParseCase{"LongestName", kLongestName + "\n", Names{kLongestName}},
        ParseCase{"NameTooLong", kLongestName + "N\n", std::nullopt},
        ParseCase{"MostNames", linesOf(distinctNames(256)), distinctNames(256)},
        ParseCase{"OneNameTooMany", linesOf(distinctNames(257)), std::nullopt},
        ParseCase{"RepeatedName", "A\nB\nA\n", std::nullopt},
        ParseCase{"LeadingSpace", " A\n", std::nullopt},
        ParseCase{"TrailingSpace", "A \n", std::nullopt},
        ParseCase{"Comment", "# tokens\nA\n", std::nullopt},
        ParseCase{"Assignment", "A=secret\n", std::nullopt},
        ParseCase{"Export", "export A\n", std::nullopt},
        ParseCase{"DigitFirst", "1A\n", std::nullopt},
        ParseCase{"CrInsideALine", "A\rB\n", std::nullopt},
        ParseCase{"TwoCrs", "A\r\r\n", std::nullopt},
        ParseCase{"NulByte", "A\0\n"s, std::nullopt},
        ParseCase{"InvalidUtf8", "A\n\xFF\xFE\n", std::nullopt},
        ParseCase{"NonAsciiLetter", "\xC3\x84PFEL\n", std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(SelectorContent, SizeLimitIsExact) {
    // 65536 bytes of valid lines: a 255-byte name, LF, and blank lines to fill up.
    std::string text = kLongestName + "\n";
    // The text is 256 bytes long so far, so this adds 65280 blank lines.
    text.append(WardenMarkerFile::maximumSize - text.size(), '\n');
    ASSERT_EQ(text.size(), WardenMarkerFile::maximumSize);
    EXPECT_EQ(parsed(text), Names{kLongestName});
    // The extra byte is only another blank line, so the size alone causes the refusal.
    EXPECT_EQ(parsed(text + "\n"), std::nullopt);
}

// ---- The file on disk -----------------------------------------------------------------

struct FileCase {
    const char* label;
    // Plants something as folder/.env.warden.
    std::function<void(const std::string& folder)> plant;
    // Absent means refused; an empty list means that the folder selects nothing.
    std::optional<Names> expected;
    // Set for cases whose setup needs root, such as making a device node or giving a file away.
    // The default lets the other cases leave it out.
    bool needsRoot = false;
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }
};

// The content is valid, so the outcome depends on the mode or on what a case does to the file
// afterwards.
void plainFile(const std::string& folder, unsigned mode) {
    testing::writeFile(folder + "/.env.warden", "API_TOKEN\n", mode);
}

class SelectorFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(SelectorFile, ReadsOnlyASafeFile) {
    // Comes before planting, because the setup itself would fail without the rights.
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    const TempDirectory temp;
    const std::string folder = temp / "project";
    testing::makeDirectory(folder, 0755);
    // An ASSERT that fails inside a plant function returns from that function only. The failure is
    // recorded, but the read below still runs.
    GetParam().plant(folder);
    EXPECT_EQ(readIn(folder), GetParam().expected);
}

const Names kToken{"API_TOKEN"};

INSTANTIATE_TEST_SUITE_P(
    Files, SelectorFile,
    ::testing::Values(
        FileCase{"Missing", [](const std::string&) {}, Names{}},
        FileCase{"OwnerOnly", [](const std::string& f) { plainFile(f, 0600); }, kToken},
        FileCase{"ReadOnly", [](const std::string& f) { plainFile(f, 0400); }, kToken},
        FileCase{"WorldReadable", [](const std::string& f) { plainFile(f, 0644); }, kToken},
        FileCase{"GroupWritable", [](const std::string& f) { plainFile(f, 0620); }, std::nullopt},
        FileCase{"OtherWritable", [](const std::string& f) { plainFile(f, 0602); }, std::nullopt},
        FileCase{"SymbolicLinkToAValidFile",
                 [](const std::string& f) {
                     // The target would pass every check by itself, so the refusal comes from the
                     // link.
                     testing::writeFile(f + "/names", "API_TOKEN\n", 0600);
                     ASSERT_EQ(::symlink("names", (f + "/.env.warden").c_str()), 0);
                 },
                 std::nullopt},
        FileCase{"SecondHardLink",
                 [](const std::string& f) {
                     plainFile(f, 0600);
                     // The link count becomes 2, which is refused even though both names lie in
                     // the same folder.
                     ASSERT_EQ(::link((f + "/.env.warden").c_str(), (f + "/other-name").c_str()), 0);
                 },
                 std::nullopt},
        FileCase{"Folder", [](const std::string& f) { testing::makeDirectory(f + "/.env.warden", 0700); },
                 std::nullopt},
        // O_NONBLOCK: a FIFO with no writer must not stall the shell.
        FileCase{"NamedPipe", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/.env.warden").c_str(), 0600), 0); },
                 std::nullopt},
        FileCase{"Device",
                 [](const std::string& f) {
                     // A character device fails the regular-file check if it opens at all; a
                     // failed open is refused too, unless the error is ENOENT.
                     ASSERT_EQ(::mknod((f + "/.env.warden").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                 },
                 std::nullopt, true},
        FileCase{"OtherOwner",
                 [](const std::string& f) {
                     plainFile(f, 0644);
                     // Mode 0644 passes the write-bit check, which leaves the foreign owner as the
                     // reason to refuse.
                     ASSERT_EQ(::chown((f + "/.env.warden").c_str(), 65534, 65534), 0);
                 },
                 std::nullopt, true},
        FileCase{"AclGrant",
                 [](const std::string& f) {
                     plainFile(f, 0600);
                     // Read access alone is harmless as a mode bit, as WorldReadable shows, but an
                     // extended ACL is refused whatever it grants.
                     testing::plantAcl(f + "/.env.warden", "u:65534:r");
                 },
                 std::nullopt},
        FileCase{"AclEntryGrantingNothing",
                 [](const std::string& f) {
                     plainFile(f, 0600);
                     testing::plantAcl(f + "/.env.warden", "u:65534:---");
                 },
                 std::nullopt},
        FileCase{"Oversized",
                 [](const std::string& f) {
                     std::string text = "API_TOKEN\n";
                     // One byte over the limit, 65537 in total, so the size from fstat refuses the
                     // file before its content is read.
                     text.append(WardenMarkerFile::maximumSize + 1 - text.size(), '\n');
                     testing::writeFile(f + "/.env.warden", text, 0600);
                 },
                 std::nullopt},
        FileCase{"Malformed", [](const std::string& f) { testing::writeFile(f + "/.env.warden", "A=1\n", 0600); },
                 std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A missing selector file and a missing folder both fail with ENOENT, yet only the first gives an
// empty list. The folder is opened in a step of its own, where any failure is a refusal.
TEST(SelectorFile, OnlyTheFolderItselfCounts) {
    const TempDirectory temp;
    plainFile(temp.path(), 0600);
    testing::makeDirectory(temp / "child");
    EXPECT_EQ(readIn(temp / "child"), Names{});
    EXPECT_EQ(readIn(temp / "missing-folder"), std::nullopt);
}

TEST(SelectorFile, ReadsTheCurrentFolderAsTheHelperDoes) {
    const TempDirectory temp;
    plainFile(temp.path(), 0600);
    // Holds the old working folder open so that fchdir can return to it without needing its path.
    // The working folder belongs to the whole process, so later tests would otherwise start in the
    // wrong place.
    const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    ASSERT_EQ(::chdir(temp.path().c_str()), 0);
    // The result is kept and compared only after the return to the old folder, so a mismatch
    // cannot leave the process in the temporary one.
    const auto names = readIn(".");
    ASSERT_EQ(::fchdir(previous), 0);
    ::close(previous);
    EXPECT_EQ(names, kToken);
}

}  // namespace
}  // namespace hushwarden
