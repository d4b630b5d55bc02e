/*
 * Builds the real processes that the authorization tests judge: program copies, a socket that
 * plays the agent, and detached or child processes. A ShellSession starts a terminal as a
 * DetachedProcess and takes the connection that a helper below it makes to an AgentListener;
 * authorizeShellRelease then judges the helper by the process numbers of that connection. The
 * helper has to be alive while it is judged, so release comes after the verdict. Failed setup
 * steps throw, and the destructors end the processes and remove the socket.
 */
#include "core/authorization/testing/ProcessTree.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "platform/base/SystemCalls.h"
#include "platform/codesign/CodeSigner.h"

namespace hushwarden::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

// The pointers lead into texts, which has to stay alive and unchanged until the exec. The closing
// null marks the end of the list for exec, so two texts give three pointers.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// A pipe may deliver fewer bytes than asked for, so reading goes on until size is reached. An
// interrupted read is repeated; end of file or another error gives false.
bool readExactly(int fd, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string probeProgramPath() { return HUSHWARDEN_AUTHORIZATION_PROBE; }

// Signing comes last because the signature has to cover the finished copy. With a null key the
// bytes stay exactly those of the source.
void installProgram(const std::string& from, const std::string& to, const std::string& identifier,
                    const P256PrivateKey* key) {
    const UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) fail("open program");
    const std::string bytes = readAtMost(in, std::size_t{1} << 30);
    const UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!out.valid()) fail("create program copy");
    writeAll(out, bytes);
    // The mode passed to open is narrowed by the umask and has no effect on a file that already
    // exists; this sets 0755 in both cases.
    if (::fchmod(out.get(), 0755) != 0) fail("chmod program copy");
    if (key != nullptr) CodeSigner::signFile(to, identifier, *key);
}

// Turns the first letter of the marker from h to H in place, so the file keeps its size and its
// other bytes. pwrite takes its own offset, which matters because the read before it has moved the
// file position.
void alterMarkerByte(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid()) fail("open program to alter");
    const std::string bytes = readAtMost(file, std::size_t{1} << 30);
    const std::size_t at = bytes.find("hushwarden-probe-patchable-marker");
    if (at == std::string::npos) fail("no marker in program");
    if (::pwrite(file.get(), "H", 1, static_cast<off_t>(at)) != 1) fail("alter program");
}

TrustAnchors anchorsOf(const std::vector<const P256PrivateKey*>& keys) {
    std::vector<P256PublicKey> publicKeys;
    for (const P256PrivateKey* key : keys) publicKeys.push_back(key->publicKey());
    return TrustAnchors(std::move(publicKeys));
}

// Within single quotes a shell takes everything literally except the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again, so it's becomes
// 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

AgentListener::AgentListener(std::string path) : path_(std::move(path)) {
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison leaves room for the terminating zero, which the copy below includes. Linux
    // has 108 bytes here, so the longest path is 107.
    if (!socket_.valid() || path_.size() >= sizeof address.sun_path) fail("socket");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails when the path already exists, so two listeners cannot share one; the destructor
    // frees the path again.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    // Helpers of another user must reach us too, so that our checks, not the socket's
    // mode, refuse them.
    if (::chmod(path_.c_str(), 0777) != 0 || ::listen(socket_.get(), 8) != 0) fail("listen");
}

AgentListener::~AgentListener() { ::unlink(path_.c_str()); }

// Takes one connection and the line its peer sends, with its own and its parent's process number.
// pid and uid come from the kernel, as they were when the peer connected; only the parent's number
// is taken from the text, so 41 40 gives 40. A timeout or a line without a space gives nullopt.
// The timeout applies to each wait, not to the call as a whole.
std::optional<AgentListener::Connection> AgentListener::accept(int timeoutMilliseconds) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMilliseconds) != 1) return std::nullopt;
    Connection connection;
    connection.socket = UniqueFd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.socket.valid()) return std::nullopt;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connection.socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    connection.pid = credentials.pid;
    connection.uid = credentials.uid;
    std::string line;
    char c = 0;
    pollfd readable{connection.socket.get(), POLLIN, 0};
    // Reading single bytes leaves whatever follows the newline in the socket. A peer that closes
    // or falls silent ends the loop as well, and what has arrived by then is parsed.
    while (line.size() < 64 && ::poll(&readable, 1, timeoutMilliseconds) == 1 &&
           ::read(connection.socket.get(), &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    connection.parentPid = std::stoi(line.substr(space + 1));
    return connection;
}

// Forks twice and lets the middle process exit at once, so the program is adopted by init or a
// subreaper and does not have the test as its parent. The grandchild sends its pid through
// announce and then waits on go until this side holds a descriptor for it.
DetachedProcess::DetachedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                 const std::string& workingDirectory) {
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = environment;
    // Both lists are built before the fork, because allocating memory is not among the calls the
    // child may make.
    std::vector<char*> argvPointers = pointersTo(arguments);
    std::vector<char*> environmentPointers = pointersTo(variables);
    int announce[2];
    int go[2];
    if (::pipe2(announce, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) fail("pipe");

    const pid_t middle = ::fork();
    if (middle < 0) fail("fork");
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 1);
        const pid_t self = ::getpid();
        char byte = 0;
        const int quiet = ::open("/dev/null", O_RDWR);
        if (::write(announce[1], &self, sizeof self) != sizeof self || ::read(go[0], &byte, 1) != 1 ||
            ::chdir(workingDirectory.c_str()) != 0 || quiet < 0 || ::dup2(quiet, 0) < 0 || ::dup2(quiet, 1) < 0 ||
            ::dup2(quiet, 2) < 0) {
            ::_exit(126);
        }
        ::execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    ::close(announce[1]);
    ::close(go[0]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // The write end was closed above so that this read can end: if the second fork failed, no
    // process holds that end any more and the read gives false. That is also why the middle
    // process's status needs no look.
    const bool announced = readExactly(announce[0], &pid_, sizeof pid_);
    ::close(announce[0]);
    if (announced) {
        // Held before the program starts, so the descriptor names this very process.
        pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    }
    const char byte = 'g';
    // Success means that the grandchild was released, not that the program runs. A failing chdir
    // or execve ends it later with 126 or 127 and is not reported here.
    const bool started = announced && pidfd_.valid() && ::write(go[1], &byte, 1) == 1;
    ::close(go[1]);
    if (!started) fail("start detached process");
}

DetachedProcess::~DetachedProcess() { finish(2'000); }

// A process descriptor becomes readable when its process ends, so this first gives the program
// time to finish by itself. After that it kills through the descriptor, which cannot hit another
// process that got the same number, and waits once more. The wait can thus take twice the timeout.
// A second call returns at once.
void DetachedProcess::finish(int timeoutMilliseconds) {
    if (!pidfd_.valid()) return;
    pollfd ended{pidfd_.get(), POLLIN, 0};
    if (::poll(&ended, 1, timeoutMilliseconds) != 1) {
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        (void)::poll(&ended, 1, timeoutMilliseconds);
    }
    pidfd_.reset();
}

// The group is set on both sides of the fork since either may run first, and the destructor
// signals the group by this number. An empty argv throws before anything is forked. A failed exec
// is not reported here; waitUntilRunning shows whether the program has started.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) : program_(argv.at(0)) {
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers = pointersTo(arguments);
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // A group of its own, so that ending it ends whatever it started too.
        ::setpgid(0, 0);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

// The kill comes before the reaping: until waitpid collects the child its number stays taken, so
// the signal cannot reach a foreign group.
ChildProcess::~ChildProcess() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool ChildProcess::waitUntilRunning(int timeoutMilliseconds) const {
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    // The kernel ends this text with a newline, so the expected name has one too:
    // /tmp/hushwarden-helper gives hushwarden-help and a newline.
    const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
    // The name the exec gives: the file's, cut to the kernel's 15 bytes.
    const std::string name = program_.substr(program_.rfind('/') + 1).substr(0, 15) + "\n";
    char target[4096];
    // An exec sends the parent no event: the child's exe link is looked at until it changes,
    // and then its name, which the exec sets later.
    for (int waited = 0; waited < timeoutMilliseconds; waited += 5) {
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The link holds the resolved path, so program_ has to be absolute and free of symbolic
        // links. Comparing only the start still matches when the kernel appends a note that the
        // file was deleted. readlink writes no terminating zero, hence the explicit length.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).starts_with(program_)) {
            const UniqueFd file(::open(comm.c_str(), O_RDONLY | O_CLOEXEC));
            const ssize_t got = file.valid() ? ::read(file.get(), target, sizeof target) : -1;
            if (got > 0 && std::string(target, static_cast<std::size_t>(got)) == name) return true;
        }
        ::usleep(5'000);
    }
    return false;
}

// Collects standard output only. This side closes its write end first, or the loop would never see
// the end of the file, and it reads everything before waiting, so a program with much output
// cannot block on a full pipe. The exit status is dropped: a program that could not be started
// gives an empty text.
std::string outputOf(const std::vector<std::string>& argv) {
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers = pointersTo(arguments);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) fail("pipe");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        ::dup2(output[1], 1);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// The shell line is passed as one argument between prefix and suffix, so a prefix that ends in -c
// makes it the command. The environment is built from nothing, which keeps the test's own
// variables out, and ZDOTDIR makes zsh read its start-up files from the given home. connection_ is
// empty if no helper connects in time.
ShellSession::ShellSession(AgentListener& listener, const ShellSessionOptions& options)
    : terminal_(
          [&] {
              std::vector<std::string> argv = options.terminalPrefix;
              argv.push_back(options.shellLine);
              argv.insert(argv.end(), options.terminalSuffix.begin(), options.terminalSuffix.end());
              return argv;
          }(),
          {"PATH=/usr/bin:/bin", "HOME=" + options.home, "ZDOTDIR=" + options.home, "SHELL=/usr/bin/zsh", "TERM=dumb",
           "LC_ALL=C"},
          options.workingDirectory),
      connection_(listener.accept()) {}

// Closing the connection first lets a helper that waits for its end exit, and the shell and
// terminal above it can then finish by themselves. In the other order, finish would wait out its
// timeout and kill the terminal.
void ShellSession::release() {
    connection_.reset();
    terminal_.finish();
}

// Both verdicts are worked out each time: the policy is asked even when the helper's signature
// does not match, so a test can tell which of the two refused. The parent's number passed to the
// policy is the one the helper reported.
ReleaseAuthorization authorizeShellRelease(const CodeSignatureVerifier& verifier,
                                           const CodeSignatureIdentity& application,
                                           const ShellAuthorizationPolicy& policy,
                                           const AgentListener::Connection& helper, uid_t owner,
                                           const std::string& installedHelperPath,
                                           const std::set<RequirementData>& approvedTerminals,
                                           std::shared_ptr<JudgedRunningCode> judged) {
    const bool helperMatches =
        verifier.peerMatchesTeamComponent(helper.pid, ApplicationSigningPolicy::shellHelperIdentifier, application);
    const LinuxProcessInspector inspector(verifier, std::move(judged));
    return ReleaseAuthorization{
        helperMatches,
        policy.authorize(helper.pid, helper.parentPid, owner, installedHelperPath, approvedTerminals, inspector)};
}

}  // namespace hushwarden::testing
