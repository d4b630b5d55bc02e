#pragma once

#include <string>

#include "platform/base/UniqueFd.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden::testing {

// A temporary home folder with the support root (.local/share/Hushwarden) made the way a
// real start finds it: every folder on the way owned by us and owner-only (0700). All of
// it is removed when the object ends.
class TempHome {
public:
    TempHome();

    [[nodiscard]] const std::string& path() const noexcept { return directory_.path(); }
    [[nodiscard]] std::string operator/(const std::string& relative) const { return directory_ / relative; }
    // home/.local/share/Hushwarden, absolute.
    [[nodiscard]] std::string supportRoot() const;
    // The support root opened the way the application opens it (walked from "/" without
    // following links, every folder judged), for the stores that take an open folder.
    [[nodiscard]] UniqueFd openSupportRoot() const;

private:
    TempDirectory directory_;
};

}  // namespace hushwarden::testing
