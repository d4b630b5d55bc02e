// The name rule's table against the zsh that runs here. Every name whose value the shell
// or a function it ships runs or evaluates must be refused as code; every special or
// read-only parameter of the shell or of a module it ships must be refused; and a name the
// shell holds only as a plain parameter, or only inside a widget, must be accepted unless
// the table gives the reason it is not. The names to ask about are every identifier in the
// zsh program and its modules, so a parameter a later zsh adds fails this test rather than
// slipping past the rule.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/EnvironmentVariableName.h"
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

// Every run of identifier bytes and each of its tails that could be a name: the linker
// stores "PATH" once, as the end of "MANPATH".
void addIdentifiers(const std::string& bytes, std::set<std::string>& names) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!isIdentifierByte(bytes[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < bytes.size() && isIdentifierByte(bytes[end])) ++end;
        for (std::size_t tail = at; tail < end && end - tail <= 64; ++tail) {
            if (!(bytes[tail] >= '0' && bytes[tail] <= '9')) names.insert(bytes.substr(tail, end - tail));
        }
        at = end;
    }
}

std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// The zsh program and every module under its own module path.
std::vector<std::string> zshFiles() {
    std::vector<std::string> files = {kZsh};
    std::istringstream modules(commandOutput(std::string(kZsh) +
                                             " -fc 'print -rl -- $^module_path/zsh/**/*.so(N)'"));
    for (std::string line; std::getline(modules, line);) {
        if (!line.empty()) files.push_back(line);
    }
    return files;
}

TEST(ZshParameters, NamesTheShellRunsOrHoldsAsSpecialAreRefusedAndPlainOnesAccepted) {
    struct stat info {};
    if (::stat(kZsh, &info) != 0) GTEST_SKIP() << "zsh is not installed";
    const std::vector<std::string> files = zshFiles();
    ASSERT_GT(files.size(), 20u) << "zsh's modules were not found";

    std::set<std::string> candidates;
    for (const std::string& file : files) addIdentifiers(contentsOf(file), candidates);
    testing::TempDirectory work;
    {
        std::ofstream out(work / "candidates");
        for (const std::string& name : candidates) out << name << '\n';
    }
    const std::string command = "env -i PATH=/usr/bin:/bin " + std::string(kZsh) + " -f '" +
                                HUSHWARDEN_ZSH_PARAMETER_PROBE + "' '" + work / "candidates" + "' '" + work.path() +
                                "' </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe failed: " << status;

    std::map<std::string, std::set<std::string>> found;
    std::istringstream lines(contentsOf(work / "found"));
    for (std::string name, how; lines >> name >> how;) found[name].insert(how);
    // What any zsh 5 is known to hold: the probe saw the shell, its modules, its widgets,
    // its prompt cycle and its functions, or this test would show nothing.
    for (const auto& [name, how] : std::map<std::string, std::string>{{"PATH", "special"},
                                                                      {"ERRNO", "special"},
                                                                      {"EPOCHSECONDS", "special"},
                                                                      {"HOST", "plain"},
                                                                      {"CURSOR", "in-widget"},
                                                                      {"compstate", "in-completion"},
                                                                      {"HISTSIZE", "runs"},
                                                                      {"TMOUT", "runs"},
                                                                      {"REPORTTIME", "runs"},
                                                                      {"DIRSTACKSIZE", "runs"},
                                                                      {"_insert_unicode_ready", "number"}}) {
        EXPECT_TRUE(found[name].contains(how)) << name << " " << how;
    }

    for (const auto& [name, ways] : found) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        if (ways.contains("runs") || ways.contains("number")) {
            EXPECT_EQ(reservation, NameReservation::code) << name << " runs or evaluates its value yet is not refused as code";
        } else if (ways.contains("special")) {
            EXPECT_NE(reservation, NameReservation::none) << name << " is special in zsh and not refused";
        } else {
            // Plain, or special only inside a widget, where zsh makes its own local copy:
            // the user's to take, unless the table says zsh keeps or reads it.
            EXPECT_TRUE(reservation == NameReservation::none || reservation == NameReservation::setting ||
                        reservation == NameReservation::code)
                << name << " is only a plain or widget-local parameter, yet refused as " << static_cast<int>(reservation);
        }
        // A name the table calls special must be one.
        if (reservation == NameReservation::special) {
            EXPECT_TRUE(ways.contains("special")) << name << " is refused as special but zsh holds it as a plain one";
        }
    }
}

}  // namespace
}  // namespace hushwarden
