#include "tools/hush-warden-shell-helper/ShellExportCommand.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "core/ipc/SelectorFile.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/DataFolderText.h"
#include "platform/files/FolderPermissions.h"
#include "core/ipc/ShellExportStream.h"
#include "platform/base/SystemCalls.h"
#include "tools/client/TerminalText.h"

namespace hushwarden {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// What was dropped of the terminal's input.
enum class TypedAhead {
    nothing,
    wholeLines,  // ended with a line end: its echo left the cursor at the start of a line
    partLine,    // letters and no line end after them: the cursor stands after their echo
};

// Drops what was typed into the shell's terminal and not yet read, and says how it ended.
// Only as the terminal's foreground: a process behind it that touched its settings would be
// stopped (SIGTTOU), and keys typed there are not this shell's to read anyway.
TypedAhead dropTypedAhead() {
    const UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!terminal.valid()) return TypedAhead::nothing;
    const int fd = terminal.get();
    if (::tcgetpgrp(fd) != ::getpgrp()) return TypedAhead::nothing;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return TypedAhead::nothing;
    int pending = 0;
    // A line begun and not ended is not counted while lines are edited by the terminal: it is
    // counted with that editing off for the moment of the look.
    termios counting = saved;
    counting.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    counting.c_cc[VMIN] = 1;
    counting.c_cc[VTIME] = 0;
    const bool switched = (saved.c_lflag & ICANON) != 0 && ::tcsetattr(fd, TCSANOW, &counting) == 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
    // Its last byte says where the echo left the cursor. It is read, not only counted (and may
    // hold anything the person typed, so it is wiped), up to the terminal's own line limit.
    char last = '\n';
    if (pending > 0) {
        std::array<char, 4096> typed{};
        const ssize_t got = ::read(fd, typed.data(), typed.size());
        if (got > 0) last = typed[static_cast<std::size_t>(got) - 1];
        if (got > 0 && got == static_cast<ssize_t>(typed.size())) last = 'x';  // more than a line: unknown
        ::explicit_bzero(typed.data(), typed.size());
    }
    (void)::tcflush(fd, TCIFLUSH);
    if (switched) (void)::tcsetattr(fd, TCSANOW, &saved);
    if (pending <= 0) return TypedAhead::nothing;
    // Without echo nothing of it was shown.
    if ((saved.c_lflag & ECHO) == 0) return TypedAhead::wholeLines;
    return last == '\n' || last == '\r' ? TypedAhead::wholeLines : TypedAhead::partLine;
}

// Whether keys typed into the shell's terminal and not read yet left its cursor after their
// echo, where a line written to that terminal now would be glued to them. Nothing typed, or
// only whole lines, leaves the cursor at a line's start, and a line break there would be an
// empty line. The keys stay where they are: they belong to the shell.
bool echoLeftCursorMidLine() {
    // Only a line written to the shell's own terminal can be glued to the echo of keys typed
    // there: standard error must be that terminal (TIOCGSID answers only for one's own).
    const int fd = STDERR_FILENO;
    pid_t session = 0;
    if (::ioctl(fd, TIOCGSID, &session) != 0 || session != ::getsid(0)) return false;
    // Touching its settings from behind the foreground would stop this process (SIGTTOU).
    if (::tcgetpgrp(fd) != ::getpgrp()) return false;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0 || (saved.c_lflag & ECHO) == 0) return false;
    int whole = 0;
    int all = 0;
    if ((saved.c_lflag & ICANON) == 0) {
        // Keys are not gathered into lines: whether the last was a line end cannot be told
        // without reading it, so any key counts.
        if (::ioctl(fd, FIONREAD, &all) != 0) return false;
        return all > 0;
    }
    // While lines are edited the count holds whole lines only; with the editing off for the
    // moment of a look it holds every key. More keys than whole lines: a line begun and not
    // ended. (Switching back makes what was typed so far a line of its own, which the
    // terminal no longer lets the person erase into; zsh's line editor reads it as typed.)
    if (::ioctl(fd, FIONREAD, &whole) != 0) return false;
    termios counting = saved;
    counting.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    counting.c_cc[VMIN] = 1;
    counting.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &counting) != 0) return false;
    if (::ioctl(fd, FIONREAD, &all) != 0) all = 0;
    (void)::tcsetattr(fd, TCSANOW, &saved);
    return all > whole;
}

}  // namespace

ShellReleasePhase ShellExportCommand::phaseOf(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "shell-export0") return ShellReleasePhase::startup;
    if (arguments.size() == 3 && arguments[0] == "shell-export0" && arguments[1] == "--phase") {
        if (arguments[2] == "startup") return ShellReleasePhase::startup;
        if (arguments[2] == "chpwd") return ShellReleasePhase::directoryChange;
    }
    throw HushwardenError(HushwardenError::Code::malformedRequest);
}

std::optional<std::string> ShellExportCommand::openDataFoldersText() const {
    if (dataFolders_.supportRoot.empty()) return std::nullopt;
    const std::vector<FolderPermissions::OpenFolder> open = DataFolderText::openFolders(dataFolders_.supportRoot);
    if (open.empty()) return std::nullopt;
    return DataFolderText::openToOthers(DataFolderText::shown(open, dataFolders_.home));
}

std::string ShellExportCommand::errorLine(std::string_view message) {
    return "hush-warden-shell-helper: " + std::string(message) + "\n";
}

void ShellExportCommand::sayWaiting() {
    if (std::exchange(saidWaiting_, true)) return;
    try {
        // Keys typed meanwhile stand echoed where the line would start: it starts below them.
        writeAllTo(STDERR_FILENO, (echoLeftCursorMidLine() ? "\n" : "") + errorLine(waitingForApplication));
    } catch (...) {
        // Only words.
    }
}

void ShellExportCommand::awaitFirstAnswerByte(const UniqueFd& socket, std::chrono::steady_clock::time_point start) {
    if (saidWaiting_) return;
    const auto left = duration_cast<milliseconds>(start + waitingNoticeAfter - services_.clock.now());
    pollfd ready{socket.get(), POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&ready, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
    } while (result < 0 && errno == EINTR);
    // Readable, closed or broken: the receive tells which. Only a wait that ran out is said.
    if (result == 0) sayWaiting();
}

AgentResponse ShellExportCommand::requestShellExport(ShellReleasePhase phase, const std::vector<std::string>& names) {
    const auto start = services_.clock.now();
    const auto deadline = start + totalWaitLimit;
    const bool supportRootOpen =
        !dataFolders_.supportRoot.empty() && FolderPermissions::modeOpenToOthers(dataFolders_.supportRoot).has_value();
    std::optional<HushwardenError> kept;
    for (int attempt = 1; attempt <= ConnectionSchedule::maximumAttempts; ++attempt) {
        bool requestSent = false;
        bool personAsked = false;
        std::optional<decltype(services_.clock.now())> answerBy;
        try {
            const auto left = duration_cast<milliseconds>(deadline - services_.clock.now());
            if (left.count() <= 0) break;
            const SocketTimeouts timeouts{.receive = std::min<milliseconds>(receiveTimeout, left), .send = sendTimeout};
            const UniqueFd socket = connectToApplicationOnce(agentSocketPath_, timeouts, services_.peerCheck);
            AgentRequest request;
            request.claimedShellPID = static_cast<std::int32_t>(::getppid());
            request.phase = phase;
            request.selectedNames = names;
            AgentProtocol::sendRequest(socket, request);
            requestSent = true;
            answerBy = services_.clock.now() + timeouts.receive;
            awaitFirstAnswerByte(socket, start);
            // Told that the person is being asked, the helper has stopped looking at the time
            // (that first byte ended the look) and waits for them. The socket's time-out counts
            // each read anew: the answer is awaited until the time an answer without the notice
            // would have been, not a whole time-out more.
            return AgentProtocol::receiveResponse(socket, [&] {
                personAsked = true;
                const auto stillOpen = duration_cast<milliseconds>(*answerBy - services_.clock.now());
                UnixSocket::configure(socket, std::max(stillOpen, milliseconds(1)), std::nullopt);
            });
        } catch (const HushwardenError& error) {
            // The application said that it asks the person, and the wait for the answer ran out (a
            // password prompt left unanswered to its limit, which runs from a moment after the
            // request): the agent was there, and the terminal is told what did happen. A connection
            // that ended before that time (the application killed at its prompt) says no such thing.
            if (personAsked && error.code() == HushwardenError::Code::socket && answerBy &&
                services_.clock.now() >= *answerBy) {
                throw HushwardenError::unauthorized(promptNotAnswered);
            }
            kept = LocalAgentConnectionFailurePolicy::preferredError(kept, error);
        } catch (const std::exception&) {
            kept = LocalAgentConnectionFailurePolicy::preferredError(kept, std::nullopt);
        }
        if (requestSent || attempt == ConnectionSchedule::maximumAttempts) break;
        if (attempt == 1 && !supportRootOpen) services_.launcher.launchApplication();
        const milliseconds wait = ConnectionSchedule::waitAfterFailedAttempt(attempt);
        if (services_.clock.now() + wait >= deadline) break;
        services_.clock.sleep(wait);
    }
    throw LocalAgentConnectionFailurePolicy::finalError(kept);
}

int ShellExportCommand::run(const std::vector<std::string>& arguments) {
    std::string failure;
    try {
        const ShellReleasePhase phase = phaseOf(arguments);
        if (::getppid() < 2) throw HushwardenError::unauthorized("the helper has no shell parent");
        // Only this folder's own file: a parent's selector selects nothing here.
        const std::vector<std::string> names = SelectorFile::read(".");
        if (phase == ShellReleasePhase::directoryChange && names.empty()) {
            // Nothing to ask for: the empty stream, without a word to the application.
            const SecretBytes empty = ShellExportProtocol::encode({});
            writeAllTo(STDOUT_FILENO, empty.expose());
            return 0;
        }
        std::optional<AgentResponse> answered;
        try {
            answered.emplace(requestShellExport(phase, names));
            // The password prompt took the keyboard from this terminal as it came up: keys the
            // person typed here meanwhile may be half a command (its first letters here, the
            // rest gone to the prompt), which the next line would join. None of it runs. Keys
            // typed for this terminal that the prompt itself dropped, as it took the keyboard,
            // are said the same way, and once with the rest.
            const TypedAhead dropped = answered->ownerAsked ? dropTypedAhead() : TypedAhead::nothing;
            if (dropped != TypedAhead::nothing || answered->typedKeysDropped) {
                try {
                    // The line starts on a line of its own, not after the echo of letters typed
                    // with no line end.
                    writeAllTo(STDERR_FILENO,
                               (dropped == TypedAhead::partLine ? "\n" : "") + errorLine(typedAheadDropped));
                } catch (...) {
                    // Only words.
                }
            }
        } catch (const HushwardenError& error) {
            // No agent, and folders the application reads are open: it starts none over them.
            // The sentence is made of fixed words and the folders as shell words, which hold
            // no control or format character.
            std::optional<std::string> openFolders;
            if (error.code() == HushwardenError::Code::localAgentUnavailable) openFolders = openDataFoldersText();
            if (!openFolders) throw;
            failure = std::move(*openFolders);
        }
        if (!answered) {
            // The failure is said below.
        } else if (const AgentResponse& response = *answered; !response.success) {
            failure = std::string(sentence(HushwardenError::Code::unauthorized)) +
                      (response.message ? terminalSafeText(*response.message) : std::string("the request was denied"));
        } else {
            const std::vector<ShellExportRecord> none;
            const SecretBytes stream = ShellExportProtocol::encode(response.records ? *response.records : none);
            // A line the application has for the person (a folder that only seems to be
            // the one a variable was chosen for): beside the stream, never in it.
            if (response.message) {
                try {
                    writeAllTo(STDERR_FILENO, errorLine(terminalSafeText(*response.message)));
                } catch (...) {
                    // Only words; the stream still goes out.
                }
            }
            writeAllTo(STDOUT_FILENO, stream.expose());
            return 0;
        }
    } catch (const FixedMessageError& error) {
        failure = error.what();
    } catch (const std::exception&) {
        failure = sentence(HushwardenError::Code::malformedRequest);
    }
    // Keys typed meanwhile stand echoed where the line would start, as for the waiting line.
    const std::string line = (echoLeftCursorMidLine() ? "\n" : "") + errorLine(failure);
    try {
        writeAllTo(STDERR_FILENO, line);
    } catch (...) {
        // Nowhere left to say it; the status still tells the plugin.
    }
    return 1;
}

}  // namespace hushwarden
