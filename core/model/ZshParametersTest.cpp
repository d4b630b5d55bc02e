// The name rule's table against the zsh that runs here. Every name whose value the shell
// or a function it ships runs, evaluates, or writes into or sources as a file must be
// refused as code; every special or read-only parameter of the shell or of a module it
// ships must be refused; a name the shell holds only as a plain parameter, or only inside
// a widget, must be accepted unless its entry in the table states why it is not; and a
// plain string zsh sets before the startup files run must be refused or replaced by the
// stream reader, never kept quietly. The names to ask about are every identifier in the
// zsh program, its modules and the functions it ships, so a parameter a later zsh adds
// fails this test rather than slipping past the rule. What the shipped functions read is
// taken from their text (ShippedFunctionReads, held to the table by ZshFunctionReadsTest):
// the shells here release only what that does not already refuse.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/testing/ReservedTable.h"
#include "core/model/testing/ShippedFunctionReads.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

constexpr const char* kZsh = "/usr/bin/zsh";

std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool isIdentifierByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every run of identifier bytes and, for a program's bytes, each of its tails that could
// be a name: the linker stores "PATH" once, as the end of "MANPATH".
enum class Tails { no, yes };
void addIdentifiers(const std::string& bytes, std::set<std::string>& names, Tails tails) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!isIdentifierByte(bytes[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < bytes.size() && isIdentifierByte(bytes[end])) ++end;
        const std::size_t last = tails == Tails::yes ? end : at + 1;
        for (std::size_t tail = at; tail < last && end - tail <= 64; ++tail) {
            if (!(bytes[tail] >= '0' && bytes[tail] <= '9')) names.insert(bytes.substr(tail, end - tail));
        }
        at = end;
    }
}

// The functions zsh ships: every word outside completion, where a prompt theme or a widget
// may read any global; the parameters a completion function expands.
void addFunctionWords(std::set<std::string>& names) {
    std::istringstream folders(testing::commandOutput(std::string(kZsh) +
                                             " -fc 'print -rl -- ${(M)fpath:#*/zsh/(functions|$ZSH_VERSION/functions)(|/*)}'"));
    const std::regex expanded(R"(\$\{?[#+=~^]*(\([^)]*\))?([A-Za-z_][A-Za-z0-9_]*))");
    for (std::string folder; std::getline(folders, folder);) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            if (!entry.is_regular_file() || entry.path().extension() == ".zwc") continue;
            const std::string text = contentsOf(entry.path());
            if (folder.find("/Completion") == std::string::npos) {
                addIdentifiers(text, names, Tails::no);
            } else {
                for (std::sregex_iterator at(text.begin(), text.end(), expanded), end; at != end; ++at) {
                    names.insert((*at)[2]);
                }
            }
        }
    }
}

// The zsh program and every module under its own module path.
std::vector<std::string> zshFiles() {
    std::vector<std::string> files = {kZsh};
    std::istringstream modules(testing::commandOutput(std::string(kZsh) +
                                             " -fc 'print -rl -- $^module_path/zsh/**/*.so(N)'"));
    for (std::string line; std::getline(modules, line);) {
        if (!line.empty()) files.push_back(line);
    }
    return files;
}

using testing::kReservedTable;
using testing::ReservedTableEntry;
using testing::statedReason;

bool isPattern(std::string_view pattern) { return pattern.starts_with('*') || pattern.ends_with('*'); }

bool readWhereItCanRun(const testing::FunctionReads& reads, const std::string& name) {
    const auto found = reads.find(name);
    return found != reads.end() &&
           std::any_of(found->second.begin(), found->second.end(),
                       [](const auto& way) { return way.first != testing::ReadWay::data; });
}

std::string kindName(NameReservation kind) {
    switch (kind) {
        case NameReservation::none: return "none";
        case NameReservation::ours: return "ours";
        case NameReservation::special: return "special";
        case NameReservation::setting: return "setting";
        case NameReservation::code: return "code";
    }
    return "?";
}

TEST(ZshParameters, NamesTheShellRunsOrHoldsAsSpecialAreRefusedAndPlainOnesAccepted) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
    const std::vector<std::string> files = zshFiles();
    ASSERT_GT(files.size(), 20u) << "zsh's modules were not found";

    std::set<std::string> candidates;
    for (const std::string& file : files) addIdentifiers(contentsOf(file), candidates, Tails::yes);
    addFunctionWords(candidates);
    // What the functions zsh ships read, from their text.
    const testing::FunctionReads functionReads = testing::readShippedFunctions(testing::commandOutput(
        std::string("env -i PATH=/usr/bin:/bin ") + kZsh + " -f '" + HUSHWARDEN_ZSH_FUNCTION_TOKENIZER + "' </dev/null"));
    ASSERT_TRUE(functionReads.contains("debug_fd")) << "the functions zsh ships were not read";
    testing::TempDirectory work;
    {
        std::ofstream out(work / "candidates");
        for (const std::string& name : candidates) out << name << '\n';
        // Released: what the table accepts, and what it refuses as code only because a
        // shell was seen to run it. The rest is never released: the functions' text or a
        // stated reason shows why it is refused, and some of it (a hook list) would stop
        // the hooks that show what runs.
        std::ofstream held(work / "held");
        for (const std::string& name : candidates) {
            const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
            const bool shownOnlyByAShell = reservation == NameReservation::code &&
                                           ZshParameterNamePolicy::reservedNames().contains(name) &&
                                           statedReason(name).empty() && !readWhereItCanRun(functionReads, name);
            if (reservation != NameReservation::none && !shownOnlyByAShell) held << name << '\n';
        }
    }
    const std::string probeWork = work / "probe";
    ASSERT_EQ(::mkdir(probeWork.c_str(), 0700), 0);
    const std::string command = "env -i PATH=/usr/bin:/bin " + std::string(kZsh) + " -f '" +
                                HUSHWARDEN_ZSH_PARAMETER_PROBE + "' '" + work / "candidates" + "' '" + work / "held" +
                                "' '" + probeWork + "' '" + HUSHWARDEN_ZSH_PROBE_READER + "' </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed: " << status;

    std::map<std::string, std::set<std::string>> found;
    std::istringstream lines(contentsOf(probeWork + "/found"));
    for (std::string name, how; lines >> name >> how;) found[name].insert(how);
    // What any zsh 5 is known to hold: the probe saw the shell, its modules, its widgets,
    // its prompt cycle and its mail check, and it reached the completion system (kill and
    // git checkout through _call_program, ls through _tags, logger -t through the argument spec
    // _logger builds with USER in it, Ctrl-X Ctrl-R), the beginning-search widgets at a
    // fresh prompt, run-help and zsh-mime-handler, where the names assigned by hand ran; or
    // this test would show nothing. USER, assigned by hand, runs there; released, it is
    // refused, so the same value never reaches that spec from a stream.
    for (const auto& [name, how] : std::multimap<std::string, std::string>{{"PATH", "special"},
                                                                           {"ERRNO", "special"},
                                                                           {"EPOCHSECONDS", "special"},
                                                                           {"HOST", "plain"},
                                                                           {"HOST", "start-plain"},
                                                                           {"HOST", "replaced"},
                                                                           {"CURSOR", "in-widget"},
                                                                           {"compstate", "in-completion"},
                                                                           {"HISTSIZE", "runs"},
                                                                           {"TMOUT", "runs"},
                                                                           {"REPORTTIME", "runs"},
                                                                           {"DIRSTACKSIZE", "runs"},
                                                                           {"MAIL", "runs"},
                                                                           {"debug_fd", "runs"},
                                                                           {"_sort_tags", "runs"},
                                                                           {"_read_comp", "runs"},
                                                                           {"__savecursor", "runs"},
                                                                           {"PAGER", "runs"},
                                                                           {"USER", "runs"}}) {
        EXPECT_TRUE(found[name].contains(how)) << name << " " << how;
    }

    const auto runs = [](const std::set<std::string>& ways) { return ways.contains("runs"); };
    for (const auto& [name, ways] : found) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        if (runs(ways)) {
            EXPECT_EQ(reservation, NameReservation::code) << name << " runs or evaluates its value yet is not refused as code";
        } else if (ways.contains("special")) {
            EXPECT_NE(reservation, NameReservation::none) << name << " is special in zsh and not refused";
        } else if (reservation != NameReservation::none && !functionReads.contains(name)) {
            // Plain, or special only inside a widget, where zsh makes its own local copy:
            // the user's to take, unless a shipped function reads it or the table says why
            // not.
            EXPECT_FALSE(statedReason(name).empty())
                << name << " is only a plain or widget-local parameter, yet refused as " << kindName(reservation)
                << " with no reason stated";
        }
        // A plain string zsh has set when the plugin's release runs reaches the shell or is
        // refused: never stored, imported and listed only to be left out of every release.
        if (ways.contains("start-plain") && reservation == NameReservation::none) {
            EXPECT_TRUE(ways.contains("replaced")) << name << " is accepted, yet the reader keeps zsh's own value";
        }
    }
    // Every entry is shown by the shell or the functions' text, or says why it is there.
    for (const ReservedTableEntry& entry : kReservedTable) {
        if (entry.accepted || isPattern(entry.pattern) || entry.kind == NameReservation::ours) continue;
        const std::string name(entry.pattern);
        const std::set<std::string>& ways = found[name];
        if (entry.kind == NameReservation::special) {
            EXPECT_TRUE(ways.contains("special")) << name << " is refused as special but zsh holds it as a plain one";
        } else if (entry.kind == NameReservation::code && entry.because.empty()) {
            EXPECT_TRUE(runs(ways) || ways.contains("special") || readWhereItCanRun(functionReads, name))
                << name << " is refused as code, yet nothing ran its value and no reason is stated";
        } else if (entry.kind == NameReservation::setting && entry.because.empty()) {
            EXPECT_TRUE(functionReads.contains(name))
                << name << " is refused as a setting, yet no function reads it and no reason is stated";
        }
    }
}

}  // namespace
}  // namespace hushwarden
