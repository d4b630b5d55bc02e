/*
 * Runs whole command lines through the parser and compares what comes out with an expected command
 * or error. A table holds most of the grammar: each case goes through parseOutcome, which folds a
 * thrown protocol error into the same variant as a parsed command, so one test body judges both
 * kinds. Folder texts that the folder rules refuse end in another error type, which that variant
 * cannot hold, so they have a test of their own. The last test builds commands directly, without
 * the parser.
 */
#include "tools/hush-warden/ManagementCommandParser.h"

#include <variant>

#include <gtest/gtest.h>

#include "core/model/HushwardenError.h"

namespace hushwarden {
namespace {

using Code = ManagementProtocolError::Code;
using Args = std::vector<std::string>;

// Either the command the line parses to, or the error it stops at (with its payload).
using Outcome = std::variant<ManagementCLICommand, ManagementProtocolError>;

struct ParseCase {
    // Becomes the end of the test's name, so it has to be unique in the table and made of
    // characters GoogleTest allows in names, which rules out spaces and dashes.
    const char* label;
    Args arguments;
    Outcome expected;
};

Outcome parseOutcome(const Args& arguments) {
    try {
        return ManagementCommandParser::parse(arguments);
    } catch (const ManagementProtocolError& error) {
        // Just the protocol's error becomes an outcome. An exception of another type passes
        // through and fails the case, rather than being compared as if it were expected.
        return error;
    }
}

// Text for a failed comparison. Enum values appear as their numbers, and an operation shows its
// kind alone, without the name, scope or reference it carries.
std::string describe(const Outcome& outcome) {
    if (const auto* error = std::get_if<ManagementProtocolError>(&outcome)) {
        return "error " + std::to_string(static_cast<int>(error->code())) + " [" + error->text() + "]";
    }
    const ManagementCLICommand& command = std::get<ManagementCLICommand>(outcome);
    if (const auto& operation = command.operation()) {
        return "operation " + std::to_string(static_cast<int>(operation->kind()));
    }
    // Reached by help and version alone, as a command of the operation kind has its operation set.
    return "command " + std::to_string(static_cast<int>(command.kind()));
}

ManagementProtocolError err(Code code) { return ManagementProtocolError(code); }
ManagementProtocolError err(Code code, std::string text) { return ManagementProtocolError(code, std::move(text)); }

ManagementCLICommand run(ManagementOperation operation) { return ManagementCLICommand(std::move(operation)); }

ManagementCLICommand addGlobal(const std::string& name) {
    return run(ManagementOperation::add(name, ManagementRequestedScope::global()));
}

ManagementCLICommand addFolders(const std::string& name, std::vector<std::string> folders) {
    return run(ManagementOperation::add(name, ManagementRequestedScope::exactFolders(std::move(folders))));
}

const std::string kRef = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The first word stays help and the rest are filled with x, so the error tells which check stopped
// the line: 66 words pass the count and fail as help with more after it, 67 fail the count itself.
Args manyArguments(std::size_t count) {
    Args arguments{"help"};
    arguments.resize(count, "x");
    return arguments;
}

// Makes 2 + 2 * folders arguments. 32 folders give 66, exactly the parser's limit; 33 give 68,
// which is refused by the count before any folder is read.
Args folderArguments(std::size_t folders) {
    Args arguments{"add", "API_TOKEN"};
    for (std::size_t i = 0; i < folders; ++i) {
        arguments.push_back("--folder");
        arguments.push_back("/p/" + std::to_string(i));
    }
    return arguments;
}

// Has to spell and order the folders as folderArguments does, since the expected command is built
// from this list.
std::vector<std::string> folderList(std::size_t count) {
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < count; ++i) folders.push_back("/p/" + std::to_string(i));
    return folders;
}

// Holds no state. Each row of the table runs as a test of its own, named like
// Grammar/CommandLine.Parses/Help.
class CommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLine, Parses) {
    const Outcome actual = parseOutcome(GetParam().arguments);
    const Outcome& expected = GetParam().expected;
    // Fatal on purpose of what follows: std::get below throws when the variant holds the other
    // alternative. Index 0 is a command and 1 an error, in the order Outcome lists them.
    ASSERT_EQ(actual.index(), expected.index()) << describe(actual);
    if (expected.index() == 0) {
        EXPECT_TRUE(std::get<0>(actual) == std::get<0>(expected));
    } else {
        EXPECT_TRUE(std::get<1>(actual) == std::get<1>(expected)) << describe(actual);
    }
}

// Several rows hold two mistakes and so fix the order of the checks: 1TOKEN before --bogus is
// refused for the name, and --folder before --global lacks its path. Rows at a limit show that the
// line got past it: a reference of 4096 bytes fails as a reference, not for its length, and a path
// of a slash and 4095 letters is accepted. The two spellings of one folder differ in bytes, C3 A9
// against e with CC 81, yet count as a duplicate. A change in the order of the parser's checks
// shows up here.
INSTANTIATE_TEST_SUITE_P(
    Grammar, CommandLine,
    ::testing::Values(
        // Verbs.
        ParseCase{"NothingIsHelp", {}, ManagementCLICommand::help()},
        ParseCase{"Help", {"help"}, ManagementCLICommand::help()},
        ParseCase{"DashDashHelp", {"--help"}, ManagementCLICommand::help()},
        ParseCase{"HelpWithMore", {"help", "add"}, err(Code::invalidCommand)},
        ParseCase{"Version", {"--version"}, ManagementCLICommand::version()},
        ParseCase{"VersionThenHelp", {"--version", "--help"}, err(Code::invalidCommand)},
        ParseCase{"Status", {"status"}, run(ManagementOperation::status())},
        ParseCase{"StatusWithOption", {"status", "--json"}, err(Code::unknownOption, "--json")},
        ParseCase{"StatusWithWord", {"status", "now"}, err(Code::invalidCommand)},
        ParseCase{"List", {"list"}, run(ManagementOperation::list())},
        ParseCase{"ListWithWord", {"list", "all"}, err(Code::invalidCommand)},
        ParseCase{"ListWithOption", {"list", "--all"}, err(Code::unknownOption, "--all")},
        ParseCase{"VerbsAreExact", {"Status"}, err(Code::invalidCommand)},
        ParseCase{"UpperAdd", {"ADD", "X", "--global"}, err(Code::invalidCommand)},
        ParseCase{"UnknownOptionVerb", {"--verbose"}, err(Code::unknownOption, "--verbose")},
        ParseCase{"DashDashVerb", {"--"}, err(Code::unknownOption, "--")},
        ParseCase{"SingleDash", {"-h"}, err(Code::invalidCommand)},
        // Limits, measured before anything else.
        ParseCase{"SixtySixArguments", manyArguments(66), err(Code::invalidCommand)},
        ParseCase{"SixtySevenArguments", manyArguments(67), err(Code::limitExceeded)},
        ParseCase{"LongestArgument", {"delete", std::string(4096, 'a')}, err(Code::invalidRecordReference)},
        ParseCase{"ArgumentTooLong", {"help", std::string(4097, 'a')}, err(Code::limitExceeded)},
        ParseCase{"LongPathAccepted", {"add", "A", "--folder", "/" + std::string(4095, 'p')},
                  addFolders("A", {"/" + std::string(4095, 'p')})},
        // add.
        ParseCase{"AddGlobal", {"add", "API_TOKEN", "--global"}, addGlobal("API_TOKEN")},
        ParseCase{"AddNothing", {"add"}, err(Code::missingArgument, "NAME")},
        ParseCase{"AddNameOnly", {"add", "API_TOKEN"}, err(Code::missingArgument, "--global or --folder PATH")},
        ParseCase{"AddOptionAsName", {"add", "--global"}, err(Code::invalidCommand)},
        ParseCase{"AddDashDashAsName", {"add", "--", "--global"}, err(Code::invalidCommand)},
        ParseCase{"AddInvalidNameFirst", {"add", "1TOKEN", "--bogus"}, err(Code::invalidCommand)},
        ParseCase{"AddZshOwnName", {"add", "PATH", "--global"}, err(Code::invalidCommand)},
        ParseCase{"GlobalTwice", {"add", "A", "--global", "--global"}, err(Code::duplicateOption, "--global")},
        ParseCase{"GlobalThenFolder", {"add", "A", "--global", "--folder", "/a"}, err(Code::conflictingOptions)},
        ParseCase{"FolderThenGlobal", {"add", "A", "--folder", "/a", "--global"}, err(Code::conflictingOptions)},
        ParseCase{"FolderLast", {"add", "A", "--folder"}, err(Code::missingArgument, "PATH")},
        ParseCase{"FolderThenOption", {"add", "A", "--folder", "--global"}, err(Code::missingArgument, "PATH")},
        ParseCase{"FolderThenDashDash", {"add", "A", "--folder", "--"}, err(Code::missingArgument, "PATH")},
        ParseCase{"FolderTwice", {"add", "A", "--folder", "/a", "--folder", "/a"}, err(Code::duplicateOption, "--folder")},
        ParseCase{"TwoFoldersInOrder", {"add", "A", "--folder", "/b", "--folder", "~/a"}, addFolders("A", {"/b", "~/a"})},
        ParseCase{"ComposedAndDecomposedFolder", {"add", "A", "--folder", "/caf\xC3\xA9", "--folder", "/cafe\xCC\x81"},
                  err(Code::duplicateOption, "--folder")},
        ParseCase{"ThirtyTwoFolders", folderArguments(32), addFolders("API_TOKEN", folderList(32))},
        ParseCase{"ThirtyThreeFolders", folderArguments(32 + 1), err(Code::limitExceeded)},
        ParseCase{"AddUnknownOption", {"add", "A", "--scope", "global"}, err(Code::unknownOption, "--scope")},
        ParseCase{"AddStrayWord", {"add", "A", "global"}, err(Code::invalidCommand)},
        ParseCase{"AddValueNeverTaken", {"add", "A", "--global", "s3cret"}, err(Code::invalidCommand)},
        // update and delete.
        ParseCase{"Update", {"update", kRef}, run(ManagementOperation::update(ManagementRecordReference(kRef)))},
        ParseCase{"Delete", {"delete", kRef}, run(ManagementOperation::remove(ManagementRecordReference(kRef)))},
        ParseCase{"DeleteAlone", {"delete"}, err(Code::missingArgument, "RECORD_REFERENCE")},
        ParseCase{"UpdateAlone", {"update"}, err(Code::missingArgument, "RECORD_REFERENCE")},
        ParseCase{"DeleteTwoWords", {"delete", "a", "b"}, err(Code::invalidCommand)},
        ParseCase{"DeleteThenOption", {"delete", kRef, "--force"}, err(Code::unknownOption, "--force")},
        ParseCase{"UpdateOption", {"update", "--all"}, err(Code::unknownOption, "--all")},
        ParseCase{"DeleteBadReference", {"delete", "a/b"}, err(Code::invalidRecordReference)}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A folder whose text alone breaks the folder rules is refused in their own words, where
// the protocol would only call the message malformed.
TEST(ManagementCommandParserTest, RefusesFolderTextsByTheFolderRules) {
    // Relative paths, a tilde followed by a name, and control bytes. The table accepts ~/a, so it
    // is not the tilde itself that is refused.
    for (const std::string& folder : {std::string("src"), std::string("./src"), std::string(""), std::string("~root/x"),
                                      std::string("~x"), std::string("/a\x1b[31m"), std::string("/a\x7f")}) {
        // PrintToString writes the control bytes as escapes, so a failure message shows them
        // instead of sending them to the terminal.
        SCOPED_TRACE(::testing::PrintToString(folder));
        try {
            (void)ManagementCommandParser::parse({"add", "A", "--folder", "/ok", "--folder", folder});
            // Records the failure without leaving the loop, so the remaining folders are still
            // tried. The sound /ok in front means the refusal has to come from the second
            // --folder.
            ADD_FAILURE() << "accepted";
        } catch (const HushwardenError& error) {
            EXPECT_EQ(error.code(), HushwardenError::Code::invalidScopedDirectory);
        }
    }
}

// help and version are answered by the tool itself, so they carry no operation; every
// other command carries exactly the operation it was made from.
TEST(ManagementCLICommandTest, OperationsFollowTheCommand) {
    EXPECT_EQ(ManagementCLICommand::help().operation(), std::nullopt);
    EXPECT_EQ(ManagementCLICommand::version().operation(), std::nullopt);
    const ManagementRecordReference reference(kRef);
    for (const ManagementOperation& operation :
         {ManagementOperation::status(), ManagementOperation::list(),
          ManagementOperation::add("A", ManagementRequestedScope::global()), ManagementOperation::update(reference),
          ManagementOperation::remove(reference)}) {
        // run takes its operation by value, so the loop's own stays whole for the comparison on
        // the next line.
        EXPECT_EQ(run(operation).kind(), ManagementCLICommand::Kind::operation);
        // Compares an optional with a plain operation: an empty optional is unequal, so this also
        // proves that the operation is set.
        EXPECT_EQ(run(operation).operation(), operation);
    }
    // Both carry the same reference, so equality has to take in which operation it is; otherwise a
    // delete could pass for an update in the table above.
    EXPECT_FALSE(run(ManagementOperation::update(reference)) == run(ManagementOperation::remove(reference)));
}

}  // namespace
}  // namespace hushwarden
