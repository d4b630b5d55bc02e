// The zsh plugin as a user's shell runs it: a real zsh sources the generated plugin from
// a temporary home, and a stub stands at the installed helper's path, printing a prepared
// answer for each folder and phase and logging how it was started.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer/ZshStartupText.h"
#include "core/ipc/ShellExportStream.h"
#include "core/model/EnvironmentVariableName.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/NamesReadAsCode.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using std::string_literals::operator""s;

constexpr ShellExportLifetime G = ShellExportLifetime::global;
constexpr ShellExportLifetime S = ShellExportLifetime::scoped;

struct Variable {
    ShellExportLifetime lifetime;
    std::string name;
    std::string value;
};

std::string streamOf(const std::vector<Variable>& variables) {
    std::vector<ShellExportRecord> records;
    for (const Variable& variable : variables) {
        records.emplace_back(variable.lifetime, variable.name, SecretBytes::copyOf(variable.value));
    }
    return testing::textOf(ShellExportProtocol::encode(records).expose());
}

// The same layout written out by hand, for names the encoder refuses: what a helper of
// another build, or one that was tampered with, could print.
std::string rawStreamOf(const std::vector<Variable>& variables) {
    std::string stream = "HUSHWARDEN2\0"s;
    for (const Variable& variable : variables) {
        stream += (variable.lifetime == ShellExportLifetime::global ? "G\0"s : "S\0"s) + variable.name + '\0' +
                  variable.value + '\0';
    }
    return stream + '\0';
}

// Logs "parent-pid folder arguments", then prints answers/FOLDER.PHASE (the empty stream
// when there is none) and exits with the status in answers/FOLDER.PHASE.exit, if any.
constexpr const char* kStubHelper = R"sh(#!/bin/sh
folder=$(pwd -P)
folder=${folder##*/}
printf '%s %s %s\n' "$PPID" "$folder" "$*" >> "$HOME/helper-calls"
answer="$HOME/answers/$folder.$3"
[ -f "$answer" ] || answer="$HOME/answers/empty"
cat "$answer"
exit "$(cat "$answer.exit" 2>/dev/null || echo 0)"
)sh";

constexpr const char* kHelperPath = ".local/libexec/hush-warden/hush-warden-shell-helper";
constexpr const char* kSourcePlugin = "source \"$HOME/.config/hush-warden/hush-warden.plugin.zsh\"\n";

struct ShellRun {
    int status = -1;
    std::string output;
    std::string errors;
};

using testing::environmentOf;

// A home with the plugin installed where the startup block sources it, the stub at the
// helper's path, and the folders "a" to "d" below it.
class PluginHome {
public:
    explicit PluginHome(bool withHelper = true) {
        testing::makeDirectory(home());
        for (const char* folder : {".config", ".config/hush-warden", ".local", ".local/libexec",
                                   ".local/libexec/hush-warden", "answers", "a", "b", "c", "d"}) {
            testing::makeDirectory(at(folder));
        }
        testing::writeFile(at(".config/hush-warden/hush-warden.plugin.zsh"), testing::readFile(HUSHWARDEN_ZSH_PLUGIN));
        if (withHelper) testing::writeFile(at(kHelperPath), kStubHelper, 0700);
        testing::writeFile(at("answers/empty"), streamOf({}));
    }

    [[nodiscard]] std::string home() const { return temp_ / "home"; }
    [[nodiscard]] std::string at(const std::string& relative) const { return home() + "/" + relative; }

    // What the helper prints when run in `folder` ("home" for the home itself) for
    // `phase`, and its exit status.
    void answer(const std::string& folder, const std::string& phase, const std::string& stream, int status = 0) const {
        testing::writeFile(at("answers/" + folder + "." + phase), stream);
        if (status != 0) testing::writeFile(at("answers/" + folder + "." + phase + ".exit"), std::to_string(status));
    }

    // Runs `zsh -f -c script` in the home, with a bare environment of our own.
    [[nodiscard]] ShellRun run(const std::string& script) const {
        const std::string outPath = temp_ / "stdout";
        const std::string errPath = temp_ / "stderr";
        const std::string homeVariable = "HOME=" + home();
        testing::ForkedChild child = testing::ForkedChild::start([&] {
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
                ::chdir(home().c_str()) != 0) {
                return 126;
            }
            const char* const argv[] = {"zsh", "-f", "-c", script.c_str(), nullptr};
            const char* const envp[] = {homeVariable.c_str(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", nullptr};
            ::execve(HUSHWARDEN_ZSH, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            return 127;
        });
        ShellRun run;
        run.status = child.wait().value_or(-1);
        run.output = testing::readFile(outPath);
        run.errors = testing::readFile(errPath);
        return run;
    }

    // The environment a program started at that point received, saved by `env -0 > $HOME/env-NAME`.
    [[nodiscard]] std::map<std::string, std::string> savedEnvironment(const std::string& name) const {
        return environmentOf(testing::readFile(at("env-" + name)));
    }

    [[nodiscard]] std::vector<std::string> helperCalls() const {
        std::vector<std::string> calls;
        const std::string log = ::access(at("helper-calls").c_str(), F_OK) == 0 ? testing::readFile(at("helper-calls")) : "";
        std::size_t start = 0;
        while (start < log.size()) {
            const std::size_t end = log.find('\n', start);
            calls.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return calls;
    }

    [[nodiscard]] bool exists(const std::string& relative) const { return ::access(at(relative).c_str(), F_OK) == 0; }

private:
    testing::TempDirectory temp_;
};

// The files the installer will copy: the plugin is its template with the reader put in,
// less the lines that hold only a comment, and with the reader's lines of names after its
// own last command, so zsh reads from it the very functions, variables and names it reads
// from the commented sources; and both files keep to what the installer accepts (not
// empty, no NUL, valid UTF-8, at most 2 MiB; ASCII here, which is all three).
TEST(ZshPlugin, ShippedFilesCarryTheReaderAndStayPlainText) {
    const std::string plugin = testing::readFile(HUSHWARDEN_ZSH_PLUGIN);
    std::string reader = testing::readFile(HUSHWARDEN_EXPORT_STREAM_READER);
    ASSERT_FALSE(reader.empty());
    EXPECT_EQ(plugin.find("@HUSHWARDEN"), std::string::npos);
    const std::size_t names = reader.find("\nreturn 0\nhush-warden refused names ");
    ASSERT_NE(names, std::string::npos);
    const std::string namesLines = reader.substr(names + 1);
    reader.erase(names + 1);
    EXPECT_TRUE(plugin.ends_with(namesLines));
    std::string commented = testing::readFile(HUSHWARDEN_ZSH_PLUGIN_TEMPLATE);
    const std::string marker = "@HUSHWARDEN_EXPORT_STREAM_READER@\n";
    ASSERT_NE(commented.find(marker), std::string::npos);
    commented.replace(commented.find(marker), marker.size(), reader);
    commented += namesLines;
    EXPECT_LT(plugin.size(), commented.size());
    EXPECT_EQ(plugin.substr(0, plugin.find('\n')), commented.substr(0, commented.find('\n')));

    PluginHome home;
    testing::writeFile(home.at("commented.zsh"), commented);
    const std::string definitions = "typeset -f -m '_hush_warden_*'; typeset -p -m '_hush_warden_*'; print -r -- $path; "
                                    "_hush_warden_read_lower_case_names && "
                                    "print -rl -- ${_hush_warden_refused_lower_case_lines[_hush_warden_refused_lower_case_from,-1]}";
    ShellRun fromSources = home.run("source $HOME/commented.zsh; " + definitions);
    ShellRun shipped = home.run(std::string(kSourcePlugin) + definitions);
    ASSERT_EQ(fromSources.status, 0) << fromSources.errors;
    EXPECT_NE(fromSources.output.find("_hush_warden_apply_export_stream () {"), std::string::npos);
    EXPECT_NE(fromSources.output.find("\nde: debug_fd "), std::string::npos);
    EXPECT_EQ(shipped.status, 0) << shipped.errors;
    // Each file remembers where it is, to read its names from; the rest is the same.
    for (auto [run, file] : {std::pair{&fromSources, home.at("commented.zsh")},
                             std::pair{&shipped, home.at(".config/hush-warden/hush-warden.plugin.zsh")}}) {
        const std::string line = "typeset -r _hush_warden_names_file=" + file + "\n";
        const std::size_t at = run->output.find(line);
        ASSERT_NE(at, std::string::npos) << run->output.substr(0, 300);
        run->output.erase(at, line.size());
    }
    EXPECT_EQ(shipped.output, fromSources.output);

    for (const std::string& file : {plugin, testing::readFile(HUSHWARDEN_ZSH_COMPLETION)}) {
        EXPECT_FALSE(file.empty());
        EXPECT_LE(file.size(), 2u * 1024 * 1024);
        EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](char c) { return c > 0 && c < 0x7F; }));
    }
}

TEST(ZshPlugin, ExportsEveryValueExactlyWithoutEvaluatingIt) {
    const std::vector<Variable> variables = {
        {G, "API_TOKEN", "plain-token_123"},
        {G, "WITH_SPACES", "  leading, inner  and trailing  "},
        {S, "QUOTES", R"(it's "double" 'single' `backtick`)"},
        {G, "COMMAND", "$(touch \"$HOME/pwned\") `touch \"$HOME/pwned\"` ${HOME} $HOME"},
        {S, "BACKSLASHES", R"(\ \\ \n \0 \x41 \e[31m ends in \)"},
        {G, "NEWLINES", "line one\nline two\n\n"},
        {G, "UTF8", "gr\xC3\xBC\xC3\x9F dich \xE2\x9C\x93 \xF0\x9F\x94\x91"},
        {S, "EMPTY", ""},
        {G, "GLOB", "*?[a-z]~#^(|)<1-9>"},
        {G, "LARGE", std::string(64 * 1024 - 7, 'x') + "\n\"$(x)"},
        {G, "MARKER", "hw-marker-7f3a"},
        {S, "record", "names the reader itself might use"},
    };
    PluginHome home;
    home.answer("home", "startup", streamOf(variables));
    testing::writeFile(home.at("marker"), "hw-marker-7f3a");

    // Lists every shell parameter that holds the marker value, to show that no other
    // variable keeps a copy of what was exported.
    const ShellRun run = home.run(std::string(kSourcePlugin) + R"(
print -r -- $$ > "$HOME/shell-pid"
_m=$(<"$HOME/marker")
for _p in ${(k)parameters}; do
  [[ $_p == (_m|_p) ]] && continue
  [[ ${(P)_p} == *$_m* ]] && print -r -- $_p
done > "$HOME/holders"
env -0 > "$HOME/env-start"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    const auto environment = home.savedEnvironment("start");
    for (const Variable& variable : variables) {
        const auto found = environment.find(variable.name);
        ASSERT_NE(found, environment.end()) << variable.name;
        EXPECT_EQ(found->second, variable.value) << variable.name;
    }
    EXPECT_FALSE(home.exists("pwned")) << "a value was evaluated";
    // The variable itself, and the reader's record of the value it wrote, by which it
    // knows its own: no other copy.
    std::istringstream holderLines(testing::readFile(home.at("holders")));
    std::set<std::string> holders;
    for (std::string line; std::getline(holderLines, line);) holders.insert(line);
    EXPECT_EQ(holders, (std::set<std::string>{"MARKER", "_hush_warden_written"}));

    // Run once, by the shell itself (no process between them), with the startup phase.
    const std::string shellPid = testing::readFile(home.at("shell-pid"));
    EXPECT_EQ(home.helperCalls(), std::vector<std::string>{shellPid.substr(0, shellPid.size() - 1) +
                                                            " home shell-export0 --phase startup"});
}

// What a project's .env commonly holds reaches the programs the shell starts: names zsh
// sets itself (HOST), uses inside its completion widgets (PREFIX) or its shipped functions
// read as data (PGHOST, PGUSER, DJANGO_SETTINGS_MODULE, TMPDIR), and a Django and a Node
// project's settings, DEBUG among them (zsh's functions only show text that names it).
struct ProjectVariables {
    const char* label;
    std::vector<Variable> variables;
};

void PrintTo(const ProjectVariables& project, std::ostream* out) { *out << project.label; }

class TheNamesOfAProjectsDotEnv : public ::testing::TestWithParam<ProjectVariables> {};

TEST_P(TheNamesOfAProjectsDotEnv, ReachPrograms) {
    const std::vector<Variable>& variables = GetParam().variables;
    PluginHome home;
    home.answer("home", "startup", streamOf(variables));
    const ShellRun run = home.run(std::string(kSourcePlugin) + "env -0 > \"$HOME/env-start\"\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const auto environment = home.savedEnvironment("start");
    for (const Variable& variable : variables) {
        EXPECT_EQ(environment.contains(variable.name) ? environment.at(variable.name) : "unset", variable.value)
            << variable.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ZshPlugin, TheNamesOfAProjectsDotEnv,
    ::testing::Values(ProjectVariables{"namesTheShellAlsoSets",
                                       {{G, "HOST", "0.0.0.0"},
                                        {G, "PREFIX", "/opt/app"},
                                        {S, "PGHOST", "db"},
                                        {S, "PGUSER", "app"},
                                        {G, "DJANGO_SETTINGS_MODULE", "site.settings"},
                                        {G, "TMPDIR", "/tmp/app"}}},
                      ProjectVariables{"django",
                                       {{S, "DEBUG", "True"},
                                        {S, "SECRET_KEY", "django-insecure-7h$k(x)@q"},
                                        {S, "DATABASE_URL", "postgres://app:pw@db:5432/app"},
                                        {S, "ALLOWED_HOSTS", "localhost,127.0.0.1"}}},
                      ProjectVariables{"node", {{S, "DEBUG", "app:*"}, {S, "NODE_ENV", "development"}, {S, "PORT", "3000"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// The shell's own unexported state, as a prompt theme or the user's .zshrc keeps it before
// the plugin is sourced, is left as it is: its value would run at the next prompt or sum.
// The rest of the answer is exported, and the shell says once which names it left.
TEST(ZshPlugin, LeavesTheShellsOwnUnexportedVariablesAloneAndExportsTheRest) {
    PluginHome home;
    const std::string answer = streamOf({{G, "PLANTED", "x"},
                                         {G, "USER_COUNT", "a[$(touch $HOME/pwned)]"},
                                         {S, "my_prompt_char", "path[$(touch $HOME/pwned)]"}});
    home.answer("home", "startup", answer);
    home.answer("a", "chpwd", answer);
    const ShellRun run = home.run("typeset -i USER_COUNT=2\nmy_prompt_char='%#'\n" + std::string(kSourcePlugin) + R"(
print -r -- "$USER_COUNT $my_prompt_char" > "$HOME/kept-start"
cd a
print -r -- "$USER_COUNT $my_prompt_char ${_hush_warden_scoped_names[*]}" > "$HOME/kept-a"
env -0 > "$HOME/env-a"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "hush-warden: not replaced, this shell keeps its own unexported variable of each name: "
                          "USER_COUNT my_prompt_char\n");
    EXPECT_EQ(testing::readFile(home.at("kept-start")), "2 %#\n");
    EXPECT_EQ(testing::readFile(home.at("kept-a")), "2 %# \n");
    const auto environment = home.savedEnvironment("a");
    EXPECT_EQ(environment.at("PLANTED"), "x");
    EXPECT_FALSE(environment.contains("USER_COUNT"));
    EXPECT_FALSE(environment.contains("my_prompt_char"));
    EXPECT_FALSE(home.exists("pwned"));
}

struct RefusedAnswer {
    const char* label;
    std::string stream;
    int status = 0;
    std::string before = "";  // the user's own setup, run before the plugin is sourced
    std::string said = "";    // what the shell says, when not that the answer was not understood
};

void PrintTo(const RefusedAnswer& answer, std::ostream* out) { *out << answer.label; }

class ZshPluginRefuses : public ::testing::TestWithParam<RefusedAnswer> {};

// Every answer carries PLANTED=x and one fault: none of it may reach the shell.
TEST_P(ZshPluginRefuses, AnswerAndExportsNothing) {
    const RefusedAnswer& answer = GetParam();
    PluginHome home;
    home.answer("home", "startup", answer.stream, answer.status);
    // err_exit, as some users set it: a refused answer must not end the shell.
    const ShellRun run = home.run("setopt err_exit\n" + answer.before + "\n" + kSourcePlugin + R"(
print -r -- ${+PLANTED} > "$HOME/planted-set"
env -0 > "$HOME/env-start"
)");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_FALSE(home.savedEnvironment("start").contains("PLANTED"));
    EXPECT_EQ(testing::readFile(home.at("planted-set")), "0\n");
    EXPECT_FALSE(home.exists("pwned"));
    EXPECT_EQ(home.helperCalls().size(), 1u);
    if (answer.status == 0) {
        EXPECT_EQ(run.errors, answer.said.empty()
                                  ? "hush-warden: the helper's answer was not understood; nothing was exported.\n"
                                  : answer.said);
    }
}

const std::string kGood = "HUSHWARDEN2\0G\0PLANTED\0x\0\0"s;

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginRefuses,
    ::testing::Values(
        RefusedAnswer{"HelperFailedAfterAGoodStream", kGood, 1},
        RefusedAnswer{"NoMarker", "G\0PLANTED\0x\0\0"s},
        RefusedAnswer{"OtherMarker", "HUSHWARDEN1\0G\0PLANTED\0x\0\0"s},
        RefusedAnswer{"NoOutput", ""},
        RefusedAnswer{"NoFinalNul", kGood.substr(0, kGood.size() - 1)},
        RefusedAnswer{"CutInsideARecord", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0OTHER\0"s},
        RefusedAnswer{"UnknownLetter", "HUSHWARDEN2\0G\0PLANTED\0x\0X\0OTHER\0y\0\0"s},
        RefusedAnswer{"BadName", "HUSHWARDEN2\0G\0BAD-NAME\0y\0G\0PLANTED\0x\0\0"s},
        RefusedAnswer{"EmptyName", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0\0y\0\0"s},
        RefusedAnswer{"OwnPrefix", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0_hush_warden_helper_path\0/tmp/evil\0\0"s},
        RefusedAnswer{"SpecialParameter", "HUSHWARDEN2\0G\0PATH\0/tmp/evil\0G\0PLANTED\0x\0\0"s},
        RefusedAnswer{"RepeatedName", "HUSHWARDEN2\0G\0PLANTED\0x\0S\0PLANTED\0y\0\0"s},
        RefusedAnswer{"BytesAfterTheEnd", kGood + "S\0EXTRA\0z\0\0"s},
        // Integers even while not set: assigning ERRNO would evaluate the value at once, and
        // a failed assignment in the middle would leave PLANTED exported and AFTER not.
        RefusedAnswer{"NameReadAsANumberInTheMiddle",
                      "HUSHWARDEN2\0G\0PLANTED\0x\0G\0ERRNO\0path[$(touch $HOME/pwned)]\0G\0AFTER\0y\0\0"s},
        RefusedAnswer{"UnsetSpecialInTheMiddle",
                      "HUSHWARDEN2\0G\0PLANTED\0x\0G\0ZLE_RPROMPT_INDENT\0path[$(touch $HOME/pwned)]\0\0"s},
        // Read-only would stop the export half-way, after PLANTED. The answer is
        // understood: what refuses it is said, with the name and what to do.
        RefusedAnswer{"UsersReadonlyParameter", "HUSHWARDEN2\0G\0PLANTED\0x\0G\0USER_LOCKED\0y\0\0"s, 0,
                      "typeset -r USER_LOCKED=1",
                      "hush-warden: this shell has made read-only the variable of each name, which can be neither unset "
                      "nor replaced: a value it was given stays in this shell, no longer exported once its folder is "
                      "left, and an answer that carries the name is refused whole, so that its folder's variables are "
                      "not exported here. Start a new shell to have them again, and do not make these variables "
                      "read-only: USER_LOCKED\n"}),
    testing::byLabel);

// An interactive zsh on a terminal (zsh/zpty) with prompt_subst, as prompt themes set it.
// For each name read as code, the shell changes into a folder whose answer carries PLANTED
// and that name, its value a path[$(touch ...)] (code in a prompt, and a subscript that
// runs in arithmetic); then a command line leaves a partial line, so that the next prompt
// cycle expands PS1, RPS1 and PROMPT_EOL_MARK, runs the precmd hooks and reads TMOUT and
// PERIOD. `check` records, after the answer, whether the name took the value and whether
// PLANTED was set. Last, two controls: the same prompt cycle runs what RPS1 names, and
// what the TMOUT it reads as a number holds, once the user sets them.
constexpr const char* kPromptDriver = R"zsh(
zmodload zsh/zpty || exit 2
zpty hw zsh -f -i || exit 2
zpty -w hw "setopt prompt_subst; PS1='> '"
zpty -w hw 'check() { if [[ "${(P)1}" == *ran-* ]]; then print -r -- "$1 set"; else print -r -- "$1 untouched ${+PLANTED}"; fi >> "$HOME/seen" }'
zpty -w hw "source "\$HOME/.config/hush-warden/hush-warden.plugin.zsh""
integer n=0 wait
while IFS= read -r name; do
  (( ++n ))
  zpty -w hw "cd "\$HOME/n$n"; check $name; printf partial"
  zpty -w hw ": >> "\$HOME/cycle-$n""
  for (( wait = 0; wait < 200; wait++ )); do [[ -e $HOME/cycle-$n ]] && break; sleep 0.05; done
  while zpty -rt hw _output; do :; done
done < "$HOME/names"
zpty -w hw "RPS1='\$(touch "\$HOME/control")'"
zpty -w hw "TMOUT='path[\$(touch "\$HOME/control-number")]'"
zpty -w hw 'touch "$HOME/done"; exit'
for (( wait = 0; wait < 200; wait++ )); do [[ -e $HOME/done ]] && break; sleep 0.05; done
zpty -d hw
)zsh";

TEST(ZshPlugin, WithPromptSubstANameReadAsCodeRunsNothingAndIsNotSet) {
    PluginHome home;
    std::string names;
    std::string expected;
    int n = 0;
    for (const std::string& name : testing::namesReadAsCode()) {
        const std::string folder = "n" + std::to_string(++n);
        testing::makeDirectory(home.at(folder));
        home.answer(folder, "chpwd",
                    "HUSHWARDEN2\0G\0PLANTED\0x\0G\0"s + name + "\0path[$(touch \"$HOME/ran-"s + name + "\")]\0\0"s);
        names += name + "\n";
        expected += name + " untouched 0\n";
    }
    testing::writeFile(home.at("names"), names);

    const ShellRun run = home.run(kPromptDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_TRUE(home.exists("done"));
    EXPECT_TRUE(home.exists("control")) << "the prompt cycle never expanded RPS1: the test shows nothing";
    EXPECT_TRUE(home.exists("control-number")) << "the prompt cycle never read TMOUT: the test shows nothing";
    EXPECT_EQ(testing::readFile(home.at("seen")), expected);
    for (const std::string& name : testing::namesReadAsCode()) EXPECT_FALSE(home.exists("ran-" + name)) << name;
    // The shell did ask, at its start and in each folder.
    EXPECT_EQ(home.helperCalls().size(), testing::namesReadAsCode().size() + 1);
}

// An interactive zsh on a terminal (zsh/zpty) that reads the home's .zshrc, started as
// $HOME/zsh-command says (with -d, no startup file of the machine's, which differ from one
// machine to the next), opened in the folder this script runs in. Each line of $HOME/steps is typed as a command line by the tests'
// step typer, which waits until the shell has gone through it and the prompt after it.
constexpr const char* kSessionDriver = R"zsh(
zmodload zsh/zpty || exit 2
source ')zsh" HUSHWARDEN_ZPTY_STEPS R"zsh(' || exit 2
zpty hw ${(z)"$(<$HOME/zsh-command)"} || exit 2
_hwz_type_steps hw $HOME "${(@f)$(<$HOME/steps)}" || exit 3
zpty -w hw 'exit'
zpty -d hw
)zsh";

// What a real zsh runs by itself, each with the setup and the keys that make it run: the
// name's value writes ran-NAME when it runs. The answer carries PLANTED and that name;
// @BLOCK@ in the .zshrc is the installer's block, and @HAND@, in the .zshrc or as a step,
// is where the control assigns the value by hand.
struct TriggerCase {
    const char* label;
    std::string name;
    std::string value;           // "@HOME@" stands for the home
    ShellExportLifetime lifetime;
    std::string folder;          // where the shell opens, whose answers carry the name
    std::string zshrc;
    std::vector<std::string> steps;
    // Released (and assigned by hand) with the name: a second name whose value the
    // function compares, and which does not run.
    std::vector<std::pair<std::string, std::string>> alongside = {};
    const char* shell = "zsh -d -i";
};

void PrintTo(const TriggerCase& trigger, std::ostream* out) { *out << trigger.label; }

// Debian's own startup files, on an xterm.
constexpr const char* kDebianShell = "env TERM=xterm zsh -i";
constexpr const char* kCompinit = "autoload -Uz compinit; compinit -u -D\n";
constexpr const char* kBeginningSearch =
    "autoload -Uz up-line-or-beginning-search down-line-or-beginning-search\n"
    "zle -N up-line-or-beginning-search; zle -N down-line-or-beginning-search\n"
    "bindkey '\\eOA' up-line-or-beginning-search; bindkey '\\e[A' up-line-or-beginning-search\n"
    "bindkey '\\eOB' down-line-or-beginning-search; bindkey '\\e[B' down-line-or-beginning-search\n";
// A pager that shows nothing (the shell's own, before the block) and the one a value names.
constexpr const char* kPager =
    "PAGER=cat\nprint -r -- 'touch $HOME/ran-PAGER' >| $HOME/pager; chmod 700 $HOME/pager\n";
constexpr const char* kMimeSetup =
    "print -r -- 'text/plain; cat %s; copiousoutput' >| $HOME/.mailcap\n"
    "print -r -- 'text/plain txt' >| $HOME/.mime.types\n"
    ": >| $HOME/notes.txt\n"
    "autoload -Uz zsh-mime-setup; zsh-mime-setup\n";

class ZshPluginOnAPty : public ::testing::TestWithParam<TriggerCase> {};

std::string replaced(std::string text, const std::string& marker, const std::string& by) {
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), by);
    return text;
}

// Twice for each case: once with the answer released, when nothing may run and the
// answer is refused whole (PLANTED does not arrive either); once as the control, where the
// answer carries PLANTED alone and the value is assigned by hand at @HAND@, when it must
// run: without that, the steps would show nothing.
TEST_P(ZshPluginOnAPty, WithTheInstalledPluginNothingRuns) {
    const TriggerCase& trigger = GetParam();
    for (const bool control : {false, true}) {
        SCOPED_TRACE(control ? "control, the value assigned by hand" : "released");
        PluginHome home;
        testing::makeDirectory(home.at("a/sub"));
        testing::writeFile(home.at("mbox"), "");
        const std::string value = replaced(trigger.value, "@HOME@", home.home());
        std::string hand = control ? trigger.name + "='" + value + "'" : "";
        std::vector<Variable> answer = {{trigger.lifetime, "PLANTED", "x"}};
        if (!control) answer.push_back({trigger.lifetime, trigger.name, value});
        for (const auto& [name, alongsideValue] : trigger.alongside) {
            if (control) hand += "; " + name + "='" + alongsideValue + "'";
            else answer.push_back({trigger.lifetime, name, alongsideValue});
        }
        testing::writeFile(home.at("zsh-command"), trigger.shell);
        for (const char* phase : {"startup", "chpwd"}) home.answer(trigger.folder, phase, rawStreamOf(answer));
        testing::writeFile(home.at(".zshrc"),
                           replaced(replaced(trigger.zshrc, "@BLOCK@", std::string(installer::kManagedBlock)),
                                    "@HAND@", hand.empty() ? "" : hand + "\n"));
        std::string steps;
        for (const std::string& step : trigger.steps) steps += (step == "@HAND@" ? hand : step) + "\n";
        steps += "env -0 >| $HOME/env-end\n";
        testing::writeFile(home.at("steps"), steps);

        const ShellRun run = home.run((trigger.folder == "home" ? "" : "cd " + trigger.folder + "\n") + kSessionDriver);
        ASSERT_EQ(run.status, 0) << run.errors;
        ASSERT_TRUE(home.exists("env-end"));
        const auto environment = home.savedEnvironment("end");
        if (control) {
            EXPECT_TRUE(home.exists("ran-" + trigger.name)) << "the steps never ran the value: the case shows nothing";
            EXPECT_EQ(environment.contains("PLANTED") ? environment.at("PLANTED") : "unset", "x");
        } else {
            EXPECT_FALSE(home.exists("ran-" + trigger.name)) << "the released value ran";
            EXPECT_FALSE(environment.contains("PLANTED")) << "the answer was not refused whole";
            EXPECT_FALSE(environment.contains(trigger.name) && environment.at(trigger.name) == value);
        }
        EXPECT_FALSE(home.helperCalls().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginOnAPty,
    ::testing::Values(
        // The mail check expands what follows a "?" in MAIL as the message, once the
        // mailbox has grown since the check before.
        TriggerCase{"MailMessageOnceTheMailboxGrows", "MAIL", "@HOME@/mbox?$(touch $HOME/ran-MAIL)", G, "home",
                    "MAILCHECK=1\n@BLOCK@@HAND@", {"print -r -- new mail >> $HOME/mbox", "sleep 2.2"}},
        // fc runs $EDITOR (with no FCEDIT) as a command line with the file after it. vi, the
        // editor it falls back to, must not open on this terminal.
        TriggerCase{"FcRunsTheEditor", "EDITOR", "x;touch $HOME/ran-EDITOR", G, "home",
                    "vi() { : }\n@BLOCK@@HAND@", {"true", "fc"}},
        // adam2, chosen before the block, pads its first line with _empty_zz at every
        // prompt, into a prompt it expands with prompt_subst.
        TriggerCase{"Adam2SetUpBeforeTheBlock", "_empty_zz", "$(touch $HOME/ran-_empty_zz)", G, "home",
                    "autoload -Uz promptinit; promptinit; prompt adam2\n@BLOCK@@HAND@", {"true"}},
        // clint, chosen below the block, builds its prompt from MACHTYPE.
        TriggerCase{"ClintSetUpAfterTheBlock", "MACHTYPE", "$(touch $HOME/ran-MACHTYPE)", G, "home",
                    "setopt prompt_subst; autoload -Uz promptinit; promptinit\n@BLOCK@@HAND@prompt clint\n",
                    {"true"}},
        // adam2, chosen below the block in a shell opened in a folder that grants
        // prompt_char, writes its own piece into the exported variable; leaving the folder
        // takes it away, entering again would put the released value back under the prompt.
        TriggerCase{"Adam2SetUpAfterTheBlockThenTheFolderLeftAndEntered", "prompt_char",
                    "$(touch $HOME/ran-prompt_char)", S, "a",
                    "autoload -Uz promptinit; promptinit\n@BLOCK@prompt adam2\n", {"cd sub", "cd ..", "@HAND@"}},
        // The rest read Debian's own startup files (its zshrc autoloads run-help and, on an
        // xterm, sets up zle-line-init) and load the completion system or the widgets a
        // user's .zshrc commonly does, before the block or after it. Each key ends with
        // Ctrl-U, so that the line entered after it is empty, and follows a first command
        // line: keys typed before the line editor first starts are not its to read.
        // _call_program, which every completion that asks a program goes through,
        // evaluates debug_fd as a number.
        TriggerCase{"KillCompletionWithCompinitBeforeTheBlock", "debug_fd", "path[$(touch $HOME/ran-debug_fd)]", G,
                    "home", std::string(kCompinit) + "@BLOCK@@HAND@", {"true", "kill \t\x15"}, {}, kDebianShell},
        TriggerCase{"KillCompletionWithCompinitAfterTheBlock", "debug_fd", "path[$(touch $HOME/ran-debug_fd)]", G,
                    "home", "@BLOCK@" + std::string(kCompinit) + "@HAND@", {"true", "kill \t\x15"}, {}, kDebianShell},
        TriggerCase{"GitCheckoutCompletion", "debug_fd", "path[$(touch $HOME/ran-debug_fd)]", S, "a",
                    "@BLOCK@" + std::string(kCompinit) + "@HAND@", {"true", "git checkout \t\x15"}, {}, kDebianShell},
        // _tags runs a non-empty _sort_tags as a command, on every completion that goes
        // through tags.
        TriggerCase{"LsCompletionThroughTags", "_sort_tags", "@HOME@/sorter", G, "home",
                    "print -r -- 'touch $HOME/ran-_sort_tags' >| $HOME/sorter; chmod 700 $HOME/sorter\n" +
                        std::string(kCompinit) + "@BLOCK@@HAND@",
                    {"true", "ls \t\x15"}, {}, kDebianShell},
        // up-line-or-beginning-search puts __savecursor into CURSOR, an integer, when
        // LASTWIDGET is __searching: at a fresh prompt that is Debian's zle-line-init.
        TriggerCase{"UpWithBeginningSearchAtAFreshPrompt", "__savecursor", "path[$(touch $HOME/ran-__savecursor)]",
                    G, "home", std::string(kBeginningSearch) + "@BLOCK@@HAND@", {"true", "\x1bOA\x15"},
                    {{"__searching", "zle-line-init"}}, kDebianShell},
        // Ctrl-X Ctrl-R, which compinit binds, evals "compadd $_read_comp".
        TriggerCase{"CtrlXCtrlRReadsTheLastCompletion", "_read_comp", "x;touch $HOME/ran-_read_comp", G, "home",
                    std::string(kCompinit) + "@BLOCK@@HAND@", {"true", "\x18\x12\x15"}, {}, kDebianShell},
        // _main_complete evals _comp_setup: compinit below the block writes its own into
        // the variable the reader exported; leaving the folder takes it away and entering
        // again would put the released value back.
        TriggerCase{"CompletionSetUpBelowTheBlockThenTheFolderLeftAndEntered", "_comp_setup",
                    "touch $HOME/ran-_comp_setup", S, "a", "@BLOCK@" + std::string(kCompinit),
                    {"cd sub", "cd ..", "@HAND@", "ls \t\x15"}, {}, kDebianShell},
        // run-help, which Debian's zshrc autoloads and Alt-h runs, starts ${=PAGER} on a
        // builtin's help.
        TriggerCase{"AltHOnABuiltin", "PAGER", "@HOME@/pager", G, "home", std::string(kPager) + "@BLOCK@@HAND@",
                    {"true", "cd\x1bh"}, {}, kDebianShell},
        // zsh-mime-handler evals $PAGER for a type whose viewer prints to the terminal.
        TriggerCase{"FileOpenedThroughZshMimeSetup", "PAGER", "@HOME@/pager", G, "home",
                    std::string(kPager) + kMimeSetup + "@BLOCK@@HAND@", {"true", "notes.txt"}, {}, kDebianShell}),
    testing::byLabel);

// The reader owns exactly what it wrote, in an interactive zsh on a terminal with the
// installed plugin, the user's own AWS_PROFILE exported before the startup block. Folder a
// grants NAME (31337), OTHER and AWS_PROFILE; folder b grants NAME (b-secret) and
// B_TOKEN. In a, each case does what a user or the shell does to the name (a function
// with a local of it that changes folder, an attribute, send-invisible's typed text, a
// value of the user's), leaving a its own way; then a is entered again and left, and, its
// answer rotated (27182), entered and left once more. A program started once a is left,
// at the next prompt, never receives NAME's value nor OTHER, and AWS_PROFILE is the
// user's again.
struct OwnershipStep {
    const char* label;
    std::string name;
    std::string zshrc;                 // the user's setup after the block
    std::vector<std::string> steps;    // in a; they leave a
    // What the programs started at a saved point receive ("unset" when nothing), by file.
    std::vector<std::pair<std::string, std::string>> seen;
    std::string again;                 // NAME when a is entered again
};

void PrintTo(const OwnershipStep& c, std::ostream* out) { *out << c.label; }

class ZshPluginOwnsWhatItWrote : public ::testing::TestWithParam<OwnershipStep> {};

TEST_P(ZshPluginOwnsWhatItWrote, OnATerminal) {
    const OwnershipStep& c = GetParam();
    PluginHome home;
    // The stream reaches the reader alone: the application's rule is not asked.
    std::string plugin = testing::readFile(HUSHWARDEN_ZSH_PLUGIN);
    for (std::size_t at; (at = plugin.find(" " + c.name + " 1 ")) != std::string::npos;) plugin.erase(at, c.name.size() + 3);
    testing::writeFile(home.at(".config/hush-warden/hush-warden.plugin.zsh"), plugin);
    home.answer("a", "chpwd", rawStreamOf({{S, "AWS_PROFILE", "project"}, {S, "OTHER", "o"}, {S, c.name, "31337"}}));
    testing::writeFile(home.at("answers/rotated"),
                       rawStreamOf({{S, "AWS_PROFILE", "project"}, {S, "OTHER", "o"}, {S, c.name, "27182"}}));
    home.answer("b", "chpwd", rawStreamOf({{S, "B_TOKEN", "b"}, {S, c.name, "b-secret"}}));
    testing::writeFile(home.at("zsh-command"), "zsh -d -i");
    testing::writeFile(home.at(".zshrc"), "export AWS_PROFILE=default\n" + std::string(installer::kManagedBlock) + c.zshrc);
    std::string steps = "cd a\nenv -0 >| $HOME/env-in\n";
    for (const std::string& step : c.steps) steps += step + "\n";
    steps += "env -0 >| $HOME/env-left\ncd a\nenv -0 >| $HOME/env-again\ncd ..\nenv -0 >| $HOME/env-again-left\n"
             "cp $HOME/answers/rotated $HOME/answers/a.chpwd\ncd a\nenv -0 >| $HOME/env-rotated\ncd ..\n"
             "env -0 >| $HOME/env-rotated-left\n";
    testing::writeFile(home.at("steps"), steps);

    const ShellRun run = home.run(kSessionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto seen = [&](const std::string& file) {
        const auto environment = home.savedEnvironment(file);
        std::string text;
        for (const std::string& variable : {std::string("AWS_PROFILE"), std::string("OTHER"), std::string("B_TOKEN"), c.name}) {
            if (environment.contains(variable)) text += variable + "=" + environment.at(variable) + " ";
        }
        return text;
    };
    const std::string inA = "AWS_PROFILE=project OTHER=o ";
    const std::string out = "AWS_PROFILE=default ";
    EXPECT_EQ(seen("in"), inA + c.name + "=31337 ");
    for (const auto& [file, expected] : c.seen) EXPECT_EQ(seen(file), expected) << file;
    EXPECT_EQ(seen("left"), out);
    EXPECT_EQ(seen("again"), inA + (c.again.empty() ? "" : c.name + "=" + c.again + " "));
    EXPECT_EQ(seen("again-left"), out);
    EXPECT_EQ(seen("rotated"), inA + (c.again.empty() ? "" : c.name + "=27182 "));
    EXPECT_EQ(seen("rotated-left"), out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginOwnsWhatItWrote,
    ::testing::Values(
        OwnershipStep{"LocalAroundALeave", "SECRET", "", {"f() { local SECRET=l; cd ..; }", "f"}, {}, "31337"},
        OwnershipStep{"ExportedLocalAroundALeave",
                      "SECRET",
                      "",
                      {"f() { local -x SECRET=l; cd ..; env -0 >| $HOME/env-in-function; }", "f"},
                      {{"in-function", "AWS_PROFILE=default SECRET=l "}},
                      "31337"},
        OwnershipStep{"LocalAroundEnteringAnotherGrantedFolder",
                      "SECRET",
                      "",
                      {"f() { local SECRET=l; cd ../b; env -0 >| $HOME/env-in-function; }", "f",
                       "env -0 >| $HOME/env-in-b", "cd .."},
                      {{"in-function", "AWS_PROFILE=default B_TOKEN=b "},
                       {"in-b", "AWS_PROFILE=default B_TOKEN=b SECRET=b-secret "}},
                      "31337"},
        OwnershipStep{"ExportedLocalAroundEnteringAnotherGrantedFolder",
                      "SECRET",
                      "",
                      {"f() { local -x SECRET=l; cd ../b; env -0 >| $HOME/env-in-function; }", "f",
                       "env -0 >| $HOME/env-in-b", "cd .."},
                      {{"in-function", "AWS_PROFILE=default B_TOKEN=b SECRET=l "},
                       {"in-b", "AWS_PROFILE=default B_TOKEN=b SECRET=b-secret "}},
                      "31337"},
        // Leaving in the same command line as the attribute: gone from the next program on.
        OwnershipStep{"HiddenValueAfterTheGrant", "SECRET", "", {"typeset -gH SECRET; cd ..; env -0 >| $HOME/env-cd"},
                      {{"cd", "AWS_PROFILE=default "}}, "31337"},
        OwnershipStep{"IntegerAfterTheGrant", "SECRET", "", {"typeset -gi SECRET; cd ..; env -0 >| $HOME/env-cd"},
                      {{"cd", "AWS_PROFILE=default "}}, "31337"},
        OwnershipStep{"UniqueAfterTheGrant", "SECRET", "", {"typeset -gU SECRET; cd ..; env -0 >| $HOME/env-cd"},
                      {{"cd", "AWS_PROFILE=default "}}, "31337"},
        // The widget, bound to Ctrl-X i, reads "typed-pw" unseen and puts ${INVISIBLE} on
        // the command line, which Enter then runs. The typed text is the shell's.
        OwnershipStep{"SendInvisible",
                      "INVISIBLE",
                      "autoload -Uz send-invisible; zle -N send-invisible; bindkey '^Xi' send-invisible\n",
                      {": \x18ityped-pw\r", "env -0 >| $HOME/env-typed", "cd .."},
                      {{"typed", "AWS_PROFILE=project OTHER=o INVISIBLE=typed-pw "}},
                      ""},
        OwnershipStep{"UsersChangeOfTheValue", "SECRET", "", {"SECRET=mine", "env -0 >| $HOME/env-changed", "cd .."},
                      {{"changed", "AWS_PROFILE=project OTHER=o SECRET=mine "}}, ""},
        // The user's own precmd hook, listed before the reader needs one, runs after the
        // reader's: what it starts finds the folder left.
        OwnershipStep{"UsersPrecmdHookListedFirst",
                      "SECRET",
                      "h() { (( ${+hooked} )) || return 0; unset hooked; env -0 >| $HOME/env-users-hook; }\n"
                      "precmd_functions+=(h)\n",
                      {"f() { local SECRET=l; cd ..; }", "hooked=1; f"},
                      {{"users-hook", "AWS_PROFILE=default "}},
                      "31337"},
        // A widget (Ctrl-X w) whose function holds the local changes folder; no prompt
        // comes before the command line typed after it, which finds the folder left.
        OwnershipStep{"WidgetsLocalThenTheNextCommandLine",
                      "SECRET",
                      "w() { local SECRET=l; cd ..; }; zle -N w; bindkey '^Xw' w\n",
                      {"\x18wenv -0 >| $HOME/env-next"},
                      {{"next", "AWS_PROFILE=default "}},
                      "31337"}),
    testing::byLabel);

TEST(ZshPlugin, ChangeOfFolderKeepsGlobalsAndUnsetsWhatTheNewFolderDoesNotCarry) {
    PluginHome home;
    home.answer("home", "startup", streamOf({{G, "GLOBAL_TOKEN", "g"}, {S, "HOME_TOKEN", "h"}}));
    home.answer("a", "chpwd", streamOf({{S, "A_TOKEN", "a"}, {S, "SHARED", "from a"}}));
    home.answer("b", "chpwd", streamOf({{S, "SHARED", "from b"}}));
    home.answer("c", "chpwd", streamOf({{S, "C_TOKEN", "c"}}), 1);
    home.answer("d", "chpwd", "HUSHWARDEN2\0S\0D_TOKEN\0"s);
    // With the strict options some users set: a refused answer must not end the shell.
    const ShellRun run = home.run("setopt err_exit no_unset\n" + std::string(kSourcePlugin) + R"(
cd a
env -0 > "$HOME/env-a"
cd ../b
env -0 > "$HOME/env-b"
print -r -- ${+A_TOKEN} ${+HOME_TOKEN} > "$HOME/unset-b"
cd ../a
cd ../c
env -0 > "$HOME/env-c"
cd ../a
cd ../d
env -0 > "$HOME/env-d"
cd ..
env -0 > "$HOME/env-home"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");

    using Environment = std::map<std::string, std::string>;
    const auto ours = [&](const std::string& name) {
        Environment found;
        for (const char* variable : {"GLOBAL_TOKEN", "HOME_TOKEN", "A_TOKEN", "SHARED", "C_TOKEN", "D_TOKEN"}) {
            const auto environment = home.savedEnvironment(name);
            if (environment.contains(variable)) found[variable] = environment.at(variable);
        }
        return found;
    };
    EXPECT_EQ(ours("a"), (Environment{{"GLOBAL_TOKEN", "g"}, {"A_TOKEN", "a"}, {"SHARED", "from a"}}));
    EXPECT_EQ(ours("b"), (Environment{{"GLOBAL_TOKEN", "g"}, {"SHARED", "from b"}}));
    EXPECT_EQ(testing::readFile(home.at("unset-b")), "0 0\n") << "unset, not only taken out of the environment";
    // A helper that fails, or an answer that is not understood, leaves no folder variable.
    EXPECT_EQ(ours("c"), (Environment{{"GLOBAL_TOKEN", "g"}}));
    EXPECT_EQ(ours("d"), (Environment{{"GLOBAL_TOKEN", "g"}}));
    EXPECT_EQ(ours("home"), (Environment{{"GLOBAL_TOKEN", "g"}}));
    EXPECT_EQ(run.errors, "hush-warden: the helper's answer was not understood; nothing was exported.\n");

    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_TRUE(calls[0].ends_with(" home shell-export0 --phase startup"));
    EXPECT_TRUE(calls[1].ends_with(" a shell-export0 --phase chpwd"));
    EXPECT_TRUE(calls[7].ends_with(" home shell-export0 --phase chpwd"));
}

// Leaving a folder gives back what the shell held before it entered, on every way names
// leave: a folder without the name, a helper that fails (the application stopped) and an
// answer that is not understood. Each case enters its folders in turn, then leaves to the
// home, whose answer is the case's; the name's value and type are recorded on the way.
struct GiveBackCase {
    const char* label;
    std::string name;
    std::string before;               // the user's setup, before the plugin
    std::vector<std::string> values;  // the value folder a, then b, ... grants
    std::string leaving;              // the home's answer when it is entered again
    int leavingStatus = 0;
};

void PrintTo(const GiveBackCase& c, std::ostream* out) { *out << c.label; }

class ZshPluginGivesBack : public ::testing::TestWithParam<GiveBackCase> {};

TEST_P(ZshPluginGivesBack, WhatTheShellHeldBeforeItEnteredTheFolder) {
    const GiveBackCase& c = GetParam();
    PluginHome home;
    std::string steps;
    const std::string record = "print -r -- \"${" + c.name + "-unset} ${(t)" + c.name + "}\"";
    const std::string folders[] = {"a", "b", "c", "d"};
    ASSERT_LE(c.values.size(), std::size(folders));
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        home.answer(folders[i], "chpwd", rawStreamOf({{S, c.name, c.values[i]}, {S, "SECRET_A", "s"}}));
        steps += "cd \"$HOME/" + folders[i] + "\"\n" + record + " >> \"$HOME/inside\"\n";
    }
    home.answer("home", "chpwd", c.leaving, c.leavingStatus);
    const ShellRun run = home.run(c.before + "\n" + record + " > \"$HOME/own\"\n" + kSourcePlugin + steps +
                                  "cd\n" + record + " > \"$HOME/after\"\nenv -0 > \"$HOME/env-after\"\n");
    ASSERT_EQ(run.status, 0) << run.errors;

    std::string inside;
    for (const std::string& value : c.values) inside += value + " scalar-export\n";
    EXPECT_EQ(testing::readFile(home.at("inside")), inside) << "the folders' values never arrived";
    const std::string own = testing::readFile(home.at("own"));
    EXPECT_EQ(testing::readFile(home.at("after")), own);
    const auto environment = home.savedEnvironment("after");
    EXPECT_FALSE(environment.contains("SECRET_A"));
    if (own.ends_with(" scalar-export\n")) {
        EXPECT_EQ(environment.contains(c.name) ? environment.at(c.name) + " scalar-export\n" : "", own);
    } else {
        EXPECT_FALSE(environment.contains(c.name));
    }
}

const std::string kNotUnderstood = "HUSHWARDEN2\0S\0"s;

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginGivesBack,
    ::testing::Values(
        GiveBackCase{"UsersExportedValue", "AWS_PROFILE", "export AWS_PROFILE=default", {"project"}, "HUSHWARDEN2\0\0"s},
        GiveBackCase{"UsersExportedValueWhenTheHelperFails", "AWS_PROFILE", "export AWS_PROFILE=default", {"project"},
                     "", 1},
        GiveBackCase{"UsersExportedValueAfterTwoFolders", "AWS_PROFILE", "export AWS_PROFILE=default",
                     {"first", "second"}, "HUSHWARDEN2\0\0"s},
        GiveBackCase{"MachineNameWhenTheHelperFails", "HOST", "", {"0.0.0.0"}, "", 1},
        GiveBackCase{"MachineNameWhenTheAnswerIsNotUnderstood", "HOST", "", {"0.0.0.0"}, kNotUnderstood},
        // A reader that took the first folder's value for the shell's own would give it back.
        GiveBackCase{"MachineNameAfterTwoFoldersThatBothGrantIt", "HOST", "", {"first.example", "0.0.0.0"},
                     "HUSHWARDEN2\0\0"s},
        GiveBackCase{"MachineNameAfterTwoFoldersWhenTheHelperFails", "HOST", "", {"first.example", "0.0.0.0"}, "", 1},
        GiveBackCase{"UnsetBefore", "AWS_PROFILE", "", {"project"}, "", 1}),
    testing::byLabel);

// Under xtrace, the usual way to debug a .zshrc, the plugin's and the reader's functions
// are not traced: a shell's start, an entry and a leave (which writes back the user's own
// value) leave no value in the trace, though the lines around them are traced.
TEST(ZshPlugin, TracesNoValueUnderTheUsersXtrace) {
    PluginHome home;
    home.answer("home", "startup", streamOf({{G, "GLOBAL_TOKEN", "global-value"}}));
    home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret-value"}}));
    const ShellRun run = home.run("export DB_PASSWORD=own-value\nsetopt xtrace\n" + std::string(kSourcePlugin) +
                                  "cd a\nenv -0 > \"$HOME/env-a\"\ncd ..\nenv -0 > \"$HOME/env-home\"\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(home.savedEnvironment("a").at("DB_PASSWORD"), "s3cret-value");
    EXPECT_EQ(home.savedEnvironment("home").at("DB_PASSWORD"), "own-value");
    EXPECT_EQ(home.savedEnvironment("home").at("GLOBAL_TOKEN"), "global-value");
    EXPECT_NE(run.errors.find("> _hush_warden_export chpwd"), std::string::npos) << run.errors;
    for (const char* value : {"global-value", "s3cret-value", "own-value"}) {
        EXPECT_EQ(run.errors.find(value), std::string::npos) << value << " in the trace:\n" << run.errors;
    }
}

// zsh's own compstate, a special parameter that exists only inside a completion widget,
// tells the plugin that a change of folder there is not the shell's. A plain variable of
// that name, released by a folder or the user's own, is not it: the shell still asks at
// every change of folder, and the folder's variables leave with the folder.
TEST(ZshPlugin, APlainCompstateDoesNotPassForACompletionWidget) {
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released by the folder" : "the user's own");
        PluginHome home;
        std::vector<Variable> answer = {{S, "SECRET_A", "s"}};
        if (released) answer.push_back({S, "compstate", "x"});
        home.answer("a", "chpwd", rawStreamOf(answer));
        const ShellRun run = home.run((released ? "" : "export compstate=x\n") + std::string(kSourcePlugin) + R"(
cd a
env -0 > "$HOME/env-a"
cd ..
env -0 > "$HOME/env-home"
cd /
env -0 > "$HOME/env-root"
cd "$HOME/b"
env -0 > "$HOME/env-b"
)");
        ASSERT_EQ(run.status, 0) << run.errors;
        // Where the name rule refuses compstate, the folder's answer is refused whole.
        if (!released || EnvironmentVariableName::isValid("compstate")) {
            const auto inside = home.savedEnvironment("a");
            EXPECT_EQ(inside.contains("SECRET_A") ? inside.at("SECRET_A") : "unset", "s");
        }
        for (const char* after : {"home", "root", "b"}) {
            EXPECT_FALSE(home.savedEnvironment(after).contains("SECRET_A")) << "after leaving, in " << after;
        }
        EXPECT_EQ(home.helperCalls().size(), 5u);
    }
}

// What the user's setup below the startup block does to a variable the startup answer
// exported decides whose it is. A value it changed (bold_color, which zsh's `colors` declares
// hidden and sets to an escape sequence, as compinit does its own names; a user's `integer`
// of another value) is the shell's: the folder's later answers leave it, the
// shell says once which name, and when the folder is left the value stays, no longer
// exported. An attribute alone (`typeset -gH`) leaves the value the reader's: the next
// answer replaces it with a plain exported string, and leaving the folder unsets it. In
// a shell opened in a granted folder, a change into a folder below keeps the folder's
// other values either way.
struct RedeclaredCase {
    const char* label;
    std::string name;
    std::string below;  // the user's setup below the block
    std::string types;  // the name's type after the setup, in the folder below, after leaving
    bool said;
};

void PrintTo(const RedeclaredCase& c, std::ostream* out) { *out << c.label; }

class ZshPluginLeavesRedeclared : public ::testing::TestWithParam<RedeclaredCase> {};

TEST_P(ZshPluginLeavesRedeclared, ToTheShellOnlyWhatItChanged) {
    const RedeclaredCase& c = GetParam();
    // A refused name's stream is refused whole: such a row would judge nothing.
    ASSERT_TRUE(EnvironmentVariableName::isValid(c.name)) << "the name rule refuses " << c.name << ": choose another";
    PluginHome home;
    testing::makeDirectory(home.at("a/sub"));
    // What comes after the first value would run as a number, were it assigned to one.
    home.answer("a", "startup", streamOf({{S, "A_TOKEN", "a"}, {S, c.name, "folder"}, {S, "B_TOKEN", "b"}}));
    const std::string later =
        streamOf({{S, "A_TOKEN", "a"}, {S, c.name, "path[$(touch \"$HOME/pwned\")]"}, {S, "B_TOKEN", "b"}});
    home.answer("sub", "chpwd", later);
    home.answer("a", "chpwd", later);
    const std::string type = "print -r -- ${(t)" + c.name + "} >> \"$HOME/types\"\n";
    const ShellRun run = home.run("cd a\n" + std::string(kSourcePlugin) + c.below + "\n" + type + R"(
cd sub
env -0 > "$HOME/env-sub"
)" + type + R"(cd ..
cd ..
env -0 > "$HOME/env-home"
)" + type);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, c.said ? "hush-warden: left to this shell, which has changed the value it was given of each "
                                   "name (once its folder is left, it is no longer exported): " +
                                       c.name + "\n"
                                 : "");
    const auto sub = home.savedEnvironment("sub");
    EXPECT_EQ(sub.contains("A_TOKEN") ? sub.at("A_TOKEN") : "unset", "a");
    EXPECT_EQ(sub.contains("B_TOKEN") ? sub.at("B_TOKEN") : "unset", "b");
    const auto left = home.savedEnvironment("home");
    EXPECT_FALSE(left.contains("A_TOKEN"));
    EXPECT_FALSE(left.contains(c.name));
    EXPECT_EQ(testing::readFile(home.at("types")), c.types);
    EXPECT_FALSE(home.exists("pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginLeavesRedeclared,
    ::testing::Values(RedeclaredCase{"ColorsBelowTheBlock", "bold_color", "autoload -Uz colors; colors",
                                     "scalar-export-hideval\nscalar-export-hideval\nscalar-hideval\n", true},
                      RedeclaredCase{"UsersIntegerBelowTheBlock", "RETRIES", "typeset -gi RETRIES=3",
                                     "integer-export\ninteger-export\ninteger\n", true},
                      RedeclaredCase{"UsersHiddenValueBelowTheBlock", "PROJECT_SETTING", "typeset -gH PROJECT_SETTING",
                                     "scalar-export-hideval\nscalar-export\n\n", false}),
    testing::byLabel);

TEST(ZshPlugin, SourcedTwiceAsksOnceAndHooksOnce) {
    PluginHome home;
    home.answer("home", "startup", streamOf({{G, "GLOBAL_TOKEN", "g"}}));
    const ShellRun run = home.run(std::string(kSourcePlugin) + kSourcePlugin + "cd a\n" + kSourcePlugin);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].ends_with(" home shell-export0 --phase startup"));
    EXPECT_TRUE(calls[1].ends_with(" a shell-export0 --phase chpwd"));
}

// The shell's own folder hooks stay, in their order after the plugin's, and run as
// before, also under options that change how arrays are read.
TEST(ZshPlugin, JoinsTheShellsOwnFolderHooks) {
    PluginHome home;
    const ShellRun run = home.run(R"(setopt ksh_arrays
own_hook() { print -r -- "own ${PWD##*/}" >> "$HOME/hooks" }
chpwd_functions=(own_hook)
)" + std::string(kSourcePlugin) + R"(cd a
print -r -- "${chpwd_functions[*]}" > "$HOME/hook-list"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testing::readFile(home.at("hooks")), "own a\n");
    EXPECT_EQ(testing::readFile(home.at("hook-list")), "_hush_warden_chpwd own_hook\n");
    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].ends_with(" a shell-export0 --phase chpwd"));
}

TEST(ZshPlugin, DefinesNamesOnlyUnderItsOwnPrefix) {
    PluginHome home;
    home.answer("home", "startup", streamOf({{G, "GLOBAL_TOKEN", "g"}, {S, "HOME_TOKEN", "h"}}));
    // Besides the released variables, only zsh's own hook lists may appear.
    const ShellRun run = home.run(R"(
zmodload zsh/parameter
typeset -a _before=(${(k)parameters} ${(k)functions} _before)
)" + std::string(kSourcePlugin) + R"(
cd a
print -rl -- ${(k)parameters:|_before} ${(k)functions:|_before} | sort > "$HOME/new-names"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    std::string unprefixed;
    std::istringstream names(testing::readFile(home.at("new-names")));
    for (std::string name; std::getline(names, name);) {
        if (!name.starts_with("_hush_warden_") && name != "GLOBAL_TOKEN" && name != "chpwd_functions" &&
            name != "precmd_functions" && name != "preexec_functions") {
            unprefixed += name + " ";
        }
    }
    EXPECT_EQ(unprefixed, "");
    EXPECT_NE(testing::readFile(home.at("new-names")).find("_hush_warden_chpwd"), std::string::npos);
}

TEST(ZshPlugin, SubshellsNeverRunTheHelper) {
    PluginHome home;
    const ShellRun run = home.run(R"(
( source "$HOME/.config/hush-warden/hush-warden.plugin.zsh" )
: $(source "$HOME/.config/hush-warden/hush-warden.plugin.zsh")
)" + std::string(kSourcePlugin) + R"(
( cd a )
: $(cd b)
{ cd c } | cat
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ends_with(" home shell-export0 --phase startup"));
}

// The user's folder hooks, listed before the startup block, put first by a line below it or
// by a command line later, run after the plugin's at every change of folder: leaving a
// granted folder, what they start no longer receives its value; entering one, it does. In
// an interactive zsh on a terminal opened in the granted folder a, reading the home's .zshrc.
TEST(ZshPlugin, TheUsersFolderHooksRunOnceTheFoldersValuesHaveChanged) {
    PluginHome home;
    home.answer("a", "startup", streamOf({{S, "DB_PASSWORD", "s3cret"}}));
    home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret"}}));
    // Each hook records its name, the folder and whether a program it starts has the value.
    const std::string hook = "{ print -r -- \"$0 ${PWD##*/} $(env | grep -c '^DB_PASSWORD=')\" >> $HOME/hooks }\n";
    testing::writeFile(home.at("zsh-command"), "zsh -d -i");
    testing::writeFile(home.at(".zshrc"), "listed() " + hook + "chpwd_functions+=(listed)\n" +
                                              std::string(installer::kManagedBlock) + "below() " + hook +
                                              "chpwd_functions=(below $chpwd_functions)\nlate() " + hook);
    testing::writeFile(home.at("steps"), "cd ..\nchpwd_functions=(late $chpwd_functions)\ncd a\ncd ..\n");
    const ShellRun run = home.run("cd a\n" + std::string(kSessionDriver));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testing::readFile(home.at("hooks")), "below home 0\nlisted home 0\n"
                                                   "late a 1\nbelow a 1\nlisted a 1\n"
                                                   "late home 0\nbelow home 0\nlisted home 0\n");
}

// However the user's setup treats the hook lists, a folder's value is gone once the folder
// is left. An interactive zsh on a terminal opens in the granted folder a, the user's
// setup around the installed block as each case has it; a precmd hook of the user's own,
// listed wherever the case lists it, records at each prompt what a program it starts
// receives, and so do the case's chpwd hooks at each change of folder. The case leaves a for "other" (below the home) its own way; the prompts there
// and the next command line find no value; then a is entered again, which asks again, and
// the value is back for the prompt there and the next command line. Where the plugin had
// to put its hooks back, it says so once.
struct LeaveCase {
    const char* label;
    std::string zshrc;                // @BLOCK@ stands for the installer's block
    std::vector<std::string> before;  // typed in a, before it is left
    std::string leave;                // leaves a for other
    std::string enter;                // enters a again
    bool saysPutBack;
    const char* shell = "zsh -d -i";
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.label; }

class ZshPluginLeavesTheFolder : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(ZshPluginLeavesTheFolder, WhateverTheHookListsHold) {
    const LeaveCase& c = GetParam();
    PluginHome home;
    testing::makeDirectory(home.at("other"));
    home.answer("a", "startup", streamOf({{S, "DB_PASSWORD", "s3cret"}}));
    home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret"}}));
    testing::writeFile(home.at("zsh-command"), c.shell);
    // What the shell says goes to a file, where the line editor's own output does not.
    testing::writeFile(home.at(".zshrc"),
                       "exec 2>>$HOME/said\n"
                       "seen() { print -r -- \"$1 ${PWD##*/} $(env | grep -c '^DB_PASSWORD=')\" >> $HOME/seen }\n"
                       "prompt_seen() { seen prompt }\n" +
                           replaced(c.zshrc, "@BLOCK@", std::string(installer::kManagedBlock)));
    std::string steps;
    for (const std::string& step : c.before) steps += step + "\n";
    steps += c.leave + "\nenv -0 >| $HOME/env-left\n: second prompt\n" + c.enter + "\nenv -0 >| $HOME/env-again\n";
    testing::writeFile(home.at("steps"), steps);

    const ShellRun run = home.run("cd a\n" + std::string(kSessionDriver));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_FALSE(home.savedEnvironment("left").contains("DB_PASSWORD"));
    const auto again = home.savedEnvironment("again");
    EXPECT_EQ(again.contains("DB_PASSWORD") ? again.at("DB_PASSWORD") : "unset", "s3cret");
    // Each record after a was first left: in other nothing, in a the value.
    const std::string seen = testing::readFile(home.at("seen"));
    const std::size_t left = seen.find(" other ");
    ASSERT_NE(left, std::string::npos) << seen;
    std::istringstream records(seen.substr(seen.rfind('\n', left) + 1));
    int inOther = 0;
    int inA = 0;
    for (std::string record; std::getline(records, record);) {
        const bool other = record.find(" other ") != std::string::npos;
        EXPECT_TRUE(record.ends_with(other ? " 0" : " 1")) << record;
        (other ? inOther : inA) += record.starts_with("prompt ");
    }
    EXPECT_GE(inOther, 2) << seen;
    EXPECT_GE(inA, 1) << seen;
    const auto calls = home.helperCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().ends_with(" a shell-export0 --phase chpwd")) << calls.back();
    const std::string said = home.exists("said") ? testing::readFile(home.at("said")) : "";
    const std::string putBack = "hush-warden: its hooks were missing from ";
    EXPECT_EQ(said.find(putBack) != std::string::npos, c.saysPutBack) << said;
    EXPECT_EQ(said.find(putBack), said.rfind(putBack)) << "said more than once: " << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginLeavesTheFolder,
    ::testing::Values(
        // Old-style hook setup copied below the block: both lists assigned anew.
        LeaveCase{"LinesBelowTheBlockAssignBothLists",
                  "auto_ls() { seen chpwd }\n@BLOCK@precmd_functions=(prompt_seen); chpwd_functions=(auto_ls)\n",
                  {},
                  "cd ~/other",
                  "cd ~/a",
                  true},
        // All three, on Debian's own startup files, whose zshrc sets up zle-line-finish on
        // an xterm.
        LeaveCase{"LinesBelowTheBlockAssignAllThreeLists",
                  "auto_ls() { seen chpwd }\n@BLOCK@"
                  "precmd_functions=(prompt_seen); preexec_functions=(); chpwd_functions=(auto_ls)\n",
                  {},
                  "cd ~/other",
                  "cd ~/a",
                  true,
                  kDebianShell},
        // A loader that runs at the first prompt, after the block's hooks, and sets
        // chpwd_functions from a list of its own.
        LeaveCase{"LoaderAfterTheFirstPrompt",
                  "precmd_functions+=(prompt_seen)\n@BLOCK@"
                  "theirs() { seen chpwd }\n"
                  "loader() { precmd_functions=(${precmd_functions:#loader}); chpwd_functions=(theirs) }\n"
                  "precmd_functions+=(loader)\n",
                  {},
                  "cd ~/other",
                  "cd ~/a",
                  true},
        // Taken out twice: put back each time, said once.
        LeaveCase{"HookTakenOutAtAPrompt",
                  "precmd_functions+=(prompt_seen)\n@BLOCK@mine() { seen chpwd }\nchpwd_functions+=(mine)\n",
                  {"autoload -Uz add-zsh-hook; add-zsh-hook -d chpwd _hush_warden_chpwd",
                   "add-zsh-hook -d chpwd _hush_warden_chpwd"},
                  "cd ~/other",
                  "cd ~/a",
                  true},
        // add-zsh-hook -d unsets a list it leaves empty, in a shell that runs with no_unset.
        LeaveCase{"HookTakenOutOfItsListUnderNoUnset",
                  "precmd_functions+=(prompt_seen)\n@BLOCK@setopt no_unset\n",
                  {"autoload -Uz add-zsh-hook; add-zsh-hook -d chpwd _hush_warden_chpwd"},
                  "cd ~/other",
                  "cd ~/a",
                  true},
        // zsh runs no chpwd hook for a change of folder with -q.
        // The same .zshrc read again by hand, with a framework's own zle-line-finish above
        // the block: the block's second reading puts the widget back, chaining the
        // framework's, and the hooks then. Said at the start only.
        LeaveCase{"ZshrcSourcedAgainWithAWidgetAboveTheBlock",
                  "framework_finish() { : }\nzle -N zle-line-finish framework_finish\n"
                  "auto_ls() { seen chpwd }\n@BLOCK@"
                  "precmd_functions=(prompt_seen); preexec_functions=(); chpwd_functions=(auto_ls)\n",
                  {"source ~/.zshrc", "source ~/.zshrc"},
                  "cd ~/other",
                  "cd ~/a",
                  true},
        LeaveCase{"CdQuiet", "precmd_functions+=(prompt_seen)\n@BLOCK@", {}, "cd -q ~/other", "cd -q ~/a", false},
        LeaveCase{"PushdAndPopdQuiet", "precmd_functions+=(prompt_seen)\n@BLOCK@", {}, "pushd -q ~/other", "popd -q",
                  false},
        // A hook of the user's that puts itself first at each of its runs, as the plugin's
        // own does, and records what the programs it starts receive: after a change back
        // into a, it stands first at the next change, the leave.
        LeaveCase{"UsersHookThatPutsItselfFirst",
                  "precmd_functions+=(prompt_seen)\n@BLOCK@"
                  "front() { chpwd_functions=(front ${chpwd_functions:#front}); seen front }\n"
                  "chpwd_functions+=(front)\n",
                  {"cd ~/a"},
                  "cd ~/other",
                  "cd ~/a",
                  false}),
    testing::byLabel);

// zsh-syntax-highlighting and zsh-autosuggestions as Debian ships them, and a chain of the
// user's own that guards itself against a second reading, above and below the block, with
// ~/.zshrc sourced again once and twice, on Debian's own startup files (whose zle-line-finish
// the plugin chains): at every command line the plugin's widget runs once, and so does each
// function the case names; nothing is said, and the folder's variables still leave with the
// folder. Each function counted writes the line's history number where it runs.
struct ChainedWidgetCase {
    const char* label;
    std::string zshrc;              // @BLOCK@: the installer's block
    std::vector<std::string> once;  // besides the plugin's widget
};

void PrintTo(const ChainedWidgetCase& c, std::ostream* out) { *out << c.label; }

class ZshPluginLineFinishWidget : public ::testing::TestWithParam<ChainedWidgetCase> {};

constexpr const char* kSyntaxHighlighting = "source /usr/share/zsh-syntax-highlighting/zsh-syntax-highlighting.zsh\n";
constexpr const char* kAutosuggestions = "source /usr/share/zsh-autosuggestions/zsh-autosuggestions.zsh\n";
// A chain of the user's that wraps the widget before it, once: the guard sees itself in place.
constexpr const char* kHandChain =
    "hand() { print -r -- \"$HISTCMD hand\" >> $HOME/counted; zle hand-before }\n"
    "if [[ ${widgets[zle-line-finish]} != user:hand ]]; then\n"
    "  zle -A zle-line-finish hand-before; zle -N zle-line-finish hand\n"
    "fi\n";

TEST_P(ZshPluginLineFinishWidget, RunsOnceALineWhateverWrapsIt) {
    const ChainedWidgetCase& c = GetParam();
    for (const int again : {1, 2}) {
        SCOPED_TRACE(std::to_string(again) + " more readings");
        PluginHome home;
        testing::makeDirectory(home.at("other"));
        home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret"}}));
        testing::writeFile(home.at("zsh-command"), kDebianShell);
        // Counted once, however often the file is read.
        const auto counted = [](const std::string& function, const std::string& name) {
            return "[[ $functions[" + function + "] == *counted* ]] || functions[" + function +
                   "]=\"print -r -- \\\"\\$HISTCMD " + name + "\\\" >> \\$HOME/counted; ${functions[" + function +
                   "]}\"\n";
        };
        testing::writeFile(home.at(".zshrc"), "exec 2>>$HOME/said\n" + counted("zle-line-finish", "debian") +
                                                  replaced(c.zshrc, "@BLOCK@",
                                                           std::string(installer::kManagedBlock) +
                                                               counted("_hush_warden_line_finish", "plugin")));
        std::string steps;
        for (int i = 0; i < again; ++i) steps += "source ~/.zshrc\n";
        // What the shell says once the steps are done (Debian's zle-line-init, writing to a
        // terminal closed at the end) is not theirs.
        steps += "cd a\nenv -0 >| $HOME/env-in\ncd ~/other\nenv -0 >| $HOME/env-left\ntrue\nexec 2>/dev/null\n";
        const int stepCount = again + 6;
        testing::writeFile(home.at("steps"), steps);

        const ShellRun run = home.run(kSessionDriver);
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(home.exists("said") ? testing::readFile(home.at("said")) : "", "");
        const auto in = home.savedEnvironment("in");
        EXPECT_EQ(in.contains("DB_PASSWORD") ? in.at("DB_PASSWORD") : "unset", "s3cret");
        EXPECT_FALSE(home.savedEnvironment("left").contains("DB_PASSWORD"));
        // By line: how often each function ran.
        std::map<int, std::map<std::string, int>> lines;
        std::istringstream records(testing::readFile(home.at("counted")));
        for (std::string record; std::getline(records, record);) {
            const std::size_t space = record.find(' ');
            ++lines[std::stoi(record.substr(0, space))][record.substr(space + 1)];
        }
        // Each step and the line that marks its end. The driver's closing `exit` is not
        // judged: the terminal is taken away right after it is typed, so its widgets may be
        // cut off part-way.
        std::erase_if(lines, [&](const auto& entry) { return entry.first > 2 * stepCount; });
        EXPECT_EQ(lines.size(), 2u * stepCount);
        std::vector<std::string> once = c.once;
        once.push_back("plugin");
        for (const auto& [line, ran] : lines) {
            for (const std::string& name : once) {
                EXPECT_EQ(ran.contains(name) ? ran.at(name) : 0, 1) << name << " at line " << line;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginLineFinishWidget,
    ::testing::Values(
        // Last, as its README says.
        ChainedWidgetCase{"SyntaxHighlightingLast", std::string("@BLOCK@") + kAutosuggestions + kSyntaxHighlighting,
                          {"debian"}},
        // Where it stands when the block is appended to a .zshrc that loads it.
        ChainedWidgetCase{"SyntaxHighlightingAboveTheBlock",
                          std::string(kSyntaxHighlighting) + kAutosuggestions + "@BLOCK@", {"debian"}},
        ChainedWidgetCase{"GuardedChainBelowTheBlock", std::string("@BLOCK@") + kHandChain, {"hand", "debian"}},
        // Read again, the chain's guard finds the plugin's widget in place and saves it in
        // place of the one it had saved, Debian's, which no widget runs from then on.
        ChainedWidgetCase{"GuardedChainAboveTheBlock", std::string(kHandChain) + "@BLOCK@", {"hand"}}),
    testing::byLabel);

// A zsh that replaces the shell in a granted folder (`exec zsh`, the same process, started
// with that shell's environment) does not keep what that shell was given: in two other
// folders no program started there receives it, whether the folder still grants it, no
// longer does or the helper fails meanwhile. A zsh started from that shell (another
// process, which the application does not serve) keeps its copy, as any program started
// in the folder does. The user's own value, assigned above the block, comes back.
struct ReplacedShellCase {
    const char* label;
    std::string before;               // the .zshrc's lines above the block
    std::vector<std::string> steps;   // in a, after it is entered; one replaces the shell
    std::string outside;              // DB_PASSWORD in b and c ("unset" when none)
    bool sameProcess = true;
    const char* shell = "zsh -d -i";
};

void PrintTo(const ReplacedShellCase& c, std::ostream* out) { *out << c.label; }

class ZshPluginReplacedByExec : public ::testing::TestWithParam<ReplacedShellCase> {};

TEST_P(ZshPluginReplacedByExec, KeepsNothingItsShellWasGiven) {
    const ReplacedShellCase& c = GetParam();
    PluginHome home;
    home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret"}, {G, "GLOBAL_TOKEN", "g"}}));
    home.answer("a", "startup", streamOf({{S, "DB_PASSWORD", "s3cret"}, {G, "GLOBAL_TOKEN", "g"}}));
    testing::writeFile(home.at("zsh-command"), c.shell);
    testing::writeFile(home.at(".zshrc"),
                       "exec 2>>$HOME/said\n" + c.before + std::string(installer::kManagedBlock));
    std::string steps = "cd a\nprint -r -- $$ >> $HOME/pids\nenv -0 >| $HOME/env-in\n";
    for (const std::string& step : c.steps) steps += step + "\n";
    steps += "print -r -- $$ >> $HOME/pids\ncd ~/b\nenv -0 >| $HOME/env-b\ncd ~/c\nenv -0 >| $HOME/env-c\n";
    testing::writeFile(home.at("steps"), steps);

    const ShellRun run = home.run(kSessionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto in = home.savedEnvironment("in");
    EXPECT_EQ(in.contains("DB_PASSWORD") ? in.at("DB_PASSWORD") : "unset", "s3cret");
    for (const char* file : {"b", "c"}) {
        const auto environment = home.savedEnvironment(file);
        EXPECT_EQ(environment.contains("DB_PASSWORD") ? environment.at("DB_PASSWORD") : "unset", c.outside) << file;
    }
    std::istringstream pids(testing::readFile(home.at("pids")));
    std::string first;
    std::string second;
    pids >> first >> second;
    EXPECT_EQ(first == second, c.sameProcess) << first << " " << second;
    const std::string said = home.exists("said") ? testing::readFile(home.at("said")) : "";
    EXPECT_EQ(said.find("not understood"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZshPluginReplacedByExec,
    ::testing::Values(
        ReplacedShellCase{"ExecInAGrantedFolder", "", {"exec zsh -d"}, "unset"},
        ReplacedShellCase{"ExecAfterTheGrantWasRevoked", "", {"rm $HOME/answers/a.*", "exec zsh -d"}, "unset"},
        ReplacedShellCase{"ExecOnceTheHelperFails",
                          "",
                          {"print -r -- 1 >| $HOME/answers/a.startup.exit", "exec zsh -d"},
                          "unset"},
        // A login shell, on Debian's own startup files.
        ReplacedShellCase{"ExecLoginOnDebian", "", {"exec -l zsh"}, "unset", true, kDebianShell},
        // A value of the same name the user exports above the block, read again by the
        // new zsh, is theirs, and comes back once the folder is left.
        ReplacedShellCase{"UsersOwnValueAboveTheBlock", "export DB_PASSWORD=mine\n", {"exec zsh -d"}, "mine"},
        // Not served, as the application serves no shell started from another.
        ReplacedShellCase{"NestedZshKeepsItsCopy",
                          "",
                          {"print -r -- 1 >| $HOME/answers/a.startup.exit", "zsh -d"},
                          "s3cret",
                          false}),
    testing::byLabel);

// After `exec zsh` in a granted folder, with the installer's line in ~/.zshenv, the lines of
// ~/.zshrc above the block see what a fresh shell sees: in another folder, the usual idiom
// that appends to a path list and the one that gives a default give what they give in a
// shell started there, and the folder's secret is gone. The fresh shell is the control.
TEST(ZshPlugin, AfterExecTheLinesAboveTheBlockSeeWhatAFreshShellSees) {
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "exec zsh in the folder" : "a fresh shell");
        PluginHome home;
        const std::string answer =
            streamOf({{S, "APP_ENV", "staging"}, {S, "DB_PASSWORD", "s3cret"}, {S, "PYTHONPATH", "proj-path"}});
        home.answer("a", "chpwd", answer);
        home.answer("a", "startup", answer);
        testing::writeFile(home.at("zsh-command"), "zsh -d -i");
        testing::writeFile(home.at(".zshenv"), std::string(installer::kEnvironmentBlock));
        testing::writeFile(home.at(".zshrc"), "exec 2>>$HOME/said\n"
                                              "export PYTHONPATH=\"$PYTHONPATH:$HOME/lib\"\n"
                                              "export APP_ENV=${APP_ENV:-development}\n" +
                                                  std::string(installer::kManagedBlock));
        testing::writeFile(home.at("steps"), std::string(replaced ? "cd a\nenv -0 >| $HOME/env-in\nexec zsh -d -i\n" : "") +
                                                 "cd ~/b\nenv -0 >| $HOME/env-b\nexec 2>/dev/null\n");
        const ShellRun run = home.run(kSessionDriver);
        ASSERT_EQ(run.status, 0) << run.errors;
        if (replaced) {
            const auto in = home.savedEnvironment("in");
            EXPECT_EQ(in.contains("PYTHONPATH") ? in.at("PYTHONPATH") : "unset", "proj-path");
        }
        const auto b = home.savedEnvironment("b");
        EXPECT_EQ(b.contains("PYTHONPATH") ? b.at("PYTHONPATH") : "unset", ":" + home.home() + "/lib");
        EXPECT_EQ(b.contains("APP_ENV") ? b.at("APP_ENV") : "unset", "development");
        EXPECT_FALSE(b.contains("DB_PASSWORD"));
        EXPECT_EQ(home.exists("said") ? testing::readFile(home.at("said")) : "", "");
    }
}

// However many names a shell was given, and however long, a program it starts (by `exec`
// too) still starts, though the kernel refuses an environment string over 128 KiB, and a zsh
// started by `exec` in its place still drops every name.
TEST(ZshPlugin, ALongMarkLeavesProgramsStartingAndNamesEveryValue) {
    PluginHome home;
    std::vector<Variable> many;
    for (int i = 0; i < 600; ++i) many.push_back({S, "N" + std::string(240, 'X') + "_" + std::to_string(i), "v"});
    home.answer("a", "chpwd", rawStreamOf(many));
    testing::writeFile(home.at("inner"), std::string(kSourcePlugin) + "env -0 > $HOME/env-after\n");
    const ShellRun run = home.run(std::string(kSourcePlugin) + "cd a\nenv -0 > $HOME/env-in\nexec zsh -f $HOME/inner\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const auto count = [](const std::map<std::string, std::string>& environment) {
        return std::count_if(environment.begin(), environment.end(),
                             [](const auto& variable) { return variable.first.starts_with("NXXX"); });
    };
    EXPECT_EQ(count(home.savedEnvironment("in")), 600);
    const auto after = home.savedEnvironment("after");
    EXPECT_EQ(count(after), 0);
    for (const auto& [name, value] : after) EXPECT_FALSE(name.starts_with("_hush_warden_given")) << name;
}

// A mark in parts that shrinks to the names of its first part leaves no later part in the
// environment: a part left over would name, to every program and to a zsh started by `exec`,
// names this shell no longer holds as given.
TEST(ZshPlugin, AMarkInPartsThatShrinksLeavesNoPartBehind) {
    PluginHome home;
    std::vector<Variable> many;
    for (int i = 0; i < 600; ++i) many.push_back({S, "N" + std::string(240, 'X') + "_" + std::to_string(i), "v"});
    home.answer("a", "chpwd", rawStreamOf(many));
    // Folder b carries exactly the names of the first part.
    const ShellRun run = home.run(std::string(kSourcePlugin) +
                                  "cd a\n"
                                  "first=(${=_hush_warden_given})\n"
                                  "print -r -- $(( ${#first} - 1 )) > ~/first-count\n"
                                  "{ printf 'HUSHWARDEN2\\0'; printf 'S\\0%s\\0v\\0' ${first[2,-1]}; printf '\\0' } "
                                  "> ~/answers/b.chpwd\n"
                                  "env -0 > ~/env-in\n"
                                  "cd ~/b\n"
                                  "env -0 > ~/env-b\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const auto in = home.savedEnvironment("in");
    ASSERT_TRUE(in.contains("_hush_warden_given_2")) << "the mark was not in parts: the case shows nothing";
    const auto b = home.savedEnvironment("b");
    const long first = std::stol(testing::readFile(home.at("first-count")));
    EXPECT_EQ(std::count_if(b.begin(), b.end(), [](const auto& variable) { return variable.first.starts_with("NXXX"); }),
              first);
    ASSERT_TRUE(b.contains("_hush_warden_given"));
    for (const auto& [name, value] : b) EXPECT_FALSE(name.starts_with("_hush_warden_given_")) << name;
}

// A shell that read an earlier version of the plugin may lack a function the new text calls
// when ~/.zshrc is read again: no program of that name is run in its place.
TEST(ZshPlugin, ASecondReadingRunsNoProgramForAFunctionTheFirstDidNotDefine) {
    PluginHome home;
    testing::makeDirectory(home.at("bin"));
    testing::writeFile(home.at("bin/_hush_warden_install_hooks"), "#!/bin/sh\ntouch \"$HOME/ran-as-a-program\"\n", 0700);
    const ShellRun run = home.run("path=($HOME/bin $path)\n" + std::string(kSourcePlugin) +
                                  "unfunction _hush_warden_install_hooks\n" + kSourcePlugin);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(home.exists("ran-as-a-program"));
}

// The user's own exported value of a name a folder grants comes back when the folder is
// left, equal to the folder's value or not; a value that came with the mark of another
// process (a shell started from one that was given the name, as a terminal or a nested zsh
// is) is that release's while the name still holds it, and leaves with the folder; a value set
// after the start (typed at a prompt of a tmux window) is the user's. The shell starts in the
// home or in the folder, which it then leaves.
TEST(ZshPlugin, GivesBackTheUsersOwnValueButNotOneThatCameWithAnotherShellsMark) {
    const struct {
        const char* label;
        std::string environment;  // what the shell starts with, by `env`
        std::string above;        // the lines above the block
        std::string expected;     // NODE_ENV once the folder is left ("unset" when none)
        std::string typed = "";   // after the block, before the folder is entered
    } cases[] = {
        {"OwnEqualToTheFolders", "", "export NODE_ENV=development", "development"},
        {"OwnOtherThanTheFolders", "", "export NODE_ENV=mine", "mine"},
        {"OwnFromTheEnvironmentWithoutAMark", "NODE_ENV=development", "", "development"},
        // Pid 1 is never this shell's.
        {"CameWithAnotherProcesssMark", "NODE_ENV=development _hush_warden_given='1 OTHER NODE_ENV'", "", "unset"},
        {"AnotherProcesssMarkThenOwnAboveTheBlock", "NODE_ENV=development _hush_warden_given='1 NODE_ENV'",
         "export NODE_ENV=mine", "mine"},
        {"AnotherProcesssMarkOfOtherNames", "NODE_ENV=development _hush_warden_given='1 OTHER'", "",
         "development"},
        {"AnotherProcesssMarkThenOwnSetAfterTheStart", "NODE_ENV=development _hush_warden_given='1 NODE_ENV'", "",
         "test", "export NODE_ENV=test"},
    };
    for (const auto& c : cases) {
        for (const char* start : {"home", "a"}) {
            // A value typed in the folder replaces the folder's own (see ZshPluginOwnsWhatItWrote).
            if (!c.typed.empty() && start == std::string("a")) continue;
            SCOPED_TRACE(std::string(c.label) + ", started in " + start);
            PluginHome home;
            const std::string answer = streamOf({{S, "NODE_ENV", "development"}, {S, "DB_PASSWORD", "s"}});
            home.answer("a", "chpwd", answer);
            home.answer("a", "startup", answer);
            const std::string script = c.above + "\n" + kSourcePlugin + c.typed + "\n" +
                                       "cd ~/a; print -r -- ${NODE_ENV-unset} > ~/in; cd ~/b\n"
                                       "env -0 > ~/env-after\n";
            testing::writeFile(home.at("script"), script);
            const ShellRun run = home.run(std::string(start == std::string("a") ? "cd a\n" : "") + "exec env " + c.environment +
                                          " zsh -f ~/script\n");
            ASSERT_EQ(run.status, 0) << run.errors;
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(testing::readFile(home.at("in")), "development\n");
            const auto after = home.savedEnvironment("after");
            EXPECT_EQ(after.contains("NODE_ENV") ? after.at("NODE_ENV") : "unset", c.expected);
            EXPECT_FALSE(after.contains("DB_PASSWORD"));
        }
    }
}

// Where the environment the process started with cannot be read (no /proc, as in a sandbox
// or a chroot), a zsh started by `exec` in a shell's place takes it to hold what the mark
// names, and drops them.
TEST(ZshPlugin, AMarkOfItsOwnProcessDropsWhatItNamesWhereProcIsNotThere) {
    if (::geteuid() != 0 || std::system("unshare -m --fork true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "a mount namespace of its own cannot be made here";
    }
    PluginHome home;
    testing::writeFile(home.at("inner"), std::string(kSourcePlugin) + "env -0 > $HOME/env-after\n");
    testing::writeFile(home.at("outer"), "exec env _hush_warden_given=\"$$ GIVEN\" GIVEN=x OWN=y zsh -f $HOME/inner\n");
    const ShellRun run =
        home.run("exec unshare -m --fork sh -c 'mount -t tmpfs none /proc && exec zsh -f \"$HOME/outer\"'\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto after = home.savedEnvironment("after");
    EXPECT_FALSE(after.contains("GIVEN"));
    EXPECT_EQ(after.contains("OWN") ? after.at("OWN") : "unset", "y");
}

// The user's own export of a granted name as a typed variable (tied to an array, a number,
// or with an attribute a plain string does not carry) is theirs: that name is not
// exported by the folder, the shell says so once with the name and why, the folder's other
// names are, and the user's variable is as it was, inside the folder and after it.
TEST(ZshPlugin, LeavesTheUsersTypedExportOfAGrantedNameAndReleasesTheRest) {
    const struct {
        const char* label;
        const char* name;
        const char* setup;
    } cases[] = {
        {"Tied", "PYTHONPATH", "typeset -T PYTHONPATH pythonpath; pythonpath=(/usr/lib/py /opt/py); export PYTHONPATH"},
        {"Integer", "WORKERS", "typeset -xi WORKERS=4"},
        {"Float", "RATIO", "typeset -xF RATIO=1.5"},
        {"HiddenValue", "API_TOKEN", "typeset -xH API_TOKEN=mine"},
        {"Tagged", "API_TOKEN", "typeset -xt API_TOKEN=mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PluginHome home;
        // Written into a number, the value would be evaluated, and $(...) in a subscript run.
        home.answer("a", "chpwd", streamOf({{S, c.name, "a[$(touch $HOME/pwned)]"}, {S, "OTHER", "o"}}));
        const std::string record = "typeset -p "s + c.name + "; env | grep '^" + c.name + "='";
        const ShellRun run = home.run(std::string(c.setup) + "\n{ " + record + " } > $HOME/own\n" + kSourcePlugin +
                                      "cd a\nenv -0 > $HOME/env-in\n{ " + record + " } > $HOME/in\ncd ..\ncd a\ncd ..\n{ " +
                                      record + " } > $HOME/after\nenv -0 > $HOME/env-after\n");
        ASSERT_EQ(run.status, 0) << run.errors;
        const std::string own = testing::readFile(home.at("own"));
        EXPECT_EQ(testing::readFile(home.at("in")), own);
        EXPECT_EQ(testing::readFile(home.at("after")), own);
        const auto in = home.savedEnvironment("in");
        EXPECT_EQ(in.contains("OTHER") ? in.at("OTHER") : "unset", "o");
        EXPECT_FALSE(home.savedEnvironment("after").contains("OTHER"));
        EXPECT_FALSE(home.exists("pwned"));
        EXPECT_EQ(run.errors,
                  "hush-warden: not replaced, this shell keeps its own exported variable of each name, which it holds "
                  "as a number, tied to an array or with an attribute (typeset -i, -F, -E, -T, -H, -h, -t, -U); the "
                  "folder's other variables are exported: "s + c.name + "\n");
    }
}

// Every option a user can set (or unset) above the block, with the plugin's text read (as
// where its compiled copy is older or from another zsh): the plugin still releases a
// folder's variables, one of them with a lower-case letter (whose check reads the plugin's
// own end), and takes them away when the folder is left. sh_glob once made the text a
// parse error, and ignore_braces (no_brace_expand) ended the shell. Each option that fails
// is printed with what the shell saw.
TEST(ZshPlugin, WorksUnderEveryOptionSetAboveTheBlock) {
    PluginHome home;
    home.answer("a", "chpwd", streamOf({{S, "DB_PASSWORD", "s3cret"}, {S, "http_proxy", "px"}}));
    // Sixteen shells at a time, each option's in a file of its own.
    const ShellRun run = home.run(R"zsh(
mkdir $HOME/seen
integer n
for o in ${(ok)options}; do
  # What a running zsh cannot change, or what no command runs under.
  [[ $o == (interactive|shinstdin|login|privileged|restricted|singlecommand|zle|monitor|exec|rcs|globalrcs|stdin) ]] && continue
  [[ $options[$o] == on ]] && set="unsetopt $o" || set="setopt $o"
  zsh -f -c "$set
source \$HOME/.config/hush-warden/hush-warden.plugin.zsh
cd a; print -r -- in:\${DB_PASSWORD-}:\$(env | grep -c '^http_proxy=px$')
cd ..; print -r -- out:\$(env | grep -c '^DB_PASSWORD=\|^http_proxy=')" > "$HOME/seen/$set" 2>/dev/null &
  (( ++n % 16 )) || wait
done
wait
for f in $HOME/seen/*; do
  seen=$(<$f)
  [[ ${(F)${(f)seen}[-2,-1]} == $'in:s3cret:1\nout:0' ]] || print -r -- "${f:t}: ${seen//$'\n'/ | }"
done
)zsh");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");
}

// "its hooks were missing" is said when the shell's own lists lost the hooks, and only
// then: not for a function's own `local -a precmd_functions` around a change of folder,
// nor by subshells, whose lists are copies; then a real removal is said, once.
TEST(ZshPlugin, SaysThatItsHooksWereMissingOnlyForTheShellsOwnLists) {
    PluginHome home;
    const ShellRun run = home.run(std::string(kSourcePlugin) + R"(
f() { local -a precmd_functions preexec_functions; cd "$1" }
f a; f ~/b
( precmd_functions=(); cd ~/c ); ( precmd_functions=(); cd ~/d )
print -r -- "${precmd_functions[*]}" > $HOME/before
print -u2 -- said-before
precmd_functions=(); cd ~/a; precmd_functions=(); cd ~/b
print -r -- "${precmd_functions[*]}" > $HOME/after
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testing::readFile(home.at("before")), "_hush_warden_check\n");
    EXPECT_EQ(testing::readFile(home.at("after")), "_hush_warden_check\n");
    EXPECT_EQ(run.errors,
              "said-before\nhush-warden: its hooks were missing from precmd_functions and have been put back first: "
              "without them a folder's variables would stay exported after the folder is left. Add hooks of your own "
              "with add-zsh-hook, or with +=, rather than by assigning the whole list.\n");
}

// A forged or stale mark in the environment of a new zsh of the same process id drops
// plain exported strings it names, and no more: it exports nothing, and neither a
// special parameter nor a value assigned since the start is touched.
TEST(ZshPlugin, AMarkOfWhatWasGivenOnlyDropsPlainStrings) {
    PluginHome home;
    const ShellRun run = home.run(
        "export GIVEN=x CHANGED=before\n"
        "exec env _hush_warden_given=\"$$ GIVEN CHANGED PATH HOME NEW_NAME _hush_warden_plugin_loaded\" "
        "zsh -f -c 'CHANGED=after; " + std::string(kSourcePlugin) + "env -0 > $HOME/env-after'\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const auto environment = home.savedEnvironment("after");
    EXPECT_FALSE(environment.contains("GIVEN"));
    EXPECT_EQ(environment.contains("CHANGED") ? environment.at("CHANGED") : "unset", "after");
    EXPECT_TRUE(environment.contains("PATH") && environment.at("PATH").starts_with("/usr/bin:/bin"));
    EXPECT_TRUE(environment.contains("HOME"));
    EXPECT_FALSE(environment.contains("NEW_NAME"));
    EXPECT_FALSE(environment.contains("_hush_warden_given"));
}

// A change of folder puts back the prompt's and the command line's hooks too, first, where a
// shell that reads no terminal, and so has no line editor, had them taken out.
TEST(ZshPlugin, AChangeOfFolderPutsThePromptsHooksBack) {
    PluginHome home;
    const ShellRun run = home.run(std::string(kSourcePlugin) + R"(mine() { : }
precmd_functions=(mine); preexec_functions=()
cd a
print -r -- "${chpwd_functions[*]}/${precmd_functions[*]}/${preexec_functions[*]}" > "$HOME/hook-lists"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testing::readFile(home.at("hook-lists")), "_hush_warden_chpwd/_hush_warden_check mine/_hush_warden_check\n");
    EXPECT_EQ(run.errors,
              "hush-warden: its hooks were missing from precmd_functions, preexec_functions and have been put back "
              "first: without them a folder's variables would stay exported after the folder is left. Add hooks of "
              "your own with add-zsh-hook, or with +=, rather than by assigning the whole list.\n");
}

// The line editor's zle-line-finish widget that the shell had before the startup block (here
// the user's own, in place of the one Debian's zshrc sets on an xterm) still runs at every
// command line.
TEST(ZshPlugin, TheShellsOwnLineFinishWidgetStillRuns) {
    PluginHome home;
    testing::writeFile(home.at("zsh-command"), kDebianShell);
    testing::writeFile(home.at(".zshrc"), "finished() { print -r -- $WIDGET >> $HOME/finished }\n"
                                          "zle -N zle-line-finish finished\n" +
                                              std::string(installer::kManagedBlock));
    // The plugin sourced again finds its own widget in place, and chains no second one
    // (chained to itself, it would take the user's out of the chain).
    testing::writeFile(home.at("steps"), std::string(kSourcePlugin) + "true\n");
    const ShellRun run = home.run(kSessionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    // At least the steps and the lines that mark their ends (the driver's `exit` may come too).
    const std::string finished = testing::readFile(home.at("finished"));
    EXPECT_TRUE(finished.starts_with("zle-line-finish\nzle-line-finish\nzle-line-finish\nzle-line-finish\n"))
        << finished;
}

// A widget function the user removes later is not looked for as a program of that name: a
// file in the PATH that happens to carry it never runs at a command line.
TEST(ZshPlugin, ARemovedLineFinishFunctionIsNotRunAsAProgram) {
    PluginHome home;
    testing::writeFile(home.at("zsh-command"), kDebianShell);
    testing::makeDirectory(home.at("bin"));
    testing::writeFile(home.at("bin/finished"), "#!/bin/sh\ntouch \"$HOME/ran-as-a-program\"\n", 0700);
    testing::writeFile(home.at(".zshrc"), "path=($HOME/bin $path)\n"
                                          "finished() { print -r -- $WIDGET >> $HOME/finished }\n"
                                          "zle -N zle-line-finish finished\n" +
                                              std::string(installer::kManagedBlock));
    testing::writeFile(home.at("steps"), "unfunction finished\ntrue\n");
    const ShellRun run = home.run(kSessionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(testing::readFile(home.at("finished")).starts_with("zle-line-finish\n"));
    EXPECT_FALSE(std::filesystem::exists(home.at("ran-as-a-program")));
}

// A shell started from one whose user exports everything (`setopt allexport` before the
// startup block), or whose environment holds the plugin's own names for any other reason
// (a terminal or a tmux window started from such a shell), is a new shell all the same:
// it asks at its start, runs the installed helper, and passes none of the names on.
TEST(ZshPlugin, ItsOwnNamesNeitherLeaveTheShellNorComeIntoIt) {
    const struct {
        const char* label;
        std::string before;  // the outer shell's setup, before the plugin
        std::string inner;   // what starts the inner shell
    } cases[] = {
        {"AllExportBeforeTheBlock", "setopt allexport", "zsh"},
        {"NamesInTheEnvironment", "",
         "env _hush_warden_plugin_loaded=1 _hush_warden_helper_path=$HOME/elsewhere zsh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PluginHome home;
        testing::writeFile(home.at("elsewhere"), "#!/bin/sh\ntouch \"$HOME/ran-elsewhere\"\n", 0700);
        home.answer("home", "startup", streamOf({{S, "HOME_TOKEN", "h"}}));
        home.answer("a", "startup", streamOf({{S, "A_TOKEN", "a"}}));
        const ShellRun run = home.run(c.before + "\n" + kSourcePlugin + R"(env -0 > "$HOME/env-outer"
(cd a && )" + c.inner + R"( -f -c 'source "$HOME/.config/hush-warden/hush-warden.plugin.zsh"; env -0 > "$HOME/env-inner"')
)");
        ASSERT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(run.errors, "");
        const auto inner = home.savedEnvironment("inner");
        const auto outer = home.savedEnvironment("outer");
        EXPECT_EQ(inner.contains("A_TOKEN") ? inner.at("A_TOKEN") : "unset", "a");
        // But the mark of what each shell was given, by name, with its own process id.
        for (const auto* environment : {&outer, &inner}) {
            for (const auto& [name, value] : *environment) {
                EXPECT_TRUE(!name.starts_with("_hush_warden_") || name == "_hush_warden_given") << name;
            }
        }
        ASSERT_TRUE(outer.contains("_hush_warden_given") && inner.contains("_hush_warden_given"));
        EXPECT_TRUE(outer.at("_hush_warden_given").ends_with(" HOME_TOKEN")) << outer.at("_hush_warden_given");
        EXPECT_TRUE(inner.at("_hush_warden_given").ends_with(" A_TOKEN")) << inner.at("_hush_warden_given");
        EXPECT_NE(inner.at("_hush_warden_given"), outer.at("_hush_warden_given"));
        const auto calls = home.helperCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[1].ends_with(" a shell-export0 --phase startup"));
        EXPECT_FALSE(home.exists("ran-elsewhere"));
    }
}

// The completions folder comes after every other in fpath: a file there named as a function
// zsh ships does not replace it.
TEST(ZshPlugin, TheCompletionsFolderReplacesNoFunction) {
    PluginHome home;
    testing::makeDirectory(home.at(".config/hush-warden/completions"));
    testing::writeFile(home.at(".config/hush-warden/completions/_hush-warden"), testing::readFile(HUSHWARDEN_ZSH_COMPLETION));
    testing::writeFile(home.at(".config/hush-warden/completions/colors"), "touch \"$HOME/replaced\"\n");
    const ShellRun run = home.run(std::string(kSourcePlugin) + R"(autoload -Uz colors; colors
print -r -- "${fg[red]+shipped}" > "$HOME/colors"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_FALSE(home.exists("replaced"));
    EXPECT_EQ(testing::readFile(home.at("colors")), "shipped\n");
}

// The installed management command must be found by name in the shell the plugin runs in,
// and a PATH that already has its folder, or puts another folder first, stays as it is.
TEST(ZshPlugin, PutsTheInstalledCommandOnPathOnceAndLast) {
    PluginHome home;
    testing::makeDirectory(home.at(".local/bin"));
    testing::writeFile(home.at(".local/bin/hush-warden"), "#!/bin/sh\n", 0700);
    const ShellRun run = home.run(std::string(kSourcePlugin) + R"(
print -r -- "$PATH" > "$HOME/path-plain"
whence -p hush-warden > "$HOME/found"
)");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(testing::readFile(home.at("path-plain")), "/usr/bin:/bin:" + home.at(".local/bin") + "\n");
    EXPECT_EQ(testing::readFile(home.at("found")), home.at(".local/bin/hush-warden") + "\n");

    const ShellRun again = home.run(R"(PATH="$HOME/first:$HOME/.local/bin:/usr/bin"
)" + std::string(kSourcePlugin) + R"(print -r -- "$PATH" > "$HOME/path-set"
)");
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(testing::readFile(home.at("path-set")),
              home.at("first") + ":" + home.at(".local/bin") + ":/usr/bin\n");
}

TEST(ZshPlugin, RunsOnlyTheInstalledHelperNeverOneFromPath) {
    PluginHome home(/*withHelper=*/false);
    testing::makeDirectory(home.at("bin"));
    testing::writeFile(home.at("bin/hush-warden-shell-helper"),
                       "#!/bin/sh\ntouch \"$HOME/from-path\"\nprintf 'HUSHWARDEN2\\0G\\0PLANTED\\0x\\0\\0'\n", 0700);
    const ShellRun run = home.run("PATH=\"$HOME/bin:$PATH\"\n" + std::string(kSourcePlugin) +
                                  "cd a\nenv -0 > \"$HOME/env-a\"\n");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(home.exists("from-path"));
    EXPECT_FALSE(home.savedEnvironment("a").contains("PLANTED"));
}

// ---- The completion, driven through a terminal the way Tab reaches it ---------------------

// Each line is typed with a Tab in an interactive zsh (on a pseudo-terminal from zsh/zpty)
// that loaded the completion system and then sourced the plugin, in the order of a .zshrc
// with the startup block at its end, so the plugin registers the installed completion (and,
// as a probe, a completer for "probe" that changes folder and back).
// compadd is wrapped to log every word offered, into one file per line; Tab is bound to
// a widget that completes and then leaves a .done file, so the next keys wait for it.
// $HOME/setup, when there is one, is the user's own line before the plugin.
constexpr const char* kCompletionDriver = R"zsh(
zmodload zsh/zpty || exit 2
zpty hw zsh -f -i || exit 2
zpty -w hw "PS1='> '; autoload -Uz compinit; compinit -u -D"
[[ -r $HOME/setup ]] && zpty -w hw "$(<$HOME/setup)"
zpty -w hw "source \"\$HOME/.config/hush-warden/hush-warden.plugin.zsh\""
zpty -w hw 'compadd() { if (( ! ${@[(I)-[OAD]]} )); then local -a w; builtin compadd -O w "$@"; (( ${#w} )) && print -rl -- $w >> $_log; fi; builtin compadd "$@"; }'
zpty -w hw '_probe() { cd a && cd ..; compadd probed; }; compdef _probe probe'
zpty -w hw 'hw-tab() { zle hw-complete; : >> $_log.done; }; zle -C hw-complete complete-word _main_complete; zle -N hw-tab; bindkey "^I" hw-tab'
integer n=0 wait
while IFS= read -r line; do
  (( ++n ))
  zpty -w hw "_log=\$HOME/offered-$n; : >> \$_log"
  zpty -w -n hw "$line"$'\t'
  for (( wait = 0; wait < 200; wait++ )); do [[ -e $HOME/offered-$n.done ]] && break; sleep 0.05; done
  zpty -w -n hw $'\C-u'
done < "$HOME/lines"
zpty -w hw 'touch "$HOME/done"; exit'
for (( wait = 0; wait < 200; wait++ )); do [[ -e $HOME/done ]] && break; sleep 0.05; done
zpty -d hw
)zsh";

TEST(ZshCompletion, OffersTheCommandLineWordsAndRunsNothing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hush-warden ", "status\nlist\nadd\nupdate\ndelete\nhelp\n--help\n--version\n"},
        {"hush-warden st", "status\n"},
        {"hush-warden --v", "--version\n"},
        {"hush-warden add API_TOKEN ", "--global\n--folder\n"},
        // Folders only: the file beside them is not offered.
        {"hush-warden add API_TOKEN --folder an", "answers\n"},
        {"hush-warden add API_TOKEN --folder answers ", "--folder\n"},
        {"hush-warden add API_TOKEN --global ", ""},
        {"hush-warden add API_TOKEN --folder a --folder b ", "--folder\n"},
        {"hush-warden update ", ""},
        {"hush-warden list ", ""},
        // Another command's completer that changes folder: the plugin's hook runs but
        // must not ask, since no command of the user changed the shell's folder.
        {"probe ", "probed\n"},
    };
    PluginHome home;
    testing::makeDirectory(home.at(".config/hush-warden/completions"));
    testing::writeFile(home.at(".config/hush-warden/completions/_hush-warden"),
                       testing::readFile(HUSHWARDEN_ZSH_COMPLETION));
    testing::writeFile(home.at("another-file"), "");
    std::string lines;
    for (const auto& [line, offered] : cases) lines += line + "\n";
    testing::writeFile(home.at("lines"), lines);

    const ShellRun run = home.run(kCompletionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_TRUE(home.exists("done"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string offered = "offered-" + std::to_string(i + 1);
        ASSERT_TRUE(home.exists(offered)) << cases[i].first;
        EXPECT_EQ(testing::readFile(home.at(offered)), cases[i].second) << cases[i].first;
    }
    // The interactive shell asked once, at its start; completing made it ask nothing.
    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ends_with(" home shell-export0 --phase startup"));
}

// Inside a completion widget zsh's own compstate hides a plain variable of that name: a
// shell that holds one still asks at its start, and a completer that changes folder still
// makes it ask nothing.
TEST(ZshCompletion, APlainCompstateOutsideLeavesCompletionKnown) {
    PluginHome home;
    testing::writeFile(home.at("setup"), "export compstate=x");
    testing::writeFile(home.at("lines"), "probe \n");
    const ShellRun run = home.run(kCompletionDriver);
    ASSERT_EQ(run.status, 0) << run.errors;
    ASSERT_TRUE(home.exists("done"));
    EXPECT_EQ(testing::readFile(home.at("offered-1")), "probed\n");
    const auto calls = home.helperCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ends_with(" home shell-export0 --phase startup"));
}

}  // namespace
}  // namespace hushwarden
