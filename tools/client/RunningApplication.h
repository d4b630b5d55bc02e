#pragma once

#include <string>

#include "tools/client/SignedApplicationCheck.h"

namespace hushwarden {

// Whether Hushwarden runs for this user: a holder of the single-instance lock in
// `supportRoot`, as the kernel's list of locks names it, runs as this user and its running
// file is the signed application. Any program of any user able to open the lock file can
// hold it too (a `flock` in a script, an editor, a backup tool), and that is no running
// Hushwarden.
[[nodiscard]] bool signedApplicationHoldsInstanceLock(const std::string& supportRoot, SignedApplicationCheck& files);

}  // namespace hushwarden
