// The name rule's table against the zsh that runs here: every parameter the shell or one
// of the modules it ships defines (set or not, at the prompt or inside a widget) must be
// refused, and every name whose value the shell runs must be refused as code. The names
// to ask about are every identifier in the zsh program and its modules, so a parameter a
// later zsh adds fails this test rather than slipping past the rule.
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

TEST(ZshParameters, EveryNameTheShellDefinesOrRunsIsRefusedForItsReason) {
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
    // What any zsh 5 is known to hold: the probe saw the shell, its modules, its widgets
    // and its prompt cycle, or this test would show nothing.
    for (const auto& [name, how] : std::map<std::string, std::string>{{"PATH", "defined"},
                                                                      {"ERRNO", "defined"},
                                                                      {"EPOCHSECONDS", "defined"},
                                                                      {"CURSOR", "in-widget"},
                                                                      {"compstate", "in-completion"},
                                                                      {"HISTSIZE", "runs"},
                                                                      {"TMOUT", "runs"},
                                                                      {"REPORTTIME", "runs"},
                                                                      {"DIRSTACKSIZE", "runs"}}) {
        EXPECT_TRUE(found[name].contains(how)) << name << " " << how;
    }

    for (const auto& [name, ways] : found) {
        const NameReservation reservation = ZshParameterNamePolicy::reservation(name);
        EXPECT_NE(reservation, NameReservation::none) << name << " is zsh's own and not refused";
        if (ways.contains("runs")) {
            EXPECT_EQ(reservation, NameReservation::code) << name << " runs its value yet is not refused as code";
        }
    }
}

}  // namespace
}  // namespace hushwarden
