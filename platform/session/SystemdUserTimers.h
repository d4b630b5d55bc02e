#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/session/SdBusHandles.h"

namespace hushwarden {

// The user's service manager (org.freedesktop.systemd1 on the session bus) as far as one-off timers
// go: a transient timer starts a transient oneshot service of the same name once, at a wall-clock
// moment, whether or not the program that made it still runs. Transient units live until they have
// run, are stopped, or the user's manager ends (logout, reboot). Calls time out after two seconds;
// every failure is a std::runtime_error with a fixed sentence and no text of the caller's.
class SystemdUserTimers {
public:
    // Nothing when the bus cannot be reached. address empty: the session bus.
    [[nodiscard]] static std::unique_ptr<SystemdUserTimers> connect(const std::string& address = {});
    explicit SystemdUserTimers(sdbus::Bus bus) noexcept : bus_(std::move(bus)) {}
    SystemdUserTimers(const SystemdUserTimers&) = delete;
    SystemdUserTimers& operator=(const SystemdUserTimers&) = delete;

    // Whether a manager answers on the bus.
    [[nodiscard]] bool isAvailable();

    struct LoadedUnit {
        std::string name;
        std::string description;
    };
    // The loaded units whose names match the glob pattern, in any state.
    [[nodiscard]] std::vector<LoadedUnit> units(const std::string& pattern);

    struct OneShot {
        std::string unitStem;  // NAME: NAME.timer and NAME.service
        std::string description;
        std::int64_t secondsSince1970 = 0;  // when it fires, in whole seconds
        std::vector<std::string> command;   // program path first; all taken literally
    };
    void startOneShot(const OneShot& oneShot);
    // Stops and so unloads the unit; one that is gone already counts as stopped.
    void stop(const std::string& unitName);

    // The arguments as the manager's ExecStart keeps them: "$" doubled, so that no part of them
    // is read as a variable of the manager's environment. The program path beside them is not
    // expanded, so it keeps its "$" as written.
    [[nodiscard]] static std::vector<std::string> literalCommand(const std::vector<std::string>& command);
    // "YYYY-MM-DD HH:MM:SS UTC", the calendar expression of one moment.
    [[nodiscard]] static std::string calendarMoment(std::int64_t secondsSince1970);

private:
    sdbus::Bus bus_;
};

}  // namespace hushwarden
