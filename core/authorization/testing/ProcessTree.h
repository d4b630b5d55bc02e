#pragma once

// Real process trees for the authorization tests and the benchmark: a terminal started
// apart from the test's own ancestry (whose shells would otherwise count as nested), a
// zsh on its pseudo-terminal, and a helper that connects back over a unix socket.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/authorization/CodeSignatureIdentity.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/authorization/ShellAuthorizationPolicy.h"
#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"

namespace hushwarden::testing {

// The probe program built beside the tests (unsigned).
[[nodiscard]] std::string probeProgramPath();

// Copies a program with mode 0755 and, when a key is given, signs the copy.
void installProgram(const std::string& from, const std::string& to, const std::string& identifier = "",
                    const P256PrivateKey* key = nullptr);

// Rewrites one byte of the probe's marker text in a program file: it still runs, but no
// longer matches its signature.
void alterMarkerByte(const std::string& path);

[[nodiscard]] TrustAnchors anchorsOf(const std::vector<const P256PrivateKey*>& keys);

// Quotes a text for zsh and bash command lines.
[[nodiscard]] std::string shellQuoted(const std::string& text);

// A listening unix socket the helper connects to, as the agent's would be.
class AgentListener {
public:
    explicit AgentListener(std::string path);
    ~AgentListener();

    struct Connection {
        UniqueFd socket;
        pid_t pid = -1;        // SO_PEERCRED
        uid_t uid = 0;
        pid_t parentPid = -1;  // what the helper says its parent is
    };
    // Waits up to timeoutMilliseconds for the next helper.
    [[nodiscard]] std::optional<Connection> accept(int timeoutMilliseconds = 20'000);

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    UniqueFd socket_;
};

// A process started as a grandchild that at once loses its parent, so its ancestry is
// init (or the nearest subreaper), never the test runner and its shells. Held through a
// pidfd, so ending it can never signal a process that reused its pid.
class DetachedProcess {
public:
    DetachedProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& workingDirectory);
    ~DetachedProcess();
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Waits for the process to end; kills it after the timeout.
    void finish(int timeoutMilliseconds = 5'000);

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
};

// A direct child running a program, killed and reaped when the object ends.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Waits until the program has replaced the child's image (its exe is argv[0]).
    [[nodiscard]] bool waitUntilRunning(int timeoutMilliseconds = 5'000) const;

private:
    pid_t pid_ = -1;
    std::string program_;
};

// Runs a program to its end and returns what it printed on standard output.
[[nodiscard]] std::string outputOf(const std::vector<std::string>& argv);

// One session: terminal -> zsh -> helper, started from a zsh script line.
struct ShellSessionOptions {
    // The terminal and its arguments up to the shell; the shell line is appended.
    // For /usr/bin/script: {"/usr/bin/script", "-q", "-e", "-c"} plus "/dev/null" after.
    std::vector<std::string> terminalPrefix;
    std::vector<std::string> terminalSuffix;
    std::string shellLine;  // what zsh -c runs
    std::string workingDirectory;
    std::string home;
};

class ShellSession {
public:
    // Starts the tree and waits for the helper's connection.
    ShellSession(AgentListener& listener, const ShellSessionOptions& options);

    [[nodiscard]] bool connected() const noexcept { return connection_.has_value(); }
    [[nodiscard]] const AgentListener::Connection& helper() const { return *connection_; }
    [[nodiscard]] pid_t terminalPid() const noexcept { return terminal_.pid(); }
    [[nodiscard]] AgentListener::Connection takeConnection() { return std::move(*std::exchange(connection_, std::nullopt)); }
    void setConnection(AgentListener::Connection connection) { connection_ = std::move(connection); }

    // Lets the helper (and then the whole tree) end.
    void release();

private:
    DetachedProcess terminal_;
    std::optional<AgentListener::Connection> connection_;
};

// What the application checks for a shell release, in its order: the helper carries the
// helper's code identity of our team, then the ancestry policy.
struct ReleaseAuthorization {
    bool helperIdentityMatches = false;
    ShellAuthorizationOutcome outcome;
};
[[nodiscard]] ReleaseAuthorization authorizeShellRelease(const CodeSignatureVerifier& verifier,
                                                         const CodeSignatureIdentity& application,
                                                         const ShellAuthorizationPolicy& policy,
                                                         const AgentListener::Connection& helper, uid_t owner,
                                                         const std::string& installedHelperPath,
                                                         const std::set<RequirementData>& approvedTerminals,
                                                         std::shared_ptr<JudgedRunningCode> judged = nullptr);

}  // namespace hushwarden::testing
