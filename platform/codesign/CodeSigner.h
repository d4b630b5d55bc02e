#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"

namespace hushwarden {

// Signs programs at build time. Signing must be the last step of a build: strip or any
// later rewrite of the file removes or breaks the block.
class CodeSigner final {
public:
    CodeSigner() = delete;

    static constexpr std::size_t kMaximumProgramSize = std::size_t{1} << 30;

    // The program's bytes followed by their signature block.
    [[nodiscard]] static std::vector<unsigned char> signedBytes(std::span<const unsigned char> program,
                                                                std::string_view identifier, const P256PrivateKey& key);

    // Signs the program at path in place, atomically: the signed bytes go to a temporary
    // beside it, which takes the program's mode and is renamed over it. A file that is
    // already signed is refused (alreadySigned) rather than signed twice. Throws
    // CodeSigningError.
    static void signFile(std::string_view path, std::string_view identifier, const P256PrivateKey& key);

    // Replaces name in dir with bytes, atomically and durably (temporary, fsync, rename,
    // fsync of the folder); the temporary is removed on failure. Throws CodeSigningError.
    static void writeFileAtomically(const UniqueFd& dir, std::string_view name, std::span<const unsigned char> bytes,
                                    mode_t mode);
};

}  // namespace hushwarden
