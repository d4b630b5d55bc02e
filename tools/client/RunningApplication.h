#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/SignedApplicationCheck.h"

namespace hushwarden {

// The single-instance lock in a support folder as this user's /proc shows it, each holder
// judged. Any program of any user able to open the lock file can hold it too (a `flock` in
// a script, an editor, a backup tool), and that is no running Hushwarden.
struct InstanceLockState {
    struct Holder {
        std::int32_t pid = 0;
        std::string name;  // as ps shows it
        // It runs as this user and its running file is the signed application.
        bool signedApplication = false;
    };
    bool held = false;
    // Empty while held when /proc shows this user no holder.
    std::vector<Holder> holders;
    // A holder is a copy of the application as the application itself counts copies (a
    // development build among them), or is the signed application.
    bool copyHolds = false;

    // Whether Hushwarden runs for this user: a holder is the signed application.
    [[nodiscard]] bool signedApplicationHolds() const noexcept;
};

[[nodiscard]] InstanceLockState readInstanceLockState(const std::string& supportRoot, SignedApplicationCheck& files);

[[nodiscard]] bool signedApplicationHoldsInstanceLock(const std::string& supportRoot, SignedApplicationCheck& files);

}  // namespace hushwarden
