#pragma once

#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "platform/devicekeys/TpmAccess.h"

namespace hushwarden::testing {

// swtpm could not be started here (not installed): the one reason a TPM test may skip.
class SoftwareTpmUnavailable final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A TPM 2.0 of its own for a test: swtpm on 127.0.0.1, its state in a private folder that
// lives as long as this object. The listening sockets are bound here, before swtpm starts,
// and handed to it, so the TPM takes connections at once and no port is raced for. Two
// objects are two computers: their TPMs have different seeds.
class SoftwareTpm {
public:
    // Started. Throws SoftwareTpmUnavailable when swtpm cannot be run.
    SoftwareTpm();
    ~SoftwareTpm();
    SoftwareTpm(const SoftwareTpm&) = delete;
    SoftwareTpm& operator=(const SoftwareTpm&) = delete;

    // Ends swtpm and waits for it; its state stays. start() runs it again on that state
    // (on new ports: take access() again).
    void stop() noexcept;
    void start();
    [[nodiscard]] bool running() const noexcept { return pid_ > 0; }

    // A TPM that stops answering: swtpm is stopped (SIGSTOP) but not ended, so connections
    // are still taken and no command is ever answered. resume() lets it go on.
    void pause() noexcept;
    void resume() noexcept;

    // The TPM as the backend reaches it: a device path this user can open (the usability
    // check) and the swtpm TCTI on this TPM's ports.
    [[nodiscard]] TpmAccess access() const;

    // Whether swtpm runs here (tried once per program): the one reason a TPM test skips.
    [[nodiscard]] static bool canRun();

    // One TPM for a whole test program, started on first use and ended when it exits: for
    // the suites that run once with every device key sealed by a TPM.
    [[nodiscard]] static SoftwareTpm& shared();

private:
    // One start on fresh ports: false when swtpm ended before taking connections.
    [[nodiscard]] bool launch();

    std::string stateFolder_;
    pid_t pid_ = -1;
    pid_t owner_;  // the process that started it; a forked child never ends it
    int port_ = 0;
};

// True when the tests of this program run with every device key sealed by a TPM: the
// environment variable HUSHWARDEN_TEST_DEVICE_KEYS is "tpm" (set by the test registration).
[[nodiscard]] bool testsSealDeviceKeysWithTpm();

// What tests that must never reach the computer's own TPM point the backend at: a device
// that is not there.
[[nodiscard]] TpmAccess noTpm();

// The TPM of the backends that tests of other components make: the program's software TPM
// when the tests seal device keys with a TPM, else none.
[[nodiscard]] TpmAccess tpmUnderTest();

}  // namespace hushwarden::testing
