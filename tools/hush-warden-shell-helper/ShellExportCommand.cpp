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
        writeAllTo(STDERR_FILENO, errorLine(waitingForApplication));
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
            awaitFirstAnswerByte(socket, start);
            return AgentProtocol::receiveResponse(socket);
        } catch (const HushwardenError& error) {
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
    const std::string line = errorLine(failure);
    try {
        writeAllTo(STDERR_FILENO, line);
    } catch (...) {
        // Nowhere left to say it; the status still tells the plugin.
    }
    return 1;
}

}  // namespace hushwarden
