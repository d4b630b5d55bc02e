/*
 * Starts child programs for tests and connects their standard streams through pipes. One path runs
 * a program to its end, gathering output and error text until both pipes close, and then collects
 * its status. The other keeps a program running for an object's lifetime: the constructor waits
 * for its first line, and the destructor closes its input and waits for it.
 */
#include "tools/testing/CliProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace hushwarden::testing {

namespace {

// The result points into the given strings, so they must outlive it unchanged. The exec calls need
// the closing null: two texts give three entries.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                      const std::string& workingDirectory) {
    Pipe out = makePipe();
    Pipe err = makePipe();
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = environment;
    std::vector<char*> argp = pointers(arguments);
    std::vector<char*> envp = pointers(variables);
    ForkedChild child = ForkedChild::start([&] {
        if (::dup2(out.write.get(), 1) < 0 || ::dup2(err.write.get(), 2) < 0) return 126;
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::chdir(workingDirectory.c_str()) != 0) return 126;
        ::execve(argp[0], argp.data(), envp.data());
        return 127;
    });
    // While the parent holds a write end, the matching read end never reports end of file.
    out.write.reset();
    err.write.reset();
    ProgramRun run;
    // Both pipes at once, so a chatty program cannot block on the one not being read.
    pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        // The minute restarts with each poll, so it limits silence, not the total run time.
        if (::poll(fds, 2, 60'000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop;
                // the Pipe still owns the real one.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    const std::optional<int> status = child.wait();
    run.status = status ? *status : -1;
    return run;
}

TestApplication::TestApplication(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& prefix) {
    Pipe input = makePipe();
    Pipe output = makePipe();
    // With a prefix, its first entry is what gets executed, and execv does not search PATH.
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp = pointers(argv);
    child_.emplace(ForkedChild::start([&] {
        if (::dup2(input.read.get(), 0) < 0 || ::dup2(output.write.get(), 1) < 0) return 126;
        ::execv(argp[0], argp.data());
        return 127;
    }));
    input.read.reset();
    output.write.reset();
    input_ = std::move(input.write);
    std::string line;
    // If output ends before a newline, ready_ stays false and the child is left for the destructor
    // to collect.
    while (line.find('\n') == std::string::npos) {
        const std::optional<char> byte = receiveByte(output.read);
        if (!byte) return;
        line.push_back(*byte);
    }
    ready_ = line == "ready\n";
}

TestApplication::~TestApplication() {
    input_.reset();  // its end of file is the stand-in's signal to stop
    if (child_) (void)child_->wait();
}

}  // namespace hushwarden::testing
