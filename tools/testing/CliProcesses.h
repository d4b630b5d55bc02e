#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "tests/testkit/Processes.h"

namespace hushwarden::testing {

// What a program run to its end printed, and how it ended (-1: by a signal).
struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs a program with exactly the given environment in the given folder.
[[nodiscard]] ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                    const std::string& workingDirectory = "/");

// The stand-in application (tools/testing/CliTestApplication.cpp), serving until the
// object ends.
class TestApplication {
public:
    // prefix runs before the program (for example setpriv to change its user).
    TestApplication(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& prefix = {});
    ~TestApplication();
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;
    [[nodiscard]] bool ready() const noexcept { return ready_; }

private:
    std::optional<ForkedChild> child_;
    UniqueFd input_;
    bool ready_ = false;
};

}  // namespace hushwarden::testing
