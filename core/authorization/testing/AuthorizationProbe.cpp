// A small program that plays every role in the real process trees of the authorization
// tests: the helper that connects to the agent, a terminal that runs a shell on a new
// pseudo-terminal, and a wrapper process with a chosen name. Signed copies of it stand in
// for the shipped programs.
//
//   probe connect SOCKET             connect, send "pid ppid\n", wait until the peer closes
//   probe terminal PROGRAM ARGS...   run PROGRAM as the session leader of a new pty
//   probe wrap NAME PROGRAM ARGS...  rename this process (comm) to NAME ("-": keep), run PROGRAM, wait
//
// Built with HUSHWARDEN_PROBE_VERIFIES (the copy the build signs itself), it also checks
// code identities against the team compiled into it:
//   probe identity                   print this program's own verified identity
//   probe sealed-identity BUNDLE     the same, only when BUNDLE's manifest seals this program
//   probe check-peer PID IDENTIFIER  print whether PID is our team's IDENTIFIER
//   probe own-identity-reads THREADS how many times verifiers read this program to find
//                                    its own identity (see countOwnIdentityReads)

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifdef HUSHWARDEN_PROBE_VERIFIES
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/authorization/CodeSignatureVerifier.h"
#include "platform/codesign/CompiledTrustAnchor.h"
#include "platform/codesign/VerificationCache.h"
#endif

namespace {

// Tests rewrite one byte of this text in a signed copy: the program still runs, but its
// signature no longer matches its bytes.
volatile const char kPatchableMarker[] = "hushwarden-probe-patchable-marker";

int connectAndWait(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(path) >= sizeof address.sun_path) return 2;
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    const std::string line = std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 4;
    char byte = 0;
    while (::read(fd, &byte, 1) > 0) {
    }
    return 0;
}

int waitFor(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int runTerminal(char** command) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return 2;
    const char* slaveName = ::ptsname(master);
    if (slaveName == nullptr) return 2;
    const std::string slavePath = slaveName;
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::setsid();
        const int slave = ::open(slavePath.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        if (slave > 2) ::close(slave);
        ::execv(command[0], command);
        ::_exit(127);
    }
    // Drain the terminal so the shell never blocks on output; EIO once the last writer
    // has closed the slave side.
    char buffer[4096];
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
    return waitFor(child);
}

int runWrapped(const char* name, char** command) {
    if (std::strcmp(name, "-") != 0) ::prctl(PR_SET_NAME, name, 0, 0, 0);
    const pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::execv(command[0], command);
        ::_exit(127);
    }
    return waitFor(child);
}

#ifdef HUSHWARDEN_PROBE_VERIFIES
void printIdentity(const std::optional<hushwarden::CodeSignatureIdentity>& identity) {
    if (!identity) {
        std::puts("none");
        return;
    }
    std::printf("%s %s\n", identity->identifier.c_str(), identity->teamIdentifier.value_or("-").c_str());
}

// A verification that reads a program through to its end asks its cache's clock once
// whether the result may be kept. This clock never allows it, so every verifier sharing
// the cache reads the program itself, and the calls count those reads.
std::atomic<int> programReads{0};

std::optional<timespec> neverSettledClock() noexcept {
    programReads.fetch_add(1);
    return std::nullopt;
}

// Prints the reads after one verifier was asked for the own identity five times and
// checked five peers, after a second verifier was asked once, and after a third was asked
// for the first time from `threads` threads at once; then whether every answer was one
// and the same identity.
int countOwnIdentityReads(int threads) {
    using hushwarden::CodeSignatureIdentity;
    using hushwarden::CodeSignatureVerifier;
    if (threads < 1) return 64;
    const auto cache = std::make_shared<hushwarden::VerificationCache>(256, &neverSettledClock);
    const auto freshVerifier = [&] { return CodeSignatureVerifier(hushwarden::compiledTrustAnchors(), cache); };

    const CodeSignatureVerifier first = freshVerifier();
    const std::optional<CodeSignatureIdentity> identity = first.currentProcessIdentity();
    bool same = identity.has_value();
    for (int i = 0; i < 4; ++i) same = same && first.currentProcessIdentity() == identity;
    // The parent, the unsigned test, is refused before its file is read through.
    for (int i = 0; i < 5; ++i) {
        same = same && !first.peerMatchesCurrentTeamComponent(::getppid(), "com.hushwarden.app");
    }
    const int afterFirst = programReads.load();

    same = same && freshVerifier().currentProcessIdentity() == identity;
    const int afterSecond = programReads.load();

    const CodeSignatureVerifier third = freshVerifier();
    std::vector<std::optional<CodeSignatureIdentity>> answers(static_cast<std::size_t>(threads));
    {
        std::latch start(threads);
        std::vector<std::jthread> askers;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            askers.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = third.currentProcessIdentity();
            });
        }
    }
    for (const auto& answer : answers) same = same && answer == identity;
    std::printf("%d %d %d %s\n", afterFirst, afterSecond, programReads.load(), same ? "same" : "different");
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "marker") {
        std::puts(const_cast<const char*>(kPatchableMarker));
        return 0;
    }
    if (mode == "connect" && argc == 3) return connectAndWait(argv[2]);
    if (mode == "terminal" && argc >= 3) return runTerminal(argv + 2);
    if (mode == "wrap" && argc >= 4) return runWrapped(argv[2], argv + 3);
#ifdef HUSHWARDEN_PROBE_VERIFIES
    const hushwarden::CodeSignatureVerifier verifier;
    if (mode == "identity" && argc == 2) {
        printIdentity(verifier.currentProcessIdentity());
        return 0;
    }
    if (mode == "sealed-identity" && argc == 3) {
        printIdentity(verifier.currentProcessIdentity(argv[2]));
        return 0;
    }
    if (mode == "own-identity-reads" && argc == 3) return countOwnIdentityReads(std::atoi(argv[2]));
    if (mode == "check-peer" && argc == 4) {
        std::puts(verifier.peerMatchesCurrentTeamComponent(std::atoi(argv[2]), argv[3]) ? "yes" : "no");
        return 0;
    }
#endif
    return 64;
}
