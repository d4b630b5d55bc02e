// The receipt's reader and writer, the bundle's build number and the two text rules of
// the zsh startup files: pure functions over bytes, checked on tables of cases.

#include "app/installer/InstallationReceipt.h"

#include <string>

#include <gtest/gtest.h>

#include "app/installer/InstallationArtifacts.h"
#include "app/installer/ShellIntegrationError.h"
#include "app/installer/ZshStartupText.h"
#include "tests/testkit/Bytes.h"

namespace hushwarden::installer {
namespace {

using Code = ShellIntegrationError::Code;
using hushwarden::testing::bytesOf;
using hushwarden::testing::textOf;

// A receipt that decodes and passes requireValidManifest for bundle build 12 and four specs. The
// tests start from it and change one thing at a time, so a refusal has a single cause. Each digest
// repeats one hexadecimal digit 64 times, a different one per entry, so a digest read into the
// wrong field would break the comparison.
Manifest sampleManifest() {
    Manifest manifest;
    manifest.applicationVersion = "1.4.0";
    manifest.applicationBuildVersion = 12;
    // The order is relied on: one test lengthens the path of entry 0 and another renames the role
    // of entry 3. The first two entries have a signing identifier and the last two have none,
    // which the count of identifier keys below depends on.
    manifest.artifacts = {
        {"shell-helper", "/home/u/.local/libexec/hush-warden/hush-warden-shell-helper", "1.4.0", 12,
         "com.hushwarden.Hushwarden.shell-helper", std::string(64, 'a')},
        {"command", "/home/u/.local/bin/hush-warden", "1.4.0", 12, "com.hushwarden.Hushwarden.cli",
         std::string(64, 'b')},
        {"zsh-plugin", "/home/u/.config/hush-warden/hush-warden.plugin.zsh", "1.4.0", 12, std::nullopt,
         std::string(64, 'c')},
        {"zsh-completion", "/home/u/.config/hush-warden/completions/_hush-warden", "1.4.0", 12, std::nullopt,
         std::string(64, 'd')},
    };
    // Filled by position as path and digest, three times over. The members are strings or optional
    // strings, so a reordered struct would still compile here and pair the values wrongly.
    manifest.zshIntegration = {"/home/u/.zshrc", std::string(64, 'e'), "/home/u/.zshenv", std::string(64, 'f'),
                               "/home/u/.config/zsh/.zshenv", std::string(64, '0')};
    return manifest;
}

TEST(InstallationReceipt, EncodesSortedWithPlainSlashesAndOneFinalLineFeedAndReadsItBack) {
    const Manifest manifest = sampleManifest();
    const std::vector<unsigned char> bytes = encodeManifest(manifest);
    const std::string text = textOf(bytes);
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_NE(text.find("\"/home/u/.zshrc\""), std::string::npos);
    // JSON also allows a slash written with a backslash before it, and a reader gives the same
    // text for both, so only a search of the raw bytes can tell them apart.
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    // The top-level build key sorts first ('B' before 'V'), so both searches stop at the top-level
    // keys and not at the artifacts' keys of the same names. A missing left-hand key gives npos,
    // the largest value, and fails the comparison too.
    EXPECT_LT(text.find("\"applicationBuildVersion\""), text.find("\"applicationVersion\""));
    EXPECT_LT(text.find("\"integrationProtocolVersion\""), text.find("\"schemaVersion\""));
    // Only the two programs carry an identifier key.
    std::size_t identifiers = 0;
    // The search resumes one past the last hit; starting again at the hit itself would find it
    // forever.
    for (std::size_t at = text.find("codeSigningIdentifier"); at != std::string::npos;
         at = text.find("codeSigningIdentifier", at + 1)) {
        ++identifiers;
    }
    EXPECT_EQ(identifiers, 2u);
    // Compares every field through the defaulted equality, so a value lost or swapped on the way
    // shows here. That works for the optional fields because the sample sets all of them.
    EXPECT_EQ(decodeManifest(bytes), manifest);
}

// The receipt of a build that wrote no block to .zshenv has neither of its keys; the receipt
// of an installation that left the .zshenv alone has its path without a digest. Each is read
// as such; a digest without the path is no receipt.
TEST(InstallationReceipt, ReadsAReceiptWithoutTheZshenvBlock) {
    // The first round drops the home's path and digest, the second only the digest. Both drop the
    // ZDOTDIR pair, which may stand only beside zshenvPath.
    for (const bool leftAlone : {false, true}) {
        SCOPED_TRACE(leftAlone ? "left alone" : "an earlier build's");
        Manifest manifest = sampleManifest();
        if (!leftAlone) manifest.zshIntegration.zshenvPath.reset();
        manifest.zshIntegration.environmentStanzaSHA256.reset();
        manifest.zshIntegration.zdotdirZshenvPath.reset();
        manifest.zshIntegration.zdotdirEnvironmentStanzaSHA256.reset();
        const std::string text = textOf(encodeManifest(manifest));
        // The search is case-sensitive: the ZDOTDIR keys spell these parts with a capital 'Z' and
        // 'E', so a hit could only be the home's key.
        EXPECT_EQ(text.find("zshenvPath") != std::string::npos, leftAlone);
        EXPECT_EQ(text.find("environmentStanza"), std::string::npos);
        EXPECT_EQ(decodeManifest(bytesOf(text)), manifest);
    }
    // The ZDOTDIR folder's .zshenv left alone: its path alone, beside the home's.
    Manifest zdotdirLeftAlone = sampleManifest();
    // The path stays without its digest while the home's pair is complete, so this checks the
    // second pair's rule by itself.
    zdotdirLeftAlone.zshIntegration.zdotdirEnvironmentStanzaSHA256.reset();
    EXPECT_EQ(decodeManifest(encodeManifest(zdotdirLeftAlone)), zdotdirLeftAlone);
    // A digest without its path, or the folder's .zshenv without the home's, is no receipt.
    for (const char* key : {"\"zshenvPath\"", "\"zdotdirZshenvPath\""}) {
        SCOPED_TRACE(key);
        std::string text = textOf(encodeManifest(sampleManifest()));
        // The quotes are part of the key searched for, which keeps the shorter name from matching
        // inside the longer one.
        const std::size_t at = text.find(key);
        // Cuts from the key through its line feed, and so takes the comma along. In sorted order
        // another key follows both of these, so the rest is still well-formed JSON and the refusal
        // comes from the broken pairing, not from the syntax.
        text.erase(at, text.find('\n', at) + 1 - at);
        try {
            (void)decodeManifest(bytesOf(text));
            // FAIL returns from the whole test, so an accepted first key also ends the loop.
            FAIL() << "accepted";
        } catch (const ShellIntegrationError& error) {
            EXPECT_EQ(error.code(), Code::invalidManagedInstallation);
        }
    }
}

TEST(InstallationReceipt, RefusesAnEncodingOverOneMebibyte) {
    Manifest manifest = sampleManifest();
    // Each 'x' needs no escape and adds exactly one byte, so the padding brings the output to the
    // cap precisely. The cap itself is accepted and one byte more is refused; the size counted
    // includes the final line feed.
    const std::size_t base = encodeManifest(manifest).size();
    const std::size_t room = kManifestCap - base;
    manifest.artifacts[0].path += std::string(room, 'x');
    EXPECT_EQ(encodeManifest(manifest).size(), kManifestCap);
    manifest.artifacts[0].path += "x";
    try {
        (void)encodeManifest(manifest);
        FAIL() << "encoded";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error.code(), Code::invalidBundledResource);
    }
}

// One edit of the sample's text and whether the result still decodes. Cases that leave out the
// last member are refusals.
struct ReceiptText {
    const char* label;
    std::string from;  // replaced once in the sample's encoding
    std::string to;
    bool accepted = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const ReceiptText& c, std::ostream* out) { *out << c.label; }

class ReceiptDecoding : public ::testing::TestWithParam<ReceiptText> {};

TEST_P(ReceiptDecoding, AcceptsOnlyTheExactShape) {
    const ReceiptText& c = GetParam();
    std::string text = textOf(encodeManifest(sampleManifest()));
    // Only the first occurrence is changed. The assertion after it stops a case whose text is no
    // longer in the encoding; without it such a case would go on with npos as the position.
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    if (c.accepted) {
        // Shows only that the text is accepted; the values read are compared in the round-trip
        // test above.
        EXPECT_NO_THROW((void)decodeManifest(bytesOf(text)));
        return;
    }
    try {
        (void)decodeManifest(bytesOf(text));
        FAIL() << "accepted";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error.code(), Code::invalidManagedInstallation);
    }
}

// The accepted rows come first and vary only what the reader tolerates: white space and a null
// identifier. The duplicate rows matter because many JSON readers silently keep one of two equal
// keys: 1.4.0 followed by 9.9.9 would then read as a plain receipt. BuildOver64Bits uses 2^64, one
// above the largest unsigned 64-bit value. The build rows include the following key with its
// two-space indent, which pins the edit to the top level, as each artifact has a build number too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptDecoding,
    ::testing::Values(
        ReceiptText{"Unchanged", "{", "{", true},
        ReceiptText{"OtherWhitespace", "{\n  ", "{ ", true},
        ReceiptText{"NullIdentifier", "\"codeSigningIdentifier\": \"com.hushwarden.Hushwarden.cli\"",
                    "\"codeSigningIdentifier\": null", true},
        ReceiptText{"DuplicateTopLevelKey", "\"schemaVersion\": 2", "\"schemaVersion\": 2, \"schemaVersion\": 2"},
        ReceiptText{"DuplicateKeyWithOtherValue", "\"applicationVersion\": \"1.4.0\",\n  \"artifacts\"",
                    "\"applicationVersion\": \"1.4.0\", \"applicationVersion\": \"9.9.9\",\n  \"artifacts\""},
        ReceiptText{"DuplicateArtifactKey", "\"role\": \"command\"", "\"role\": \"command\", \"role\": \"zsh-plugin\""},
        ReceiptText{"DuplicateZshKey", "\"zshrcPath\"", "\"zshrcPath\": \"/x\", \"zshrcPath\""},
        ReceiptText{"SeventhTopLevelKey", "\"schemaVersion\": 2", "\"schemaVersion\": 2, \"extra\": 1"},
        ReceiptText{"MissingTopLevelKey", "\"schemaVersion\": 2,", ""},
        ReceiptText{"ExtraArtifactKey", "\"role\": \"command\"", "\"role\": \"command\", \"size\": 1"},
        ReceiptText{"ExtraZshKey", "\"zshrcPath\"", "\"other\": \"x\", \"zshrcPath\""},
        ReceiptText{"ZshenvPathWithoutItsDigest", "\"environmentStanzaSHA256\"", "\"other\""},
        ReceiptText{"NegativeBuild", "\"applicationBuildVersion\": 12,\n  \"applicationVersion\"",
                    "\"applicationBuildVersion\": -12,\n  \"applicationVersion\""},
        ReceiptText{"BuildOver64Bits", "\"applicationBuildVersion\": 12,\n  \"applicationVersion\"",
                    "\"applicationBuildVersion\": 18446744073709551616,\n  \"applicationVersion\""},
        ReceiptText{"BuildAsText", "\"applicationBuildVersion\": 12,\n  \"applicationVersion\"",
                    "\"applicationBuildVersion\": \"12\",\n  \"applicationVersion\""},
        ReceiptText{"NotJson", "}\n", "},\n"},
        ReceiptText{"TopLevelArray", "{", "[{"}),
    testing::byLabel);

TEST(InstallationReceipt, ValidityNeedsTheSchemaAVersionABuildNoNewerThanTheBundleAndOneEntryPerRole) {
    // Turns the throw into a bool and also checks the code, so a refusal for another kind of error
    // fails the test. The 4 is the number of specs and matches the sample's four artifacts.
    const auto valid = [](const Manifest& manifest, std::uint64_t bundleBuild) {
        try {
            requireValidManifest(manifest, bundleBuild, 4);
            return true;
        } catch (const ShellIntegrationError& error) {
            EXPECT_EQ(error.code(), Code::invalidManagedInstallation);
            return false;
        }
    };
    Manifest manifest = sampleManifest();
    EXPECT_TRUE(valid(manifest, 12));
    EXPECT_TRUE(valid(manifest, 13));
    EXPECT_FALSE(valid(manifest, 11)) << "written by a newer build";
    // The length limit is inclusive: 64 bytes pass, 65 do not, and neither does an empty version.
    manifest.applicationVersion = std::string(64, 'v');
    EXPECT_TRUE(valid(manifest, 12));
    manifest.applicationVersion = std::string(65, 'v');
    EXPECT_FALSE(valid(manifest, 12));
    manifest.applicationVersion = "";
    EXPECT_FALSE(valid(manifest, 12));
    // A fresh sample before each further rule; otherwise the empty version left from the last step
    // would cause the refusal by itself.
    manifest = sampleManifest();
    manifest.schemaVersion = 1;
    EXPECT_FALSE(valid(manifest, 12));
    manifest = sampleManifest();
    manifest.applicationBuildVersion = 0;
    EXPECT_FALSE(valid(manifest, 12));
    manifest = sampleManifest();
    // This entry was zsh-completion. There are still four entries, so the count is right and only
    // the repeated role can be the reason for refusal.
    manifest.artifacts[3].role = "zsh-plugin";
    EXPECT_FALSE(valid(manifest, 12));
    // With no entries no role repeats, so it is the comparison with the four specs that refuses.
    manifest.artifacts.clear();
    EXPECT_FALSE(valid(manifest, 12));
}

TEST(InstallationArtifacts, BuildNumbersAreStrictUnsignedDecimals) {
    EXPECT_EQ(parseBuildVersion("42"), 42u);
    // One leading plus is allowed, while "++1" and a plus alone are refused below.
    EXPECT_EQ(parseBuildVersion("+42"), 42u);
    // The largest 64-bit value still parses; the number one higher, in the list below, gives
    // nullopt and does not wrap round to 0.
    EXPECT_EQ(parseBuildVersion("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parseBuildVersion("0"), 0u);  // parsed; refused by its callers
    for (const char* refused : {"", "+", "-1", "12a", " 12", "12 ", "0x10", "++1", "18446744073709551616", "1e3"}) {
        EXPECT_EQ(parseBuildVersion(refused), std::nullopt) << refused;
    }
}

TEST(ZshStartupText, FindsTheSourceLineOnlyAsAWholeLineZshRuns) {
    const std::string line(kUnmanagedSourceLine);
    struct Case {
        const char* name;
        std::string text;
        bool sources;
    };
    // Spaces and tabs around the line do not count, and a carriage return matters only on the line
    // itself: the CRLF of a neighbouring line is harmless, its own makes the answer false.
    const Case cases[] = {
        {"alone", line, true},
        {"padded with spaces and tabs", "export A=1\n  \t" + line + " \t\n", true},
        {"after a CRLF line", "export A=1\r\n" + line + "\nexport B=2\r\n", true},
        // zsh keeps the carriage return in the file name and finds no such file.
        {"ending in CRLF", "export A=1\r\n" + line + "\r\nexport B=2\r\n", false},
        {"ending in a lone carriage return", line + "\rexport B=2\n", false},
        // U+00A0 is a word character to zsh, so the file name or the command changes.
        {"padded after with a no-break space", line + "\xC2\xA0\n", false},
        {"padded before with a no-break space", "\xC2\xA0" + line + "\n", false},
        {"commented out", "# " + line + "\n", false},
        {"followed by another command", line + "; echo more\n", false},  // not the whole line
        {"absent", "export A=1\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasUnmanagedSourceLine(c.text), c.sources) << c.name;
    }
    EXPECT_TRUE(containsManagedBlock("a\n" + std::string(kManagedBlock) + "b\n"));
    // One byte short of the whole block, so a truncated block does not count as present. The size
    // check below keeps that true: if the block's length changes, the 99 has to change with it.
    EXPECT_FALSE(containsManagedBlock(std::string(kManagedBlock).substr(0, 99)));
    EXPECT_EQ(kManagedBlock.size(), 100u);
}

TEST(ZshStartupText, ReportsAZdotdirThatIsNotPlainlyTheStartupFilesFolder) {
    const std::string home = "/home/u";
    struct Case {
        const char* text;
        bool reported;
    };
    // Reported means the line sets another folder or one that cannot be worked out, such as a
    // command substitution. The forms of the home itself pass, with or without a trailing slash.
    // "${ZDOTDIR:=...}" assigns as it expands and is reported, while "${ZDOTDIR:-...}" only reads,
    // and "export ZDOTDIR" without a value names no folder.
    const Case cases[] = {
        {"export ZDOTDIR=\"$HOME/.config/zsh\"\n", true},
        {"ZDOTDIR=/etc/zsh-elsewhere\n", true},
        {"typeset -gx ZDOTDIR=~/.zsh\n", true},
        {": ${ZDOTDIR:=$HOME/.zsh}\n", true},
        {"export ZDOTDIR=$(dirname $0)\n", true},
        {"if true; then\n  ZDOTDIR=$XDG_CONFIG_HOME/zsh\nfi\n", true},
        {"export ZDOTDIR=$HOME\n", false},
        {"export ZDOTDIR=\"${HOME}/\"\n", false},
        {"ZDOTDIR=~\n", false},
        {"ZDOTDIR=/home/u\n", false},
        {"# export ZDOTDIR=$HOME/.zsh\n", false},
        {"echo ${ZDOTDIR:-$HOME}\nexport ZDOTDIR\n", false},
        {"MY_ZDOTDIR=/x\n", false},
        {"export PATH=$HOME/bin:$PATH\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The startup file's folder and the home are separate arguments; here they are the same,
        // and the check after the loop makes them differ.
        EXPECT_EQ(assignsOtherZdotdir(c.text, home, home), c.reported) << c.text;
    }
    // With the startup file in $ZDOTDIR itself, setting it to that folder is fine.
    EXPECT_FALSE(assignsOtherZdotdir("export ZDOTDIR=\"$HOME/.config/zsh\"\n",
                                                     home + "/.config/zsh", home));
}

// The folder a line names, as the user's shells would have it, and where it is said: XDG
// forms take the file's own plain XDG_CONFIG_HOME above, else the shells' (here /x when
// given), else the default written; anything else is not worked out.
TEST(ZshStartupText, WorksOutTheFolderAZdotdirLineNamesAndSaysWhichLine) {
    const std::string home = "/home/u";
    struct Case {
        const char* text;
        std::optional<std::string> xdg;
        std::optional<std::string> folder;  // of the last assignment
        std::size_t line;
    };
    // In the fourth case the file's own ~/cfg wins over the shells' /x. In the fifth,
    // XDG_CONFIG_HOME refers to itself and, with no value given, takes its written default. In the
    // sixth the file sets it by a command, so it is set but unknown, and the default on the next
    // line must not be used. The seventh has neither a value nor a default. Lines count from 1,
    // comments and blank ones included, hence 3 in the second case.
    const Case cases[] = {
        {"export ZDOTDIR=$HOME/.config/zsh\n", std::nullopt, "/home/u/.config/zsh", 1},
        {"# zsh\n\nexport ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n", std::nullopt, "/home/u/.config/zsh", 3},
        {"export ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n", "/x", "/x/zsh", 1},
        {"export XDG_CONFIG_HOME=~/cfg\nexport ZDOTDIR=$XDG_CONFIG_HOME/zsh\n", "/x", "/home/u/cfg/zsh", 2},
        {"export XDG_CONFIG_HOME=\"${XDG_CONFIG_HOME:-$HOME/.config}\"\nZDOTDIR=$XDG_CONFIG_HOME/zsh\n", std::nullopt,
         "/home/u/.config/zsh", 2},
        {"export XDG_CONFIG_HOME=$(xdg-dir)\nexport ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n", std::nullopt,
         std::nullopt, 2},
        {"export ZDOTDIR=$XDG_CONFIG_HOME/zsh\n", std::nullopt, std::nullopt, 1},
        {"ZDOTDIR=$(print -r -- ~/.zsh)\n", std::nullopt, std::nullopt, 1},
        {": ${ZDOTDIR:=$HOME/.zsh}\n", std::nullopt, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        const std::vector<ZdotdirAssignment> found = zdotdirAssignments(c.text, home, c.xdg);
        // Needed before back(), which is undefined on an empty vector. It also separates an
        // assignment that was found but not worked out (folder is nullopt) from one that was
        // missed.
        ASSERT_FALSE(found.empty()) << c.text;
        EXPECT_EQ(found.back().folder, c.folder) << c.text;
        EXPECT_EQ(found.back().line, c.line) << c.text;
    }
}

}  // namespace
}  // namespace hushwarden::installer
