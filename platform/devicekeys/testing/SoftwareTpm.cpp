#include "platform/devicekeys/testing/SoftwareTpm.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/UniqueFd.h"

namespace hushwarden::testing {

namespace {

// A listening TCP socket on 127.0.0.1 at port (0: any free one), or an invalid one.
UniqueFd listenOn(int port) {
    UniqueFd socketFd(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socketFd.valid()) return socketFd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socketFd.get(), 16) != 0) {
        return UniqueFd();
    }
    return socketFd;
}

int portOf(const UniqueFd& socketFd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

SoftwareTpm::SoftwareTpm() : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "hushwarden-swtpm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the software TPM");
    stateFolder_ = pattern;
    try {
        start();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(stateFolder_, ignored);
        throw;
    }
}

SoftwareTpm::~SoftwareTpm() {
    if (::getpid() != owner_) return;
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(stateFolder_, ignored);
}

void SoftwareTpm::start() {
    if (running()) return;
    // A port taken by someone else between our look and swtpm's bind ends that swtpm at
    // once; the next attempt takes other ports.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (launch()) return;
    }
    throw std::runtime_error("the software TPM did not start");
}

bool SoftwareTpm::launch() {
    // The swtpm TCTI reaches the control channel on the port after the command port. The
    // control socket is bound and listening here and handed over; swtpm binds the command
    // port itself (it takes only a connected socket for it).
    UniqueFd control;
    int port = 0;
    for (int attempt = 0; attempt < 64 && !control.valid(); ++attempt) {
        const UniqueFd probe = listenOn(0);
        port = probe.valid() ? portOf(probe) : 0;
        if (port == 0 || port == 65535) continue;
        control = listenOn(port + 1);
    }
    if (!control.valid()) throw std::runtime_error("no pair of free ports for the software TPM");

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the software TPM");
    const UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    const std::vector<std::string> arguments{
        "swtpm",
        "socket",
        "--tpm2",
        "--tpmstate",
        "dir=" + stateFolder_,
        "--server",
        "type=tcp,bindaddr=127.0.0.1,port=" + std::to_string(port),
        "--ctrl",
        "type=tcp,fd=" + std::to_string(control.get()),
        "--flags",
        "not-need-init,startup-clear",
        "--log",
        "file=" + stateFolder_ + "/log",
    };
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start the software TPM");
    if (pid == 0) {
        // The control socket goes to swtpm; the report pipe closes on a successful exec.
        (void)::fcntl(control.get(), F_SETFD, 0);
        ::execvp("swtpm", argv.data());
        const int error = errno;
        (void)!::write(reportWrite.get(), &error, sizeof error);
        ::_exit(127);
    }
    reportWrite.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        (void)::waitpid(pid, nullptr, 0);
        throw SoftwareTpmUnavailable(std::string("swtpm cannot be run: ") + std::strerror(error));
    }

    // Ready once the command port takes a connection; ended at once when its port was taken.
    // swtpm tells nobody when it listens, so the port is tried every millisecond.
    for (int waited = 0; waited < 20000; ++waited) {
        const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            pid_ = pid;
            port_ = port;
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        ::usleep(1000);
    }
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    throw std::runtime_error("the software TPM did not take connections");
}

void SoftwareTpm::stop() noexcept {
    if (!running() || ::getpid() != owner_) return;
    (void)::kill(pid_, SIGTERM);
    // A paused swtpm would keep the ending signal pending for ever.
    (void)::kill(pid_, SIGCONT);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void SoftwareTpm::pause() noexcept {
    if (running() && ::getpid() == owner_) (void)::kill(pid_, SIGSTOP);
}

void SoftwareTpm::resume() noexcept {
    if (running() && ::getpid() == owner_) (void)::kill(pid_, SIGCONT);
}

TpmAccess SoftwareTpm::access() const {
    return TpmAccess{"/dev/null", "swtpm:host=127.0.0.1,port=" + std::to_string(port_)};
}

bool SoftwareTpm::canRun() {
    static const bool runs = [] {
        try {
            const SoftwareTpm probe;
            return true;
        } catch (const SoftwareTpmUnavailable&) {
            return false;
        }
    }();
    return runs;
}

SoftwareTpm& SoftwareTpm::shared() {
    static SoftwareTpm tpm;
    return tpm;
}

bool testsSealDeviceKeysWithTpm() {
    const char* value = std::getenv("HUSHWARDEN_TEST_DEVICE_KEYS");
    return value != nullptr && std::string(value) == "tpm";
}

TpmAccess tpmUnderTest() { return testsSealDeviceKeysWithTpm() ? SoftwareTpm::shared().access() : noTpm(); }

TpmAccess noTpm() { return TpmAccess{"/nonexistent/tpmrm0", "device:/nonexistent/tpmrm0"}; }

}  // namespace hushwarden::testing
