#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/authorization/CodeSignatureIdentity.h"
#include "core/authorization/CodeSignatureVerifier.h"

namespace hushwarden {

// The code identities the application judges itself by at start: its own, and those of
// the helper and the tool inside its bundle, with whether the bundle carries its sealed
// manifest.
struct ApplicationCodeIdentities {
    std::optional<CodeSignatureIdentity> application;
    std::optional<CodeSignatureIdentity> shellHelper;
    std::optional<CodeSignatureIdentity> command;
    bool hasSealedManifest = false;
};

class BundleCodeIdentities final {
public:
    BundleCodeIdentities() = delete;

    static constexpr const char* shellHelperRelativePath = "Contents/Helpers/hush-warden-shell-helper";
    static constexpr const char* commandRelativePath = "Contents/Helpers/hush-warden";

    // The bundle folder that holds the running program as Contents/bin/<program>, or
    // nothing when the program runs from anywhere else (a build folder, a test).
    [[nodiscard]] static std::optional<std::string> runningBundlePath();

    // Reads the identities of the running program and of the programs in its bundle.
    // Outside a bundle every identity is absent: the development preview.
    // Each program is read once: the application's signature and the digest its manifest
    // lists come from one pass over its file.
    [[nodiscard]] static ApplicationCodeIdentities read(const CodeSignatureVerifier& verifier);
    // The same for the program running as `pid` from the bundle folder `bundle` (tests
    // run a program from a bundle of their own).
    [[nodiscard]] static ApplicationCodeIdentities readFor(const CodeSignatureVerifier& verifier,
                                                           const std::string& bundle, std::int32_t pid);
};

}  // namespace hushwarden
