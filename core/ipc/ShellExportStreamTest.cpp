#include "core/ipc/ShellExportStream.h"

#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/ipc/IpcTestSupport.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/NamesReadAsCode.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = HushwardenError::Code;
using std::string_literals::operator""s;

ShellExportRecord record(ShellExportLifetime lifetime, std::string name, std::string_view value) {
    return ShellExportRecord(lifetime, std::move(name), SecretBytes::copyOf(value));
}

std::string streamOf(const std::vector<ShellExportRecord>& records) {
    return std::string(testing::textOf(ShellExportProtocol::encode(records).expose()));
}

std::optional<Code> refusal(const std::vector<ShellExportRecord>& records) {
    return testing::thrownCode<HushwardenError>([&] { (void)ShellExportProtocol::encode(records); });
}

TEST(ShellExportStream, EmptyStreamIsTheMarkerAndTwoNuls) {
    const std::string stream = streamOf({});
    EXPECT_EQ(stream, "HUSHWARDEN2\0\0"s);
    EXPECT_EQ(stream.size(), 13u);
}

TEST(ShellExportStream, WritesRecordsInNameOrderGlobalFirst) {
    std::vector<ShellExportRecord> records;
    records.push_back(record(ShellExportLifetime::scoped, "ZETA", "1"));
    records.push_back(record(ShellExportLifetime::global, "ALPHA", "2"));
    EXPECT_EQ(streamOf(records), "HUSHWARDEN2\0G\0ALPHA\0002\0S\0ZETA\0001\0\0"s);

    // Byte order: "P" (0x50) sorts before "_" (0x5F), and lower case after both.
    records.clear();
    records.push_back(record(ShellExportLifetime::global, "a_key", "3"));
    records.push_back(record(ShellExportLifetime::global, "A_KEY", "2"));
    records.push_back(record(ShellExportLifetime::scoped, "API_KEY", ""));
    EXPECT_EQ(streamOf(records), "HUSHWARDEN2\0S\0API_KEY\0\0G\0A_KEY\0002\0G\0a_key\0003\0\0"s);
}

TEST(ShellExportStream, RefusesTheWholeReleaseForOneBadRecord) {
    const auto two = [](ShellExportRecord a, ShellExportRecord b) {
        std::vector<ShellExportRecord> records;
        records.push_back(std::move(a));
        records.push_back(std::move(b));
        return records;
    };
    const auto fine = [] { return record(ShellExportLifetime::global, "FINE", "ok"); };
    EXPECT_EQ(refusal(two(record(ShellExportLifetime::global, "TOKEN", "a"), record(ShellExportLifetime::scoped, "TOKEN", "b"))),
              Code::invalidEnvironmentName);
    EXPECT_EQ(refusal(two(fine(), record(ShellExportLifetime::global, "PATH", "/evil"))), Code::invalidEnvironmentName);
    EXPECT_EQ(refusal(two(fine(), record(ShellExportLifetime::global, "hush_warden_state", "x"))),
              Code::invalidEnvironmentName);
    EXPECT_EQ(refusal(two(fine(), record(ShellExportLifetime::global, "1TOKEN", "x"))), Code::invalidEnvironmentName);
    EXPECT_EQ(refusal(two(fine(), record(ShellExportLifetime::global, "ZZ_LAST", "a\0b"s))),
              Code::valueContainsNullByte);
}

TEST(ShellExportStream, NeverWritesANameReadAsCode) {
    for (const std::string& name : testing::namesReadAsCode()) {
        std::vector<ShellExportRecord> records;
        records.push_back(record(ShellExportLifetime::global, "FINE", "ok"));
        records.push_back(record(ShellExportLifetime::scoped, name, "$(touch /tmp/written)"));
        EXPECT_EQ(refusal(records), Code::invalidEnvironmentName) << name;
    }
}

// ---- Read back by a real zsh, the way the plugin applies it ----------------------------

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs zsh -f with the script, the stream on its standard input.
ProgramRun runZsh(const std::string& script, const std::string& input) {
    const testing::TempDirectory temp;
    const std::string inputPath = temp / "input";
    testing::writeFile(inputPath, input);
    testing::Pipe out = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        const int in = ::open(inputPath.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out.write.get(), 1) < 0) return 126;
        ::execl(HUSHWARDEN_ZSH, "zsh", "-f", "-c", script.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    out.write.reset();
    ProgramRun run;
    run.output = testing::readAll(out.read);
    run.status = child.wait().value_or(-1);
    return run;
}

// The plugin's own step: capture the helper's output with $(...) and apply it. Then
// `env -0` shows what a program started from this shell receives.
const std::string kApplyAndShow = "source " HUSHWARDEN_EXPORT_STREAM_READER
                                  "\n_hush_warden_stream=\"$(cat)\" && _hush_warden_apply_export_stream "
                                  "\"$_hush_warden_stream\" || exit 3\nenv -0";

using testing::environmentOf;

TEST(ShellExportStreamInZsh, ExportsEveryValueByteForByte) {
    const std::vector<std::pair<std::string, std::string>> values = {
        {"API_TOKEN", "plain-token_123"},
        {"WITH_SPACES", "  leading and trailing  "},
        {"MULTI_LINE", "line one\nline two\n"},
        {"ONLY_NEWLINES", "\n\n\n"},
        {"QUOTES", R"(it's "quoted" `cmd` $(rm -rf ~) ${HOME} \n \\)"},
        {"UTF8", "gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93 \xF0\x9F\x94\x91"},
        {"EMPTY", ""},
        {"GLOB", "*?[a-z]~#^"},
        // Names a reader might use for its own variables (and that no function zsh ships
        // reads): they must still reach the shell's environment, not a local of the reader.
        {"stream", "s"},
        {"field", "f"},
        {"record", "n"},
        {"values", "v"},
        {"at", "1"},
        {"ZZ_LAST_EMPTY", ""},
    };
    std::vector<ShellExportRecord> records;
    for (const auto& [name, value] : values) {
        records.push_back(record(name.size() % 2 == 0 ? ShellExportLifetime::global : ShellExportLifetime::scoped, name,
                                 value));
    }

    const ProgramRun run = runZsh(kApplyAndShow, streamOf(records));
    ASSERT_EQ(run.status, 0);
    const auto environment = environmentOf(run.output);
    for (const auto& [name, value] : values) {
        const auto found = environment.find(name);
        ASSERT_NE(found, environment.end()) << name;
        EXPECT_EQ(found->second, value) << name;
    }
}

TEST(ShellExportStreamInZsh, EmptyStreamExportsNothingAndSucceeds) {
    const ProgramRun run = runZsh(kApplyAndShow, streamOf({}));
    EXPECT_EQ(run.status, 0);
}

TEST(ShellExportStreamInZsh, ReaderRefusesAStreamThatIsNotExactlyTheLayout) {
    const std::string good = "HUSHWARDEN2\0G\0PLANTED\0x\0\0"s;
    const std::vector<std::pair<const char*, std::string>> streams = {
        {"NoMarker", "G\0PLANTED\0x\0\0"s},
        {"OtherMarker", "HUSHWARDEN1\0G\0PLANTED\0x\0\0"s},
        {"NoFinalNul", good.substr(0, good.size() - 1)},
        {"CutInsideARecord", "HUSHWARDEN2\0G\0PLANTED\0"s},
        {"UnknownLetter", "HUSHWARDEN2\0X\0PLANTED\0x\0\0"s},
        {"BadName", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0BAD-NAME\0y\0\0"s},
        {"OwnPrefix", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0_hush_warden_stream\0y\0\0"s},
        {"BytesAfterTheEnd", good + "S\0EXTRA\0z\0\0"s},
        {"RepeatedName", "HUSHWARDEN2\0G\0PLANTED\0x\0S\0PLANTED\0y\0\0"s},
        // The shell's own parameters: a special one changes the shell, and a read-only
        // one (PPID) would stop the export half-way, after PLANTED.
        {"SpecialParameter", "HUSHWARDEN2\0G\0IFS\0x\0G\0PLANTED\0x\0\0"s},
        {"ReadOnlyParameter", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0PPID\0y\0\0"s},
    };
    for (const auto& [label, stream] : streams) {
        const ProgramRun run = runZsh(kApplyAndShow, stream);
        EXPECT_EQ(run.status, 3) << label;
        EXPECT_FALSE(environmentOf(run.output).contains("PLANTED")) << label << ": a partial stream was applied";
    }
    EXPECT_EQ(environmentOf(runZsh(kApplyAndShow, good).output).at("PLANTED"), "x");
}

// The reader carries its own copy of the name rule, written by the build from the rule's
// table: it holds exactly the table's names and patterns (those with a lower-case letter
// on the lines that end the file, each on the line of its first two letters), it refuses
// every one of them, and for the names read as code and names that only look like them,
// the shell refuses a stream naming it exactly when the application would.
TEST(ShellExportStreamInZsh, ReaderRefusesTheNamesTheApplicationRefuses) {
    const ProgramRun table = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER R"(
print -rl -- ${(ko)_hush_warden_refused_names}
_hush_warden_read_lower_case_names || exit 3
all=(${(k)_hush_warden_refused_names})
for line in ${_hush_warden_refused_lower_case_lines[_hush_warden_refused_lower_case_from,-1]}; do
  for n in ${${(s: :)line}[2,-1]}; do
    [[ ${line%%: *} == ${n[1,2]} ]] && print -r -- $n || print -r -- "misplaced $n"
    all+=($n)
  done
done
print -r -- "pattern $_hush_warden_refused_pattern"
for n in $all; do
  _hush_warden_apply_export_stream "HUSHWARDEN2"$'\0G\0'"$n"$'\0x\0\0' && print -r -- "accepted $n"
done
exit 0)",
                                    "");
    ASSERT_EQ(table.status, 0);
    std::set<std::string> expectedNames(ZshParameterNamePolicy::reservedNames().begin(),
                                        ZshParameterNamePolicy::reservedNames().end());
    std::set<std::string> readerNames;
    std::string pattern;
    std::istringstream lines(table.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("pattern ")) pattern = line.substr(8);
        else readerNames.insert(line);
    }
    EXPECT_EQ(readerNames, expectedNames);
    EXPECT_EQ(pattern, "(_HUSH_WARDEN_*|_hush_warden_*|hush_warden_*|*_functions)");

    std::vector<std::string> names = testing::namesReadAsCode();
    for (const char* name : {"API_TOKEN", "PROMPTLAYER_API_KEY", "RPROMPT_TOKEN", "LD_BIND_NOW", "ENVIRONMENT",
                             "MY_FUNCTIONS", "my_hook_functions", "_functions", "functions_key", "HUSH_WARDEN_TOKEN",
                             "_HUSH_WARDEN_X", "_hush_warden_x", "hush_warden_x", "Path", "home", "__", "_", "HOST",
                             "PGHOST", "curcontext", "compstate", "__searching"}) {
        names.emplace_back(name);
    }
    std::string input;
    std::string expected;
    for (const std::string& name : names) {
        input += name + "\n";
        expected += name + (EnvironmentVariableName::isValid(name) ? " accepted\n" : " refused\n");
    }
    // Each in a subshell of its own, so one name's export cannot change the next check.
    const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER R"(
while IFS= read -r n; do
  if ( _hush_warden_apply_export_stream "HUSHWARDEN2"$'\0G\0'"$n"$'\0x\0\0' ); then
    print -r -- "$n accepted"
  else
    print -r -- "$n refused"
  fi
done)",
                                  input);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected);
}

// The names with a lower-case letter are read from the end of the reader's file only when
// a stream carries one: a shell that receives only the usual names never reads them. A
// file that has lost them since the shell read it refuses every stream that carries such
// a name, and says why, rather than accepting what it can no longer check.
TEST(ShellExportStreamInZsh, ReadsTheNamesWithALowerCaseLetterWhenAStreamCarriesOne) {
    const testing::TempDirectory temp;
    const std::string copy = temp / "reader.zsh";
    testing::writeFile(copy, testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER));
    const std::string apply = R"(
apply() { _hush_warden_apply_export_stream "HUSHWARDEN2"$'\0G\0'"$1"$'\0x\0\0' 2>&1 && print -r -- "$1 accepted" || print -r -- "$1 refused" }
)";
    const ProgramRun whole = runZsh("source " + copy + apply + R"(
apply API_TOKEN; apply PGHOST; print -r -- "read ${+_hush_warden_refused_lower_case_lines}"
apply home; print -r -- "read ${+_hush_warden_refused_lower_case_lines}"
apply debug_fd; apply http_proxy; apply compstate; apply debug_fd; apply y; apply yz)",
                                    "");
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.output, "API_TOKEN accepted\nPGHOST accepted\nread 0\nhome accepted\nread 1\n"
                            "debug_fd refused\nhttp_proxy accepted\ncompstate refused\ndebug_fd refused\n"
                            "y refused\nyz accepted\n");

    // The lines cut off after the shell has read the file's commands.
    const ProgramRun cut = runZsh("source " + copy + apply + R"(
print -r -- "${$(<$_hush_warden_names_file)%%$'\n'return 0$'\n'hush-warden refused names*}" >| $_hush_warden_names_file
apply PGHOST; apply home; apply home)",
                                  "");
    EXPECT_EQ(cut.status, 0);
    EXPECT_EQ(cut.output, "PGHOST accepted\nhush-warden: the names this shell refuses could not be read from " + copy +
                              "; a variable whose name has a lower-case letter is not exported.\nhome refused\n"
                              "hush-warden: the names this shell refuses could not be read from " + copy +
                              "; a variable whose name has a lower-case letter is not exported.\nhome refused\n");
}

// What the shell already holds under a released name decides what becomes of it. The
// shell's own unexported state (a prompt theme's pieces, a user's `integer`) is left alone
// and the rest applied; what is exported, by us or by the user, is replaced; the scalars
// that only describe the machine are replaced; an exported number still refuses the stream.
TEST(ShellExportStreamInZsh, LeavesTheShellsOwnUnexportedVariablesAlone) {
    const struct {
        const char* label;
        const char* before;  // run before the stream
        const char* expected;  // THEIRS in the environment afterwards, or "" when not there
        bool applied;          // the stream was applied (OTHER arrived)
        bool said;             // the shell named THEIRS on standard error
    } cases[] = {
        {"PlainScalar", "THEIRS='kept'", "", true, true},
        {"PlainInteger", "integer THEIRS=4", "", true, true},
        {"PlainArray", "THEIRS=(a b)", "", true, true},
        {"ExportedScalar", "export THEIRS=old", "new", true, false},
        {"Unset", ":", "new", true, false},
        {"ExportedInteger", "typeset -xi THEIRS=4", "4", false, false},
    };
    const testing::TempDirectory temp;
    const std::string saidPath = temp / "said";
    for (const auto& c : cases) {
        const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"s + c.before +
                                          "\n_hush_warden_apply_export_stream \"$(cat)\" 2>" + saidPath +
                                          "\nprint -rn -- \"STATUS=$?\"$'\\0'\"SCOPED=${_hush_warden_scoped_names[*]}\"$'\\0'"
                                          "\nenv -0",
                                      "HUSHWARDEN2\0G\0OTHER\0o\0S\0THEIRS\0new\0\0"s);
        ASSERT_EQ(run.status, 0) << c.label;
        const auto environment = environmentOf(run.output);
        EXPECT_EQ(environment.at("STATUS"), c.applied ? "0" : "1") << c.label;
        EXPECT_EQ(environment.contains("OTHER"), c.applied) << c.label;
        EXPECT_EQ(environment.contains("THEIRS") ? environment.at("THEIRS") : "", c.expected) << c.label;
        // A name left alone is not ours to unset when the folder is left.
        EXPECT_EQ(environment.at("SCOPED"), c.applied && !c.said ? "THEIRS" : "") << c.label;
        const std::string said = testing::readFile(saidPath);
        EXPECT_EQ(said.find("THEIRS") != std::string::npos, c.said) << c.label << ": " << said;
    }
}

// HOST=0.0.0.0 from a project's .env reaches the programs started from the shell, though
// zsh sets HOST itself; the names of the machine are no one's state.
TEST(ShellExportStreamInZsh, ReplacesTheNamesOfTheMachine) {
    const ProgramRun run = runZsh(kApplyAndShow, "HUSHWARDEN2\0G\0HOST\0" "0.0.0.0\0G\0VENDOR\0v\0G\0CPUTYPE\0c\0\0"s);
    ASSERT_EQ(run.status, 0);
    const auto environment = environmentOf(run.output);
    EXPECT_EQ(environment.at("HOST"), "0.0.0.0");
    EXPECT_EQ(environment.at("VENDOR"), "v");
    EXPECT_EQ(environment.at("CPUTYPE"), "c");
}

// A folder's value leaves with the folder and gives back what the shell held before it
// entered: zsh's unexported name of the machine, or the user's own exported value, as it
// was. Through two folders in a row that both carry the name, then out, then in and out
// again: what comes back is never the first folder's value.
TEST(ShellExportStreamInZsh, GivesBackWhatTheShellHeldWhenAFolderLeaves) {
    const struct {
        const char* name;
        const char* before;    // the shell's own setup
        const char* typeBack;  // the type the shell had, and gets back
    } cases[] = {
        {"HOST", ":", "scalar"},
        {"VENDOR", ":", "scalar"},
        {"CPUTYPE", ":", "scalar"},
        {"HOST", "export HOST=users-host", "scalar-export"},
        {"AWS_PROFILE", "export AWS_PROFILE=default", "scalar-export"},
        {"AWS_PROFILE", "export AWS_PROFILE=", "scalar-export"},
    };
    for (const auto& c : cases) {
        const std::string name = c.name;
        const auto folder = [&](const std::string& value) {
            return "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0S\\0" + name + "\\0" + value + "\\0\\0' || exit 3\n";
        };
        const std::string leave = "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0\\0' || exit 3\n";
        const std::string holds = "[[ ${" + name + "-unset} == ";
        const std::string script =
            "source " HUSHWARDEN_EXPORT_STREAM_READER "\n"s + c.before + "\nown=$" + name + "\n" +
            folder("first") + holds + "first && ${(t)" + name + "} == scalar-export ]] || exit 4\n" + folder("second") +
            holds + "second ]] || exit 5\n" + leave + holds + "\"$own\" && ${(t)" + name + "} == " + c.typeBack +
            " ]] || exit 6\n" + folder("third") + leave + holds + "\"$own\" && ${(t)" + name + "} == " + c.typeBack +
            " ]] || exit 7\n";
        EXPECT_EQ(runZsh(script, "").status, 0) << name << " after: " << c.before;
    }
}

// What this reader exported and the shell's own code has declared again since (compinit's
// `typeset -gH` on a name it keeps, an `integer` of the user's) is the shell's from then
// on: a later stream that carries it, or leaves it out, neither replaces nor unsets it,
// applies the rest, and the shell says once which name it left. A value that would run as
// a number is never assigned to it.
TEST(ShellExportStreamInZsh, LeavesWhatTheShellDeclaredAgainAndAppliesTheRest) {
    const struct {
        const char* label;
        const char* redeclare;
        const char* type;  // THEIRS's type once declared again
    } redeclarations[] = {
        {"HiddenValue", "typeset -gH THEIRS; THEIRS=shells", "scalar-export-hideval"},
        {"Integer", "typeset -gi THEIRS=7", "integer-export"},
        {"NoLongerExported", "typeset +x THEIRS; THEIRS=shells", "scalar"},
        {"ReadOnly", "typeset -gr THEIRS", "scalar-readonly-export"},
        {"Array", "THEIRS=(a b)", "array"},
    };
    const std::string said =
        "hush-warden: left to this shell, whose own code has declared again the variable of each name: THEIRS\n";
    const testing::TempDirectory temp;
    for (const auto& r : redeclarations) {
        for (const bool carriedAgain : {true, false}) {
            SCOPED_TRACE(std::string(r.label) + (carriedAgain ? ", carried again" : ", left out"));
            const std::string next = carriedAgain
                                         ? "$'HUSHWARDEN2\\0S\\0OTHER\\0o2\\0S\\0THEIRS\\0path[$(touch " + temp.path() +
                                               "/pwned)]\\0\\0'"
                                         : "$'HUSHWARDEN2\\0S\\0OTHER\\0o2\\0\\0'";
            const std::string script =
                "source " HUSHWARDEN_EXPORT_STREAM_READER "\n"
                "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0S\\0OTHER\\0o1\\0S\\0THEIRS\\0t1\\0\\0' || exit 3\n"s +
                r.redeclare + "\ntheirs=${(t)THEIRS}:${(j: :)THEIRS}\n" +
                "_hush_warden_apply_export_stream " + next + " || exit 4\n"
                "[[ $OTHER == o2 && ${(t)THEIRS}:${(j: :)THEIRS} == $theirs ]] || exit 5\n"
                "_hush_warden_apply_export_stream " + next + " || exit 6\n"
                "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0\\0' || exit 7\n"
                "[[ ${+OTHER} == 0 && ${(t)THEIRS}:${(j: :)THEIRS} == $theirs && ${(t)THEIRS} == " + r.type +
                " ]] || exit 8\n";
            EXPECT_EQ(runZsh(script, "").status, 0);
            EXPECT_EQ(::access((temp / "pwned").c_str(), F_OK), -1) << "a value was evaluated";
        }
    }
    // Said once, however often the name comes back.
    const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"
                                  "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0S\\0THEIRS\\0t\\0\\0'\n"
                                  "typeset -gH THEIRS\n"
                                  "for i in 1 2 3; do _hush_warden_apply_export_stream $'HUSHWARDEN2\\0S\\0THEIRS\\0t\\0\\0'; done 2>&1\n"
                                  "_hush_warden_apply_export_stream $'HUSHWARDEN2\\0\\0' 2>&1\n",
                                  "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, said);
}

TEST(ShellExportStreamInZsh, NextStreamUnsetsTheScopedNamesItNoLongerCarries) {
    const std::string first = "HUSHWARDEN2\0G\0GLOBAL\0g\0S\0KEPT\0k1\0S\0LEFT\0l\0\0"s;
    const std::string second = "HUSHWARDEN2\0S\0KEPT\0k2\0\0"s;
    const std::string broken = "HUSHWARDEN2\0S\0KEPT\0"s;
    const std::string script = "source " HUSHWARDEN_EXPORT_STREAM_READER "\n"
                               "_hush_warden_apply_export_stream \"$(<$1)\" || exit 3\n"
                               "_hush_warden_apply_export_stream \"$(<$2)\" || exit 4\n"
                               "_hush_warden_apply_export_stream \"$(<$3)\" && exit 5\n"
                               "print -r -- ${+LEFT} $_hush_warden_scoped_names; env -0";
    const testing::TempDirectory temp;
    testing::writeFile(temp / "first", first);
    testing::writeFile(temp / "second", second);
    testing::writeFile(temp / "broken", broken);
    const ProgramRun run = runZsh("set -- " + temp.path() + "/first " + temp.path() + "/second " + temp.path() +
                                      "/broken\n" + script,
                                  "");
    ASSERT_EQ(run.status, 0);
    // LEFT is gone from the shell, not only from the environment; a refused stream
    // changes nothing.
    ASSERT_TRUE(run.output.starts_with("0 KEPT\n")) << run.output;
    const auto environment = environmentOf(run.output.substr(7));
    EXPECT_EQ(environment.at("GLOBAL"), "g");
    EXPECT_EQ(environment.at("KEPT"), "k2");
    EXPECT_FALSE(environment.contains("LEFT"));
}

}  // namespace
}  // namespace hushwarden
