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

// Runs zsh -f with the script, the stream on its standard input, and in its environment
// the test's own with each "NAME=value" of `environment` added.
ProgramRun runZsh(const std::string& script, const std::string& input,
                  const std::vector<std::string>& environment = {}) {
    const testing::TempDirectory temp;
    const std::string inputPath = temp / "input";
    testing::writeFile(inputPath, input);
    testing::Pipe out = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        const int in = ::open(inputPath.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out.write.get(), 1) < 0) return 126;
        for (const std::string& variable : environment) {
            const std::size_t equals = variable.find('=');
            if (::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1) != 0) return 126;
        }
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

// A folder of more names than the reader writes with one builtin, or records as written at
// once: every name reaches programs with its value, and every one leaves with the folder,
// which it does only where the reader's record holds the value it wrote.
TEST(ShellExportStreamInZsh, ExportsAndTakesBackAFolderOfManyNames) {
    std::vector<ShellExportRecord> records;
    for (int i = 100; i < 330; ++i) {
        records.push_back(record(ShellExportLifetime::scoped, "MANY_" + std::to_string(i), "value-" + std::to_string(i)));
    }
    const testing::TempDirectory temp;
    testing::writeFile(temp / "folder", streamOf(records));
    testing::writeFile(temp / "none", streamOf({}));
    const std::string separator = "--left--"s + '\0';
    const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"
                                  "_hush_warden_apply_export_stream \"$(<" +
                                      temp.path() + "/folder)\" || exit 3\nenv -0\nprint -rn -- $'--left--\\0'\n"
                                      "_hush_warden_apply_export_stream \"$(<" +
                                      temp.path() + "/none)\" || exit 4\nenv -0",
                                  "");
    ASSERT_EQ(run.status, 0);
    const std::size_t at = run.output.find(separator);
    ASSERT_NE(at, std::string::npos);
    const auto inFolder = environmentOf(run.output.substr(0, at));
    const auto afterLeaving = environmentOf(run.output.substr(at + separator.size()));
    for (int i = 100; i < 330; ++i) {
        const std::string name = "MANY_" + std::to_string(i);
        EXPECT_EQ(inFolder.contains(name) ? inFolder.at(name) : "(unset)", "value-" + std::to_string(i)) << name;
        EXPECT_FALSE(afterLeaving.contains(name)) << name;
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
        // A name the rule refuses by its suffix, or one with a lower-case letter, beside another.
        {"RefusedSuffixBesideAnother", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0periodic_functions\0y\0\0"s},
        {"RefusedLowerCaseNameBesideAnother", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0debug_fd\0y\0\0"s},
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
// file that has lost them since the shell read it, been cut short, edited in place, or
// replaced by one whose names are laid out otherwise or stamped otherwise refuses every
// stream that carries such a name, and says why, rather than accepting what it can no
// longer check. A zsh without zsh/system reads them all the same.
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
    const ProgramRun withoutModule = runZsh("source " + copy + apply + R"(
zmodload() { return 1 }
apply home; apply debug_fd; print -r -- "module ${+builtins[sysread]}")",
                                            "");
    EXPECT_EQ(withoutModule.status, 0);
    EXPECT_EQ(withoutModule.output, "home accepted\ndebug_fd refused\nmodule 0\n");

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

    // The file replaced or damaged after the shell read its commands, before the names are
    // read: the lines must be the very ones the shell's reader was built with, whole.
    const std::pair<const char*, const char*> damages[] = {
        // One character less: the last name is cut, no name is lost.
        {"CutShortInsideALine", "print -rn -- \"${t[1,-2]}\""},
        {"CutShortAtALine", "print -r -- \"${t%$nl*}\""},
        // As many characters, laid out otherwise: each name's first letters on a line of their own.
        {"LaidOutOtherwise", "print -r -- \"${t//: /:$nl}\""},
        // Another build's names, whose stamp differs.
        {"AnotherBuild", "print -r -- \"${t//$_hush_warden_names_stamp/1 1 0123456789abcdef}\""},
        {"WithoutAStamp", "print -r -- \"${t//refused names $_hush_warden_names_stamp/refused names}\""},
        // As many names and characters, one refused name spelled otherwise: only the
        // digest tells.
        {"EditedInPlace", "print -r -- \"${t/ debug_fd / debug_df }\""},
    };
    const std::string unreadable = "hush-warden: the names this shell refuses could not be read from " + copy +
                                   "; a variable whose name has a lower-case letter is not exported.\n";
    for (const auto& [label, damage] : damages) {
        testing::writeFile(copy, testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER));
        const ProgramRun damaged = runZsh("source " + copy + apply + "t=\"$(<$_hush_warden_names_file)\" nl=$'\\n'\n" + damage +
                                              " >| $_hush_warden_names_file\napply http_proxy; apply debug_fd",
                                          "");
        EXPECT_EQ(damaged.status, 0) << label;
        EXPECT_EQ(damaged.output, unreadable + "http_proxy refused\n" + unreadable + "debug_fd refused\n") << label;
    }

    // What the reader made once it has read the lines, come from the environment (a shell
    // started from one whose user exported everything): the lines are read all the same.
    testing::writeFile(copy, testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER));
    const ProgramRun inherited = runZsh("source " + copy + apply + "apply debug_fd; apply http_proxy", "",
                                        {"_hush_warden_refused_lower_case_from=1",
                                         "_hush_warden_refused_lower_case_lines=de: nothing"});
    EXPECT_EQ(inherited.status, 0);
    EXPECT_EQ(inherited.output, "debug_fd refused\nhttp_proxy accepted\n");

    // The lines edited in place, and a command of the user's named as the digest's program
    // that answers the digest the stamp expects: only the program itself answers, through
    // zsh/system and without it.
    const std::pair<const char*, const char*> standIns[] = {
        {"Function", "function /usr/bin/sha256sum { print -r -- \"${_hush_warden_names_stamp##* }  -\" }"},
        {"Alias", "alias /usr/bin/sha256sum='print -r -- \"${_hush_warden_names_stamp##* }  -\"; :'"},
        {"GlobalAlias", "alias -g /usr/bin/sha256sum='print -r -- \"${_hush_warden_names_stamp##* }  -\"; :'"},
        {"FunctionWithoutModule",
         "zmodload() { return 1 }; function /usr/bin/sha256sum { print -r -- \"${_hush_warden_names_stamp##* }  -\" }"},
    };
    for (const auto& [label, standIn] : standIns) {
        testing::writeFile(copy, testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER));
        const ProgramRun answered = runZsh("source " + copy + apply + "t=\"$(<$_hush_warden_names_file)\"\n" +
                                               "print -r -- \"${t/ debug_fd / debug_df }\" >| $_hush_warden_names_file\n" +
                                               standIn + "\napply debug_fd",
                                           "");
        EXPECT_EQ(answered.status, 0) << label;
        EXPECT_EQ(answered.output, unreadable + "debug_fd refused\n") << label;
    }
}

// What the shell already holds under a released name decides what becomes of it. The
// shell's own unexported state (a prompt theme's pieces, a user's `integer`) is left alone
// and the rest applied; what is exported, by us or by the user, is replaced; the scalars
// that only describe the machine are replaced; an exported number is the user's, left alone
// as their unexported state is.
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
        {"ExportedInteger", "typeset -xi THEIRS=4", "4", true, true},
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

// The reader owns exactly what it wrote. Folder a grants NAME (31337), OTHER and the
// user's AWS_PROFILE (exported as "default" before); folder b grants NAME (b-secret) and
// B_TOKEN. In a, each case does what a user or the shell does to the name, leaves a its
// own way, and then a is entered again and left, and rotated (NAME=7*6, which an integer
// would make 42) and left. `seen` records what a program started at that point receives,
// "prompt" runs the precmd hooks in their order, as zsh does before each prompt, and
// "command_line" the preexec hooks, as zsh does before it runs a command line. Whatever the
// case, no program started once a is left receives NAME's value, nor a's other names, and
// the user's AWS_PROFILE is as it was; a value the shell has changed stays in the shell,
// no longer exported, and is said once (standard error is in the output, where it is said).
struct OwnershipCase {
    const char* label;
    const char* action;       // run in a, before it is left (the case may leave it itself)
    const char* seenInside;   // what the action records, if anything
    const char* again;        // NAME seen when a is entered again ("" when it is not exported)
    const char* name = "SECRET";
    // The user exported AWS_PROFILE before a granted it, and the reader kept that aside;
    // without it, nothing is kept aside and every name leaves by the usual way.
    bool ownProfile = true;
};

constexpr const char* kOwnershipScript = R"zsh(
ap() { _hush_warden_apply_export_stream "$1" || print -r -- "refused" }
prompt() { local h; for h in $precmd_functions; do $h; done }
command_line() { local h; for h in $preexec_functions; do $h "$1" "$1" "$1"; done }
seen() { print -r -- "$1: ${(j: :)${(fo)"$(env | grep -E "^(AWS_PROFILE|OTHER|B_TOKEN|$N)=")"}}" }
a=$'HUSHWARDEN2\0S\0AWS_PROFILE\0project\0S\0OTHER\0o\0S\0'"$N"$'\0'31337$'\0\0'
b=$'HUSHWARDEN2\0S\0B_TOKEN\0b\0S\0'"$N"$'\0b-secret\0\0'
rotated=$'HUSHWARDEN2\0S\0AWS_PROFILE\0project\0S\0OTHER\0o\0S\0'"$N"$'\0'"7*6"$'\0\0'
e=$'HUSHWARDEN2\0\0'
exec 2>&1
(( OWN )) && export AWS_PROFILE=default || unset AWS_PROFILE
ap $a; seen in
eval "$ACTION"
ap $e; prompt; seen left
ap $a; seen again; ap $e; prompt; seen again-left
ap $rotated; seen rotated; ap $e; prompt; seen rotated-left
print -r -- "hooks: ${(M)precmd_functions:#_hush*}${(M)preexec_functions:#_hush*}"
)zsh";

// The reader as a user's setup may have it, with a name the application refuses taken off
// its own copy of the rule: the stream reaches the reader alone.
std::string readerAccepting(const testing::TempDirectory& temp, const std::string& name) {
    std::string reader = testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER);
    for (std::size_t at; (at = reader.find(" " + name + " 1 ")) != std::string::npos;) reader.erase(at, name.size() + 3);
    const std::string path = temp / "reader.zsh";
    testing::writeFile(path, reader);
    return path;
}

TEST(ShellExportStreamInZsh, OwnsExactlyWhatItWroteAndNothingElse) {
    const std::string said = "hush-warden: left to this shell, which has changed the value it was given of each name "
                             "(once its folder is left, it is no longer exported): ";
    const std::string typed = "typed: AWS_PROFILE=project INVISIBLE=typed-pw OTHER=o\n" + said + "INVISIBLE\nholds: typed-pw\n";
    const std::string changed = "changed: AWS_PROFILE=project OTHER=o SECRET=mine\n" + said + "SECRET\nholds: mine\n";
    const OwnershipCase cases[] = {
        // A local hides the shell's variable inside a function that changes folder; the
        // variable is still the reader's, and leaves before the next prompt.
        {"LocalAroundALeave", "f() { local SECRET=l; ap $e; seen in-function; }; f; prompt; seen after-prompt",
         "in-function: AWS_PROFILE=default\nafter-prompt: AWS_PROFILE=default\n", "31337"},
        {"ExportedLocalAroundALeave", "f() { local -x SECRET=l; ap $e; seen in-function; }; f; prompt; seen after-prompt",
         "in-function: AWS_PROFILE=default SECRET=l\nafter-prompt: AWS_PROFILE=default\n", "31337"},
        // A local unset again hides the variable all the same, though it has no type.
        {"UnsetLocalAroundALeave", "f() { local SECRET; unset SECRET; ap $e; seen in-function; }; f; prompt; seen after-prompt",
         "in-function: AWS_PROFILE=default\nafter-prompt: AWS_PROFILE=default\n", "31337"},
        {"LocalAroundEnteringAnotherGrantedFolder", "f() { local SECRET=l; ap $b; seen in-function; }; f; prompt; seen in-b",
         "in-function: AWS_PROFILE=default B_TOKEN=b\nin-b: AWS_PROFILE=default B_TOKEN=b SECRET=b-secret\n", "31337"},
        {"ExportedLocalAroundEnteringAnotherGrantedFolder",
         "f() { local -x SECRET=l; ap $b; seen in-function; }; f; prompt; seen in-b",
         "in-function: AWS_PROFILE=default B_TOKEN=b SECRET=l\nin-b: AWS_PROFILE=default B_TOKEN=b SECRET=b-secret\n",
         "31337"},
        // Attributes the shell adds leave the value the reader's: gone right after the leave,
        // and written again as a plain string, never evaluated as a number.
        {"HiddenValueAfterTheGrant", "typeset -gH SECRET; ap $e; seen after-leaving", "after-leaving: AWS_PROFILE=default\n",
         "31337"},
        {"IntegerAfterTheGrant", "typeset -gi SECRET; ap $e; seen after-leaving", "after-leaving: AWS_PROFILE=default\n",
         "31337"},
        {"IntegerAfterTheGrantThenRotated", "typeset -gi SECRET; ap $rotated; seen rotated-inside; ap $e; seen after-leaving",
         "rotated-inside: AWS_PROFILE=project OTHER=o SECRET=7*6\nafter-leaving: AWS_PROFILE=default\n", "31337"},
        {"UniqueAfterTheGrant", "typeset -gU SECRET; ap $e; seen after-leaving", "after-leaving: AWS_PROFILE=default\n",
         "31337"},
        // send-invisible's own steps: the typed text is the shell's, kept and not exported.
        {"SendInvisible", "typeset -g -H INVISIBLE=; INVISIBLE=typed-pw; seen typed; ap $e; print -r -- \"holds: $INVISIBLE\"",
         typed.c_str(), "", "INVISIBLE"},
        {"UsersChangeOfTheValue", "SECRET=mine; seen changed; ap $e; print -r -- \"holds: $SECRET\"", changed.c_str(), ""},
        // The same with nothing kept aside, where the names leave the usual way: a value
        // ownership is not known by its type alone.
        {"UsersChangeOfTheValueWithNothingKeptAside", "SECRET=mine; seen changed; ap $e; print -r -- \"holds: $SECRET\"",
         changed.c_str(), "", "SECRET", false},
        // What waits for a local is finished before the user's own precmd hooks, listed
        // before the reader's or after, and before the next command line, which a widget's
        // change of folder is followed by with no prompt in between.
        {"UsersPrecmdHookListedFirst",
         "hook() { (( ${+hooked} )) || { hooked=1; seen users-hook; } }; precmd_functions=(hook); "
         "f() { local SECRET=l; ap $e; }; f; prompt; seen after-prompt",
         "users-hook: AWS_PROFILE=default\nafter-prompt: AWS_PROFILE=default\n", "31337"},
        {"UsersPrecmdHookListedFirstWhileSomethingWaits",
         "hook() { (( ${+hooked} )) || { hooked=1; seen users-hook; } }; "
         "f() { local SECRET=l; ap $e; precmd_functions=(hook $precmd_functions); ap $e; }; f; prompt; seen after-prompt",
         "users-hook: AWS_PROFILE=default\nafter-prompt: AWS_PROFILE=default\n", "31337"},
        {"NextCommandLineAfterAFunctionsLocal", "f() { local SECRET=l; ap $e; }; f; command_line git; seen git",
         "git: AWS_PROFILE=default\n", "31337"},
    };
    const testing::TempDirectory temp;
    const std::string reader = readerAccepting(temp, "INVISIBLE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = c.name;
        // What a program in a receives, in name order, NAME holding `value` or not there.
        const auto inA = [&](const std::string& value) {
            if (value.empty()) return std::string("AWS_PROFILE=project OTHER=o");
            return name < "OTHER" ? "AWS_PROFILE=project " + name + "=" + value + " OTHER=o"
                                  : "AWS_PROFILE=project OTHER=o " + name + "=" + value;
        };
        const std::string own = c.ownProfile ? "AWS_PROFILE=default" : "";
        const std::string expected = "in: " + inA("31337") + "\n" + c.seenInside + "left: " + own +
                                     "\nagain: " + inA(c.again) + "\nagain-left: " + own +
                                     "\nrotated: " + inA(*c.again ? "7*6" : "") + "\nrotated-left: " + own + "\nhooks: \n";
        const ProgramRun run = runZsh("N=" + name + " OWN=" + (c.ownProfile ? "1" : "0") + " ACTION='" + c.action +
                                          "'\nsource " + reader + "\n" + kOwnershipScript,
                                      "");
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.output, expected);
    }
}

const std::string kSaidReadOnly =
    "hush-warden: this shell has made read-only the variable of each name, which can be neither unset nor replaced: a "
    "value it was given stays in this shell, no longer exported once its folder is left, and an answer that carries the "
    "name is refused whole, so that its folder's variables are not exported here. Start a new shell to have them again, "
    "and do not make these variables read-only: ";

// Read-only is the one attribute the reader cannot undo: the value stays, no longer
// exported once its folder is left, the shell says so once with what to do, and every
// later stream that carries the name is refused whole, with the status that says it has
// been said. A read-only variable the user made before the grant refuses it the same way.
TEST(ShellExportStreamInZsh, SaysOnceWhatTheShellMadeReadOnlyAndRefusesStreamsThatCarryIt) {
    const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER R"zsh(
exec 2>&1
a=$'HUSHWARDEN2\0S\0SECRET\0s\0S\0OTHER\0o\0\0'
_hush_warden_apply_export_stream $a || exit 3
typeset -r SECRET
_hush_warden_apply_export_stream $'HUSHWARDEN2\0\0' || exit 4
print -r -- "left: ${SECRET-unset} ${OTHER-unset}, exported: $(env | grep "^SECRET=")"
_hush_warden_apply_export_stream $a; print -r -- "status: $?"
_hush_warden_apply_export_stream $a; print -r -- "status: $?"
print -r -- "refused: ${OTHER-unset}"
export OWN=mine; readonly OWN
_hush_warden_apply_export_stream $'HUSHWARDEN2\0S\0OWN\0s\0S\0OTHER\0o\0\0'; print -r -- "status: $?"
print -r -- "own: $(env | grep -E '^(OWN|OTHER)=')")zsh",
                                  "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kSaidReadOnly + "SECRET\nleft: s unset, exported: \nstatus: 2\nstatus: 2\nrefused: unset\n" +
                              kSaidReadOnly + "OWN\nstatus: 2\nown: OWN=mine\n");
}

// An attribute given with read-only changes what the shell shows of the value (upper
// case, cut or padded to a width), not what the environment holds: the export is taken
// back all the same when the folder is left, and what is said is what happened. A value
// of the user's own, exported before the grant, cannot come back, and that is said too.
TEST(ShellExportStreamInZsh, TakesTheExportBackFromAReadOnlyVariableWhateverItsOtherAttributes) {
    const struct {
        const char* attributes;
        bool ownBefore;
    } cases[] = {{"-ru", false}, {"-rL 4", false}, {"-rR 4", false}, {"-rZ 9", false}, {"-ru", true}};
    const std::string lost = "hush-warden: the value this shell held before its folder gave it another cannot be given "
                             "back, since the variable of each name is read-only: DB_PASSWORD\n";
    for (const auto& c : cases) {
        const std::string label = std::string(c.attributes) + (c.ownBefore ? ", the user's own exported before" : "");
        const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"s +
                                          (c.ownBefore ? "export DB_PASSWORD=mine\n" : "") + R"zsh(
exec 2>&1
a=$'HUSHWARDEN2\0S\0DB_PASSWORD\0secret\0S\0OTHER\0o\0\0'
_hush_warden_apply_export_stream $a || exit 3
typeset -g )zsh" + c.attributes + R"zsh( DB_PASSWORD
_hush_warden_apply_export_stream $'HUSHWARDEN2\0\0' || exit 4
print -r -- "left: $(env | grep -E '^(DB_PASSWORD|OTHER)=')"
_hush_warden_apply_export_stream $a; print -r -- "status: $?")zsh",
                                      "");
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(run.output, kSaidReadOnly + "DB_PASSWORD\n" + (c.ownBefore ? lost : "") + "left: \nstatus: 2\n") << label;
    }
}

// The reader under what a user's setup holds: its options, a formatting attribute given in
// a folder, a variable of the reader's own name in the environment zsh starts with. The
// user exported DB_PASSWORD ("own-value") before folder a granted it ("s3cret-value") with
// OTHER. `seen` records what a program started at that point receives; standard error is
// in the output, where what the reader says shows. Under xtrace the trace goes to a file
// of its own, and `traced` says whether the reader's functions were traced at all and how
// many of their lines hold a value (the lines of the script itself show what it passes).
constexpr const char* kUsersStateScript = R"zsh(
ap() { _hush_warden_apply_export_stream "$1"; print -r -- "status: $?" }
prompt() { local h; for h in $precmd_functions; do $h; done }
seen() { print -r -- "$1: ${(j: :)${(fo)"$(env | grep -E '^(DB_PASSWORD|OTHER|LESSOPEN)=')"}}" }
traced() {
  setopt local_options no_xtrace
  local reader=${(F)${(M)${(f)"$(<$TRACE)"}:#+_hush_warden_*}}
  print -r -- "traced: $(( ${#reader} > 0 )), lines with a value: ${#${(M)${(f)reader}:#*(s3cret-value|own-value)*}}"
}
a=$'HUSHWARDEN2\0S\0DB_PASSWORD\0s3cret-value\0S\0OTHER\0o\0\0'
e=$'HUSHWARDEN2\0\0'
exec 2>&1
export DB_PASSWORD=own-value
eval "$ACTION"
)zsh";

TEST(ShellExportStreamInZsh, KeepsToItsOwnWayUnderTheUsersOptionsAndState) {
    const std::string in = "in: DB_PASSWORD=s3cret-value OTHER=o\n";
    const std::string left = "left: DB_PASSWORD=own-value\n";
    const auto formatted = [&](const std::string& attribute) {
        return "ap $a; typeset -g " + attribute +
               " DB_PASSWORD; ap $e; seen left; print -r -- ${(t)DB_PASSWORD}; ap $a; seen in; ap $e; seen left";
    };
    const std::string formattedSeen = "status: 0\nstatus: 0\n" + left + "scalar-export\nstatus: 0\n" + in +
                                      "status: 0\n" + left;
    const struct {
        const char* label;
        std::string action;
        std::string expected;
        std::vector<std::string> environment = {};
    } cases[] = {
        // Entering, leaving (the user's value written back) and a leave that waits for a
        // function's local and is finished by the prompt's hook: the trace of the reader's
        // functions holds none of the values.
        {"Xtrace",
         "PS4='+%N> '; setopt xtrace; exec 2>$TRACE; ap $a; f() { local DB_PASSWORD=l; ap $e; }; f; prompt; "
         "ap $a; ap $e; setopt no_xtrace; exec 2>&1; seen left; traced",
         "status: 0\nstatus: 0\nstatus: 0\nstatus: 0\n" + left + "traced: 1, lines with a value: 0\n"},
        // zsh takes every key of an empty associative array for set under this option,
        // which emulate -L zsh leaves as the user set it.
        {"KshZeroSubscript", "setopt ksh_zero_subscript; ap $a; seen in; ap $e; seen left",
         "status: 0\n" + in + "status: 0\n" + left},
        // A formatting attribute changes what the shell shows of the value, not the value:
        // it is still the reader's, and the user's own comes back.
        {"UpperCase", formatted("-u"), formattedSeen},
        {"LeftJustified", formatted("-L 4"), formattedSeen},
        {"RightJustified", formatted("-R 3"), formattedSeen},
        {"ZeroFilled", formatted("-Z 3"), formattedSeen},
        // A value the user gives it is theirs, and stays exported as their own was; the
        // next folder that grants it replaces it and gives it back.
        {"ChangedUnderAFormattingAttribute",
         "ap $a; typeset -g -L 4 DB_PASSWORD=typed; ap $e; seen left; ap $a; seen in; ap $e; seen left",
         "status: 0\nhush-warden: left to this shell, which has changed the value it was given of each name (it "
         "stays exported once its folder is left, as the value this shell held before was): DB_PASSWORD\nstatus: 0\n"
         "left: DB_PASSWORD=typed\nstatus: 0\n" + in + "status: 0\nleft: DB_PASSWORD=typed\n"},
        // A variable named as one of the reader's own lists, from the environment zsh
        // started with, is none of the reader's.
        {"ItsOwnNameInTheEnvironment", "ap $a; seen in; ap $e; seen left; print -r -- ${+LESSOPEN}",
         "status: 0\n" + in + "status: 0\n" + left + "0\n",
         {"_hush_warden_write=LESSOPEN=|cmd %s"}},
    };
    const testing::TempDirectory temp;
    for (const auto& c : cases) {
        std::vector<std::string> environment = c.environment;
        environment.push_back("TRACE=" + (temp / "trace"));
        environment.push_back("ACTION=" + c.action);
        const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"s + kUsersStateScript, "", environment);
        EXPECT_EQ(run.status, 0) << c.label;
        EXPECT_EQ(run.output, c.expected) << c.label;
    }
}

// A leave goes the usual way, where no builtin runs per name, for every name that still
// holds the plain string the reader wrote: only a name with a value kept aside, or one the
// shell changed, is sorted out apart. The rare part's judge counts its runs here (zsh's
// own copy of the function, called from a counting one of the same name).
TEST(ShellExportStreamInZsh, ALeaveSortsOutApartOnlyTheNamesThatAreNotPlainlyOurs) {
    const struct {
        const char* label;
        const char* before;  // the user's own setup, before the folder is entered
        const char* inside;  // run in the folder
        const char* judged;
    } cases[] = {
        {"NothingKeptAside", ":", ":", "0"},
        {"OneValueKeptAside", "export AWS_PROFILE=default", ":", "1"},
        {"OneValueChanged", ":", "NAME_7=mine", "1"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runZsh("source " HUSHWARDEN_EXPORT_STREAM_READER "\n"s + c.before + R"zsh(
functions -c _hush_warden_judge _hush_warden_judge_counted
integer judged
_hush_warden_judge() { (( ++judged )); _hush_warden_judge_counted "$@" }
a=$'HUSHWARDEN2\0'
for n in {1..20}; do a+=$'S\0'NAME_$n$'\0'value-$n$'\0'; done
a+=$'S\0AWS_PROFILE\0project\0\0'
_hush_warden_apply_export_stream $a 2>/dev/null || exit 3
)zsh" + c.inside + R"zsh(
judged=0
_hush_warden_apply_export_stream $'HUSHWARDEN2\0\0' 2>/dev/null || exit 4
print -r -- "judged: $judged left: $(env | grep -cE '^(NAME_[0-9]+|AWS_PROFILE)=') ${AWS_PROFILE-unset}")zsh",
                                      "");
        EXPECT_EQ(run.status, 0) << c.label;
        const std::string profile = std::string(c.before).find("AWS_PROFILE") != std::string::npos ? "1 default" : "0 unset";
        EXPECT_EQ(run.output, "judged: " + std::string(c.judged) + " left: " + profile + "\n") << c.label;
    }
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
