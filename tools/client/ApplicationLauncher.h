#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/HushwardenPaths.h"
#include "tools/client/ApplicationConnection.h"
#include "tools/client/SignedApplicationCheck.h"

namespace hushwarden {

// Starts the application by its identifier, in the background, outside the caller's
// process tree. First by D-Bus activation of the name com.hushwarden.app on the session
// bus (the bus starts it with the session's environment); when no session bus can be
// reached, by a detached start of the executable that the application's own D-Bus service
// file names, after checking that it is the signed application.
//
// Nothing of the caller passes to what it starts: the shell's environment may hold
// released secrets, so the child gets a fixed allow-list of session variables and the
// account's own HOME, USER, LOGNAME and SHELL; it starts in "/", with /dev/null as its
// standard streams, no other descriptor, default signal dispositions and an empty signal
// mask, in a session of its own.
class SystemApplicationLauncher final : public ApplicationLaunching {
public:
    struct Options {
        std::string dbusSendPath = "/usr/bin/dbus-send";
        // How long the activation request may take before its process is killed.
        std::chrono::milliseconds activationLimit{2'000};
        // The environment the allow-list is taken from; by default this process's.
        const char* const* environment = nullptr;
    };

    SystemApplicationLauncher(HushwardenPaths::Layout layout, SignedApplicationCheck check);
    SystemApplicationLauncher(HushwardenPaths::Layout layout, SignedApplicationCheck check, Options options);

    void launchApplication() noexcept override;

    // The names a started application may receive from the caller's environment.
    static const std::vector<std::string_view>& allowedEnvironmentNames();
    // The allow-listed entries of `environment` plus the account's own entries and a
    // fixed PATH.
    [[nodiscard]] static std::vector<std::string> scrubbedEnvironment(const char* const* environment,
                                                                      std::string_view home);
    // The program a D-Bus service file's Exec line starts, split as the bus splits it,
    // which must be an absolute path; nothing otherwise.
    [[nodiscard]] static std::optional<std::string> executableOfServiceFile(std::string_view text);
    [[nodiscard]] static std::string serviceFilePath(const HushwardenPaths::Layout& layout);

    // The two ways, for tests: each says whether it started something (for the bus:
    // whether the request was delivered).
    [[nodiscard]] bool activateOverBus();
    [[nodiscard]] bool startExecutableDetached();

private:
    HushwardenPaths::Layout layout_;
    SignedApplicationCheck check_;
    Options options_;
};

}  // namespace hushwarden
