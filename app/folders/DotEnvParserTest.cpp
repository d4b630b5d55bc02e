#include "app/folders/DotEnvParser.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "app/folders/DotEnvImportError.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/NamesReadAsCode.h"

namespace hushwarden {
namespace {

using Code = DotEnvImportError::Code;

std::vector<DotEnvImportVariable> parseText(const std::string& text) {
    return DotEnvParser::parse(testing::bytesOf(text), ".env");
}

std::optional<Code> errorOf(const std::string& text) {
    return testing::thrownCode<DotEnvImportError>([&] { (void)parseText(text); });
}

struct ValueCase {
    const char* label;
    std::string line;
    std::string expected;
};

class DotEnvValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DotEnvValueTest, ParsesOneAssignment) {
    const auto variables = parseText(GetParam().line);
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0].name, "FOO");
    EXPECT_EQ(variables[0].value.exposeText(), GetParam().expected);
    EXPECT_EQ(variables[0].sourceFileName, ".env");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DotEnvValueTest,
    ::testing::Values(
        ValueCase{"plain", "FOO=bar", "bar"},
        ValueCase{"exportAndBlanks", " \texport \t FOO \t= \tbar \t", "bar"},
        ValueCase{"empty", "FOO=", ""},
        ValueCase{"emptyWithBlanks", "FOO=  \t", ""},
        ValueCase{"emptySingle", "FOO=''", ""},
        ValueCase{"emptyDouble", "FOO=\"\"", ""},
        ValueCase{"hashInsideWord", "FOO=a#b", "a#b"},
        ValueCase{"trailingComment", "FOO=a #b", "a"},
        ValueCase{"onlyComment", "FOO=#b", ""},
        ValueCase{"singleQuotedWithComment", "FOO='a #b' # note", "a #b"},
        ValueCase{"doubleQuotedThenComment", "FOO=\"a\"#c", "a"},
        ValueCase{"escapes", "FOO=\"1\\n2\\r3\\t4\\\\5\\\"6\"", "1\n2\r3\t4\\5\"6"},
        ValueCase{"unknownEscapeKept", "FOO=\"a\\qb\"", "a\\qb"},
        ValueCase{"singleQuotesLiteral", "FOO='a\\nb $HOME'", "a\\nb $HOME"},
        ValueCase{"unquotedLiteral", "FOO=a'b\"c\\d$e", "a'b\"c\\d$e"},
        ValueCase{"moreEquals", "FOO=a=b", "a=b"},
        ValueCase{"crlf", "FOO=bar\r\n", "bar"},
        ValueCase{"loneCarriageReturn", "FOO=a\rb", "a\rb"},
        ValueCase{"bom", "\xEF\xBB\xBF" "FOO=bar", "bar"},
        ValueCase{"blanksInsideQuotes", "FOO=\"  a  \"  ", "  a  "},
        // A blank joined to a combining mark is not a blank, so the "#" after it is text.
        ValueCase{"combinedBlankIsText", "FOO=a \xCC\x81#b", "a \xCC\x81#b"},
        // A quote joined to a combining mark does not close the value.
        ValueCase{"combinedQuoteIsText", "FOO=\"a\"\xCC\x81\"", "a\"\xCC\x81"}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

struct ErrorCase {
    const char* label;
    std::string text;
    Code expected;
};

class DotEnvErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DotEnvErrorTest, RefusesTheFile) { EXPECT_EQ(errorOf(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Refusals, DotEnvErrorTest,
    ::testing::Values(
        ErrorCase{"exportWithoutEquals", "export FOO", Code::invalidSyntax},
        ErrorCase{"exportAlone", "export", Code::invalidSyntax},
        ErrorCase{"noEquals", "FOO", Code::invalidSyntax},
        ErrorCase{"textAfterDoubleQuote", "FOO=\"a\" b", Code::invalidSyntax},
        ErrorCase{"unclosedDouble", "FOO=\"abc", Code::invalidSyntax},
        ErrorCase{"backslashAtEnd", "FOO=\"abc\\", Code::invalidSyntax},
        ErrorCase{"noMultiLineValues", "FOO=\"a\nb\"", Code::invalidSyntax},
        ErrorCase{"emptyName", "=x", Code::unsupportedVariableName},
        ErrorCase{"digitFirst", "1FOO=x", Code::unsupportedVariableName},
        ErrorCase{"reservedPrefix", "_HUSH_WARDEN_X=1", Code::unsupportedVariableName},
        ErrorCase{"zshParameter", "PATH=/bin", Code::unsupportedVariableName},
        ErrorCase{"duplicateBeforeValueSyntax", "FOO=1\nFOO=\"broken", Code::duplicateVariable},
        ErrorCase{"invalidUtf8", "FOO=\xC3\x28", Code::invalidEncoding},
        ErrorCase{"nulInValue", std::string("FOO=a\0b", 7), Code::invalidSyntax},
        ErrorCase{"tooManyLines", std::string(4096, '\n'), Code::invalidSyntax}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A project's .env that would hand every later shell a prompt or a hook: the file is
// refused, as it is for any name the shell cannot safely receive, and nothing of it imported.
TEST(DotEnvParserTest, RefusesAFileNamingWhatTheShellReadsAsCode) {
    for (const std::string& name : testing::namesReadAsCode()) {
        EXPECT_EQ(errorOf("API_TOKEN=ok\nexport " + name + "='$(touch /tmp/imported)'\n"),
                  Code::unsupportedVariableName)
            << name;
    }
}

TEST(DotEnvParserTest, SkipsCommentsAndBlankLinesAndKeepsFileOrder) {
    const auto variables = parseText("# top\n\n  \t\nB=2\r\n  # indented\nexportA=1\nA=3\n");
    ASSERT_EQ(variables.size(), 3u);
    EXPECT_EQ(variables[0].name, "B");
    EXPECT_EQ(variables[1].name, "exportA");
    EXPECT_EQ(variables[2].name, "A");
    EXPECT_TRUE(parseText("# only a comment\n\n").empty());
}

TEST(DotEnvParserTest, EnforcesLineCountAssignmentAndValueLimits) {
    EXPECT_EQ(errorOf(std::string(4095, '\n')), std::nullopt);

    std::string assignments;
    for (int i = 0; i < 256; ++i) assignments += "V" + std::to_string(i) + "=x\n";
    EXPECT_EQ(parseText(assignments).size(), 256u);
    EXPECT_EQ(errorOf(assignments + "LAST=x\n"), Code::tooManyVariables);

    const auto big = parseText("FOO=" + std::string(65536, 'v'));
    EXPECT_EQ(big.at(0).value.size(), 65536u);
    EXPECT_EQ(errorOf("FOO=" + std::string(65537, 'v')), Code::invalidSyntax);
}

TEST(DotEnvParserTest, ErrorsCarryNoValue) {
    try {
        (void)parseText("FOO=\"hunter2");
        FAIL();
    } catch (const DotEnvImportError& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        EXPECT_STREQ(e.what(), sentence(Code::invalidSyntax));
    }
}

// A refused name is said with its line and file and why, after the error's own sentence,
// so that the user can find it and rename it; the value never appears, and text that is
// not a well-formed name is not repeated. The name offered instead is one the file does not
// assign already, and none is made from a line that a shell would read as the rest of the
// value above it. (The importer adds the folder and the other files' names; its test shows
// each kind of reason with what to do.)
TEST(DotEnvParserTest, SaysWhereARefusedNameIsAndWhy) {
    const std::string sentenceText = sentence(Code::unsupportedVariableName);
    const std::string stops = "One refused name stops the whole import, so nothing was imported or deleted. ";
    const std::string renameOr = stops + "Rename the variable";
    const std::string joinLines = stops + "The line above it ends with a backslash, but a value cannot go on to the "
                                          "next line: put the whole value on one line, then import again.";
    const std::string pathReason = "zsh looks up every program it runs in the folders it lists.\n";
    const auto continuing = [](RefusedDotEnvName refused) {
        refused.continuesValue = true;
        return refused;
    };
    const struct {
        const char* file;
        std::string text;
        RefusedDotEnvName refused;
        std::string said;
    } cases[] = {
        {".env", "API_TOKEN=ok\n# a comment\n\nexport PATH=hunter2\n", {".env", 4, "PATH", {}, {"API_TOKEN", "PATH"}},
         "PATH, on line 4 of .env: " + pathReason + renameOr +
             ", for example to APP_PATH, or remove its line, then import again."},
        {".env", "PWD=hunter2", {".env", 1, "PWD", {}, {"PWD"}},
         "PWD, on line 1 of .env: zsh or a function it ships keeps it or reads it as a setting of its own.\n" +
             renameOr + ", for example to APP_PWD, or remove its line, then import again."},
        {".env.development", "A=1\n_HUSH_WARDEN_X=hunter2", {".env.development", 2, "_HUSH_WARDEN_X", {}, {"A", "_HUSH_WARDEN_X"}},
         "_HUSH_WARDEN_X, on line 2 of .env.development: Hushwarden's shell integration keeps its own state under "
         "this name.\n" +
             renameOr + ", for example to HUSH_WARDEN_X, or remove its line, then import again."},
        {".env", "A=1\nB=2\nMY hunter2=x", {".env", 3, std::nullopt, {}, {"A", "B"}},
         "Line 3 of .env: a name begins with a letter or underscore and holds only letters, numbers, and "
         "underscores.\n" +
             renameOr + " or remove its line, then import again."},
        {".env", "=hunter2", {".env", 1, std::nullopt, {}},
         "Line 1 of .env: a name begins with a letter or underscore and holds only letters, numbers, and "
         "underscores.\n" +
             renameOr + " or remove its line, then import again."},
        // PORT and then APP_PATH further down the file: neither is offered.
        {".env", "port=8080\nPORT=80\n", {".env", 1, "port", {}, {"port", "PORT"}},
         "port, on line 1 of .env: zsh or a function it ships uses this name for its own state, and a name in lower "
         "case or with a leading underscore that zsh uses is left to zsh.\n" +
             renameOr + ", for example to APP_PORT, or remove its line, then import again."},
        {".env", "path=/srv\nexport APP_PATH=/opt\n", {".env", 1, "path", {}, {"path", "APP_PATH"}},
         "path, on line 1 of .env: " + pathReason + renameOr + " or remove its line, then import again."},
        // The line above ends its unquoted value with a backslash: in a shell this line is the
        // rest of that value, named or not.
        {".env", "CLASSPATH=lib/a.jar:\\\npath=lib/b.jar\n",
         continuing({".env", 2, "path", {}, {"CLASSPATH", "path"}}),
         "path, on line 2 of .env: " + pathReason + joinLines},
        {".env", "JAVA_OPTS=-Xmx1g \\\n  -Dpath=/tmp\n", continuing({".env", 2, std::nullopt, {}, {"JAVA_OPTS"}}),
         "Line 2 of .env: a name begins with a letter or underscore and holds only letters, numbers, and "
         "underscores.\n" +
             joinLines},
        // A backslash that ends a comment, a quoted value or a line before a blank one goes on nowhere.
        {".env", "A=x # see \\\npath=1\n", {".env", 2, "path", {}, {"A", "path"}},
         "path, on line 2 of .env: " + pathReason + renameOr +
             ", for example to APP_PATH, or remove its line, then import again."},
        {".env", "A='x\\' # \\\npath=1\n", {".env", 2, "path", {}, {"A", "path"}},
         "path, on line 2 of .env: " + pathReason + renameOr +
             ", for example to APP_PATH, or remove its line, then import again."},
        {".env", "A=x\\\n\npath=1\n", {".env", 3, "path", {}, {"A", "path"}},
         "path, on line 3 of .env: " + pathReason + renameOr +
             ", for example to APP_PATH, or remove its line, then import again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)DotEnvParser::parse(testing::bytesOf(c.text), c.file);
            ADD_FAILURE() << "accepted";
        } catch (const DotEnvImportError& e) {
            EXPECT_EQ(e.code(), Code::unsupportedVariableName);
            ASSERT_TRUE(e.refusedName());
            EXPECT_EQ(e.refusedName()->line, c.refused.line);
            EXPECT_EQ(e.refusedName()->name, c.refused.name);
            EXPECT_EQ(e.refusedName()->namesHeld, c.refused.namesHeld);
            EXPECT_EQ(e.refusedName()->continuesValue, c.refused.continuesValue);
            EXPECT_EQ(std::string(e.what()), sentenceText + "\n" + c.said);
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace hushwarden
