#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/base/UniqueFd.h"
#include "platform/codesign/VerificationCache.h"

namespace hushwarden {

// The verification cache of a short-lived program (the helper, the management tool),
// kept between its runs in one owner-only file of the user's data folder, so that a
// release does not hash a program that has not changed since it was last verified. The
// cache only saves time: a missing, unsafe or malformed file is an empty cache, and a
// failed save is ignored.
class VerificationCacheFile final {
public:
    VerificationCacheFile() = delete;

    static constexpr std::size_t maximumFileSize = 256 * 1024;
    static constexpr std::size_t maximumRecords = 64;

    // The cache held in name below folder (judged like every trusted file: owned by this
    // user, no group or other bits, one link, no ACL, read up to its cap).
    [[nodiscard]] static std::shared_ptr<VerificationCache> load(const UniqueFd& folder, std::string_view name);

    // Replaces the file, atomically and with mode 0600, by the cache's most recently used
    // records.
    static void save(const VerificationCache& cache, const UniqueFd& folder, std::string_view name) noexcept;
};

}  // namespace hushwarden
