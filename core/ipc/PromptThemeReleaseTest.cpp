// A release into a shell whose prompt theme keeps pieces of code in plain globals. Every
// theme zsh ships is set up before the stream reader, as a .zshrc would have it, and its
// own globals are released with values that run a command if they are ever expanded: none
// runs, the shell says which names it left alone, and the rest of the release arrives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

constexpr const char* kDriver = HUSHWARDEN_PROMPT_THEME_DRIVER;

std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

std::string contentsOrEmpty(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? testing::readFile(path) : std::string();
}

std::vector<std::string> shippedThemes() {
    const testing::TempDirectory temp;
    testing::Pipe out = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        if (::dup2(out.write.get(), 1) < 0) return 126;
        ::execl(HUSHWARDEN_ZSH, "zsh", "-fc", "autoload -Uz promptinit; promptinit; print -r -- $prompt_themes",
                static_cast<char*>(nullptr));
        return 127;
    });
    out.write.reset();
    const std::string listed = testing::readAll(out.read);
    child.wait();
    return wordsOf(listed);
}

struct ThemeRun {
    std::string theme;
    testing::TempDirectory home;
    std::optional<testing::ForkedChild> driver;
};

// Each theme in a shell of its own, all at once: one takes a few seconds of waiting on
// its terminal, little of it work.
void startDriver(ThemeRun& run, bool control) {
    run.driver.emplace(testing::ForkedChild::start([&] {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) return 126;
        const std::string home = run.home.path();
        char pathVariable[] = "PATH=/usr/bin:/bin";
        char* const environment[] = {pathVariable, nullptr};
        std::vector<std::string> arguments = {"zsh", "-f", kDriver, HUSHWARDEN_EXPORT_STREAM_READER, home, run.theme};
        if (control) arguments.emplace_back("control");
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execve(HUSHWARDEN_ZSH, argv.data(), environment);
        return 127;
    }));
}

TEST(PromptThemeRelease, AThemesOwnGlobalsAreLeftAloneAndTheRestIsExported) {
    const std::vector<std::string> themes = shippedThemes();
    ASSERT_GT(themes.size(), 10u) << "promptinit offered no themes";

    std::vector<ThemeRun> runs(themes.size());
    for (std::size_t i = 0; i < themes.size(); ++i) {
        runs[i].theme = themes[i];
        startDriver(runs[i], false);
    }
    // The harness sees a run: adam2's prompt_char, assigned by hand, runs at the next prompt.
    ThemeRun control;
    control.theme = "adam2";
    startDriver(control, true);

    std::size_t themesWithGlobals = 0;
    for (ThemeRun& run : runs) {
        ASSERT_EQ(run.driver->wait(), 0) << run.theme << ": the shell did not go through its steps";
        const std::string home = run.home.path();
        EXPECT_EQ(contentsOrEmpty(home + "/ran"), "") << run.theme << ": a released value ran";
        EXPECT_EQ(contentsOrEmpty(home + "/status"), "0\n") << run.theme;

        const std::vector<std::string> released = wordsOf(contentsOrEmpty(home + "/released"));
        const std::string said = contentsOrEmpty(home + "/said");
        if (released.empty()) {
            EXPECT_EQ(said, "") << run.theme;
        } else {
            ++themesWithGlobals;
            // One line, however many names and streams, naming each of them.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << run.theme << ": " << said;
            const std::vector<std::string> named = wordsOf(said.substr(said.rfind(':') + 1));
            EXPECT_EQ(std::set<std::string>(named.begin(), named.end()),
                      std::set<std::string>(released.begin(), released.end()))
                << run.theme;
        }
        const auto environment = testing::environmentOf(contentsOrEmpty(home + "/env"));
        EXPECT_EQ(environment.contains("HWT_GLOBAL") ? environment.at("HWT_GLOBAL") : "", "g") << run.theme;
        EXPECT_EQ(environment.contains("HWT_SCOPED") ? environment.at("HWT_SCOPED") : "", "s") << run.theme;
        for (const std::string& name : released) {
            EXPECT_FALSE(environment.contains(name)) << run.theme << ": " << name << " was exported";
        }
    }
    EXPECT_GE(themesWithGlobals, 3u) << "the themes made no globals to release";

    ASSERT_EQ(control.driver->wait(), 0);
    EXPECT_NE(contentsOrEmpty(control.home.path() + "/ran").find("prompt_char\n"), std::string::npos);
}

}  // namespace
}  // namespace hushwarden
