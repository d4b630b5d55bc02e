/*
 * Checks the selector reader on text alone and on real files. The helpers turn a refusal into an
 * empty optional, so the tables state a refusal as a plain expected value. The first table feeds
 * strings to the parser; the second plants one entry per case in a fresh folder and reads it
 * twice, through the throwing call and through the one that reports an outcome. The tests after it
 * cover what a table row cannot: subfolders, an already opened descriptor and the process's
 * current folder.
 */
#include "core/ipc/SelectorFile.h"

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

// nothing: refused with unsafeSelectorFile (any other error fails the test).
std::optional<Names> parsed(const std::string& text) {
    try {
        return SelectorFile::parse(text);
    } catch (const HushwardenError& error) {
        // The expectation does not stop the function: a wrong code marks the test failed, and the
        // refusal is still returned.
        EXPECT_EQ(error.code(), HushwardenError::Code::unsafeSelectorFile);
        return std::nullopt;
    }
}

// A folder without a selector file gives an empty list here, which is not the same as nothing:
// only a refusal gives nothing.
std::optional<Names> readFolder(const std::string& folder) {
    try {
        return SelectorFile::read(folder);
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), HushwardenError::Code::unsafeSelectorFile);
        return std::nullopt;
    }
}

// Each name gets its LF, the last one too. The 257 names of the table come to 2203 bytes this way,
// far below the size limit, so the count is what refuses them.
std::string linesOf(const Names& names) {
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    return text;
}

// The index keeps the names apart, so the check for repeats cannot refuse the list before the
// count does.
Names distinctNames(std::size_t count) {
    Names names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("NAME_" + std::to_string(i));
    return names;
}

struct ParseCase {
    const char* label;
    std::string text;
    // Names{} means accepted with no names, as for an empty file.
    std::optional<Names> expected;  // nothing: refused
    // GoogleTest finds this through the argument's type and prints the label in place of the
    // object's raw bytes.
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }
};

class SelectorContent : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SelectorContent, ParsesNamesOnly) { EXPECT_EQ(parsed(GetParam().text), GetParam().expected); }

// The longest name the syntax takes; the table adds one more N to go over.
const std::string kLongestName(255, 'N');

// One CR is taken off each line, so "A\r\r\n" leaves "A\r", which is no name, while "DB_URL\r" at
// the end of the text passes. The NUL case needs the s suffix: a plain literal would end at the
// NUL and become the valid text "A". Labels double as test names, so they must be unique and free
// of spaces.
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

// The table's suite registers as Texts/SelectorContent, so this plain test can share the name
// without sharing its fixture.
TEST(SelectorContent, SizeLimitIsExact) {
    // 65536 bytes of valid lines: a 255-byte name, LF, and blank lines to fill up.
    std::string text = kLongestName + "\n";
    // The name and its LF take 256 bytes, so 65280 blank lines are added.
    text.append(SelectorFile::maximumSize - text.size(), '\n');
    ASSERT_EQ(text.size(), SelectorFile::maximumSize);
    EXPECT_EQ(parsed(text), Names{kLongestName});
    // One more blank line would be harmless in itself; only the size, now 65537, can refuse it.
    EXPECT_EQ(parsed(text + "\n"), std::nullopt);
}

// ---- The file on disk -----------------------------------------------------------------

using Outcome = SelectorFile::Outcome;

// One table for both faces of the reader: the helper's answer, and the outcome the
// editor and the importer map to their own errors.
struct FileCase {
    const char* label;
    // Plants something as folder/.env.warden.
    std::function<void(const std::string& folder)> plant;
    // What the throwing call gives: a missing file is an empty list here, though its outcome is
    // missing.
    std::optional<Names> expected;
    Outcome outcome;
    // Making a device node or giving a file to another user takes privileges an ordinary test run
    // lacks.
    bool needsRoot = false;
    friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }
};

// The content is valid, so a refusal comes from the mode or from what the case does to the file
// afterwards.
void plainFile(const std::string& folder, unsigned mode) {
    testing::writeFile(folder + "/.env.warden", "API_TOKEN\n", mode);
}

class SelectorFileOnDisk : public ::testing::TestWithParam<FileCase> {};

TEST_P(SelectorFileOnDisk, ReadsOnlyASafeFile) {
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    const TempDirectory temp;
    const std::string folder = temp / "project";
    testing::makeDirectory(folder, 0755);
    // A failed ASSERT inside plant leaves only the lambda; the test is marked failed but goes on.
    GetParam().plant(folder);
    EXPECT_EQ(readFolder(folder), GetParam().expected);

    const UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const SelectorFile::Reading reading = SelectorFile::readIn(opened);
    EXPECT_EQ(reading.outcome, GetParam().outcome);
    if (reading.accepted()) {
        EXPECT_EQ(reading.names, GetParam().expected);
        // Every accepted row plants this same text, so it can be compared literally.
        EXPECT_EQ(std::string(reading.bytes.begin(), reading.bytes.end()), "API_TOKEN\n");
        // The returned descriptor must be the very file the identity describes, since callers
        // judge that object further.
        EXPECT_TRUE(reading.identity.sameInode(*FileIdentity::ofDescriptor(reading.file)));
        EXPECT_FALSE(reading.identity.contentDigest);
    } else {
        // A refusal must leave nothing behind, even in the malformed case, where the bytes had
        // already been read.
        EXPECT_TRUE(reading.bytes.empty());
        EXPECT_TRUE(reading.names.empty());
    }
}

const Names kToken{"API_TOKEN"};

// The write bits are judged after type, owner, links and size, so writableByOthers means the rest
// of those passed: 0620 has the group write bit, 0602 the other one, 0644 neither.
INSTANTIATE_TEST_SUITE_P(
    Files, SelectorFileOnDisk,
    ::testing::Values(
        FileCase{"Missing", [](const std::string&) {}, Names{}, Outcome::missing},
        FileCase{"OwnerOnly", [](const std::string& f) { plainFile(f, 0600); }, kToken, Outcome::accepted},
        FileCase{"ReadOnly", [](const std::string& f) { plainFile(f, 0400); }, kToken, Outcome::accepted},
        FileCase{"WorldReadable", [](const std::string& f) { plainFile(f, 0644); }, kToken, Outcome::accepted},
        FileCase{"GroupWritable", [](const std::string& f) { plainFile(f, 0620); }, std::nullopt,
                 Outcome::writableByOthers},
        FileCase{"OtherWritable", [](const std::string& f) { plainFile(f, 0602); }, std::nullopt,
                 Outcome::writableByOthers},
        FileCase{"SymbolicLinkToAValidFile",
                 [](const std::string& f) {
                     // The target would be accepted under its own name, so the link itself is what
                     // gets refused.
                     testing::writeFile(f + "/names", "API_TOKEN\n", 0600);
                     ASSERT_EQ(::symlink("names", (f + "/.env.warden").c_str()), 0);
                 },
                 std::nullopt, Outcome::unsafe},
        FileCase{"SecondHardLink",
                 [](const std::string& f) {
                     plainFile(f, 0600);
                     // The link count is now 2, and nothing else about the file is wrong.
                     ASSERT_EQ(::link((f + "/.env.warden").c_str(), (f + "/other-name").c_str()), 0);
                 },
                 std::nullopt, Outcome::unsafe},
        FileCase{"Folder", [](const std::string& f) { testing::makeDirectory(f + "/.env.warden", 0700); },
                 std::nullopt, Outcome::unsafe},
        // O_NONBLOCK: a FIFO with no writer must not stall the shell.
        FileCase{"NamedPipe", [](const std::string& f) { ASSERT_EQ(::mkfifo((f + "/.env.warden").c_str(), 0600), 0); },
                 std::nullopt, Outcome::unsafe},
        FileCase{"Device",
                 [](const std::string& f) {
                     ASSERT_EQ(::mknod((f + "/.env.warden").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                 },
                 std::nullopt, Outcome::unsafe, true},
        FileCase{"OtherOwner",
                 [](const std::string& f) {
                     // No write bit for group or others, so the owner is the rule that fails.
                     plainFile(f, 0644);
                     ASSERT_EQ(::chown((f + "/.env.warden").c_str(), 65534, 65534), 0);
                 },
                 std::nullopt, Outcome::unsafe, true},
        FileCase{"AclGrant",
                 [](const std::string& f) {
                     // The entry grants reading only, so the refusal comes from the ACL and not
                     // from a write bit.
                     plainFile(f, 0600);
                     testing::plantAcl(f + "/.env.warden", "u:65534:r");
                 },
                 std::nullopt, Outcome::unsafe},
        FileCase{"AclEntryGrantingNothing",
                 [](const std::string& f) {
                     // The presence of an entry counts, not the rights it gives.
                     plainFile(f, 0600);
                     testing::plantAcl(f + "/.env.warden", "u:65534:---");
                 },
                 std::nullopt, Outcome::unsafe},
        FileCase{"Oversized",
                 [](const std::string& f) {
                     std::string text = "API_TOKEN\n";
                     // 10 bytes and 65527 blank lines make 65537. The status size refuses the file
                     // before a byte is read, hence unsafe and not malformed.
                     text.append(SelectorFile::maximumSize + 1 - text.size(), '\n');
                     testing::writeFile(f + "/.env.warden", text, 0600);
                 },
                 std::nullopt, Outcome::unsafe},
        FileCase{"Malformed", [](const std::string& f) { testing::writeFile(f + "/.env.warden", "A=1\n", 0600); },
                 std::nullopt, Outcome::malformed}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(SelectorFileOnDisk, OnlyTheFolderItselfCounts) {
    const TempDirectory temp;
    plainFile(temp.path(), 0600);
    testing::makeDirectory(temp / "child");
    // The parent's valid file must not be picked up: the child has none, so the answer is empty.
    EXPECT_EQ(readFolder(temp / "child"), Names{});
    // A folder that cannot be opened is refused, unlike a folder that merely lacks the file.
    EXPECT_EQ(readFolder(temp / "missing-folder"), std::nullopt);
}

// The editor reads back the temporary it has just written through the same descriptor,
// whose position is then at the end.
TEST(SelectorFileOnDisk, ReadsAnOpenedFileFromItsStart) {
    const TempDirectory temp;
    // Opened for both reading and writing, as the same descriptor serves both.
    const UniqueFd file(::open((temp / "written").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    const std::string text = "A\nB\n";
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const SelectorFile::Reading reading = SelectorFile::readOpened(file);
    EXPECT_EQ(reading.outcome, Outcome::accepted);
    EXPECT_EQ(reading.names, (Names{"A", "B"}));
    // Still 4, where the write left it: the positioned reads did not move it.
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), static_cast<off_t>(text.size()));

    // The mode is taken afresh from the descriptor at each reading, so a change after the first
    // one counts.
    ASSERT_EQ(::fchmod(file.get(), 0620), 0);
    EXPECT_EQ(SelectorFile::readOpened(file).outcome, Outcome::writableByOthers);
}

TEST(SelectorFileOnDisk, ReadsTheCurrentFolderAsTheHelperDoes) {
    const TempDirectory temp;
    plainFile(temp.path(), 0600);
    // The current folder belongs to the whole process, so it is held open here to be restored for
    // the tests that follow.
    const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    ASSERT_EQ(::chdir(temp.path().c_str()), 0);
    // Kept and compared only after the return, so a wrong answer cannot leave the process in the
    // temporary folder.
    const auto names = readFolder(".");
    ASSERT_EQ(::fchdir(previous), 0);
    ::close(previous);
    EXPECT_EQ(names, kToken);
}

}  // namespace
}  // namespace hushwarden
