/*
 * Tests the escaping by round trip: a real zsh evaluates each statement, and the environment of a
 * program it starts is compared with the original value. The statement goes in through a file on
 * standard input and the environment comes back NUL-separated through a pipe. The refusals and the
 * size at the longest accepted name are checked without a shell.
 */
#include "core/ipc/ShellEscaper.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/HushwardenError.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/NamesReadAsCode.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = HushwardenError::Code;
using std::string_literals::operator""s;

// The text is copied into a plain string before the temporary statement is destroyed at the end of
// the full expression.
std::string statementOf(std::string_view name, std::string_view value) {
    return std::string(testing::textOf(ShellEscaper::exportStatement(name, SecretBytes::copyOf(value)).expose()));
}

// What a program started from a zsh that evaluated the statement receives: `env -0` of
// `zsh -f` after `eval`, or nothing when zsh did not finish cleanly.
std::optional<std::map<std::string, std::string>> environmentAfter(const std::string& statement) {
    const testing::TempDirectory temp;
    const std::string inputPath = temp / "statement";
    testing::writeFile(inputPath, statement);
    testing::Pipe out = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        const int in = ::open(inputPath.c_str(), O_RDONLY);
        // A failed setup gives 126, a failed exec 127 and a failed eval 3, so each ends as nullopt
        // instead of as an environment with a name missing.
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out.write.get(), 1) < 0) return 126;
        ::execl(HUSHWARDEN_ZSH, "zsh", "-f", "-c", "eval \"$(cat)\" || exit 3; env -0", static_cast<char*>(nullptr));
        return 127;
    });
    // The parent has to drop its own write end first, or the read below would never reach end of
    // file.
    out.write.reset();
    // Read before waiting: a child whose output fills the pipe would block, and the wait would
    // never end.
    const std::string output = testing::readAll(out.read);
    if (child.wait() != 0) return std::nullopt;
    return testing::environmentOf(output);
}

struct StatementCase {
    const char* label;
    const char* name;
    std::string value;
};

TEST(ShellEscaper, EveryStatementEvaluatesBackToItsValueInZsh) {
    // The value of Newlines ends in two line feeds. $(cat) strips line feeds only from the end of
    // its output, where the closing quote stands, so those inside the quotes survive.
    const std::vector<StatementCase> cases = {
        {"Plain", "API_TOKEN", "plain-token_123"},
        {"Empty", "EMPTY_VALUE", ""},
        {"OneQuote", "ONE_QUOTE", "'"},
        {"QuotesAtBothEnds", "QUOTED", "'inner'"},
        {"QuotePairs", "QUOTE_PAIRS", "''''"},
        {"QuoteAfterBackslash", "BACKSLASH_QUOTE", "\\'"},
        {"TrailingBackslash", "TRAILING_BACKSLASH", "ends with \\"},
        {"Expansions", "EXPANSIONS", R"($HOME ${HOME} $(touch /tmp/never) `id` $((1+1)) !! ~ *)"},
        {"DoubleQuotes", "DOUBLE_QUOTES", R"(say "hi" and 'bye')"},
        {"Newlines", "MULTI_LINE", "line one\nline two\n\n"},
        {"Controls", "CONTROLS", "tab\there\rcarriage\x1b[0m"},
        {"Utf8", "UTF8", "gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93 \xF0\x9F\x94\x91"},
        {"LowerCaseName", "api_token", "lower"},
    };
    for (const StatementCase& c : cases) {
        const std::string statement = statementOf(c.name, c.value);
        EXPECT_TRUE(statement.starts_with("export "s + c.name + "='")) << c.label << ": " << statement;
        const auto environment = environmentAfter(statement);
        // ASSERT and not EXPECT, since the lines below dereference the optional and then the
        // iterator.
        ASSERT_TRUE(environment.has_value()) << c.label << ": zsh refused " << statement;
        const auto found = environment->find(c.name);
        ASSERT_NE(found, environment->end()) << c.label << ": not exported";
        EXPECT_EQ(found->second, c.value) << c.label;
    }
    // The form itself: each quote closes, adds an escaped quote and reopens.
    EXPECT_EQ(statementOf("IT", "it's"), "export IT='it'\\''s'");
}

TEST(ShellEscaper, RefusesTheNamesTheRuleRefusesAndNulValues) {
    std::vector<std::string> refusedNames = testing::namesReadAsCode();
    for (const char* name : {"", "1TOKEN", "BAD-NAME", "A B", "IFS", "PPID", "ZDOTDIR", "_HUSH_WARDEN_X",
                             "_hush_warden_x", "hush_warden_x", "X=Y", "X;rm"}) {
        refusedNames.emplace_back(name);
    }
    // One over the longest accepted name; the last check of this test accepts 255.
    refusedNames.push_back(std::string(256, 'A'));
    for (const std::string& name : refusedNames) {
        EXPECT_EQ(testing::requireThrownCode<HushwardenError>([&] { (void)statementOf(name, "x"); }),
                  Code::invalidEnvironmentName)
            << name;
    }
    // The s suffix keeps the bytes from the NUL on; as a C string "a\0b" would become just "a" and
    // be accepted.
    for (const std::string& value : {"\0"s, "a\0b"s, "ends\0"s}) {
        EXPECT_EQ(testing::requireThrownCode<HushwardenError>([&] { (void)statementOf("FINE", value); }),
                  Code::valueContainsNullByte);
    }
    // The name is judged first.
    EXPECT_EQ(testing::requireThrownCode<HushwardenError>([&] { (void)statementOf("PATH", "a\0b"s); }),
              Code::invalidEnvironmentName);
    // 7 for the export keyword and its space, 255 for the name, 3 for the equals sign and the two
    // quotes around nothing.
    EXPECT_EQ(statementOf(std::string(255, 'A'), "").size(), 7u + 255u + 3u);
}

}  // namespace
}  // namespace hushwarden
