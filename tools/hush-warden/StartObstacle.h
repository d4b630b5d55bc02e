#pragma once

#include <optional>
#include <string>

#include "core/model/HushwardenPaths.h"
#include "tools/client/SignedApplicationCheck.h"

namespace hushwarden {

// What keeps every copy of Hushwarden from starting, as the tool says it: the support folder,
// which holds the single-instance lock, open to other accounts, or that lock held by a
// program that is not the signed application. A copy started then could only refuse.
// Nothing when neither stands in the way.
[[nodiscard]] std::optional<std::string> applicationStartObstacle(const HushwardenPaths::Layout& layout,
                                                                  SignedApplicationCheck& files);

}  // namespace hushwarden
