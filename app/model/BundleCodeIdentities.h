#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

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
    static constexpr const char* folderWorkerRelativePath = "Contents/Helpers/hush-warden-folder-worker";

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

// The identities read on a thread of their own from the program's first moment: hashing the
// programs then overlaps the toolkit's start instead of following it. Reading a program
// opens nothing protected, so a copy may start it before it knows whether it may run.
class BundleCodeIdentitiesReadAhead final {
public:
    using Read = std::function<ApplicationCodeIdentities()>;

    // Starts `read` at once on its own thread.
    explicit BundleCodeIdentitiesReadAhead(Read read);
    // Waits for a read still running; its result is dropped.
    ~BundleCodeIdentitiesReadAhead();
    BundleCodeIdentitiesReadAhead(const BundleCodeIdentitiesReadAhead&) = delete;
    BundleCodeIdentitiesReadAhead& operator=(const BundleCodeIdentitiesReadAhead&) = delete;

    // The identities read ahead, waiting for them while they are read; once. Every later
    // call reads them again, as a later start must judge the files as they are then.
    [[nodiscard]] ApplicationCodeIdentities take();

private:
    Read read_;
    std::future<ApplicationCodeIdentities> ahead_;
    std::thread thread_;
};

}  // namespace hushwarden
