#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "app/ports/ApplicationRelocationServicing.h"
#include "core/authorization/CodeSignatureIdentity.h"
#include "platform/base/UniqueFd.h"
#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

// The code identity of bundles, as relocation judges them.
class RelocationCodeVerifier {
public:
    virtual ~RelocationCodeVerifier() = default;
    // The identity of the running program, only when it runs from the bundle at
    // sourcePath and that bundle is intact as a whole.
    [[nodiscard]] virtual std::optional<CodeSignatureIdentity> sourceIdentity(const std::string& sourcePath) const = 0;
    // The identity of the bundle behind an open folder: its sealed manifest verifies and
    // matches every entry, and its program is signed with the manifest's identifier and
    // team. Nothing on any failure.
    [[nodiscard]] virtual std::optional<CodeSignatureIdentity> bundleIdentity(const UniqueFd& bundle) const = 0;
};

// The signing layer's judgement: the teams this build trusts.
class SignedBundleVerifier : public RelocationCodeVerifier {
public:
    static constexpr std::string_view programPath = "Contents/bin/Hushwarden";

    SignedBundleVerifier();  // the compiled trust anchor
    explicit SignedBundleVerifier(TrustAnchors anchors);

    [[nodiscard]] std::optional<CodeSignatureIdentity> sourceIdentity(const std::string& sourcePath) const override;
    [[nodiscard]] std::optional<CodeSignatureIdentity> bundleIdentity(const UniqueFd& bundle) const override;

protected:
    [[nodiscard]] const TrustAnchors& anchors() const noexcept { return anchors_; }

private:
    TrustAnchors anchors_;
};

// Installs the running, signed copy as ~/Applications/Hushwarden.app: a copy staged under a
// hidden name beside the destination, checked against the running program's identity,
// moved into place without replacing anything (or, when the user confirmed it, swapped
// with the earlier copy in one step), checked again, and undone when that check fails.
// A destination that is a link or another kind of file is refused, as is one that a
// running process executes from; the running copy itself is never replaced. Holds no state
// between calls.
class SystemApplicationRelocationService final : public ApplicationRelocationServicing {
public:
    static constexpr std::string_view applicationsFolderName = "Applications";
    static constexpr std::string_view bundleName = "Hushwarden.app";
    static constexpr std::string_view stagingPrefix = ".Hushwarden-install-";
    static constexpr std::string_view backupPrefix = ".Hushwarden-backup-";

    // The points of an install where a test may step in; a hook that throws fails the
    // install there as a failure of that step would.
    enum class Step {
        stagingCopied,     // the copy is complete, not yet checked
        beforePlacement,   // the staged copy passed its check
        placed,            // the copy is at the destination, not yet checked
        removingBackup,    // the installed copy passed; the earlier copy is about to go
    };
    using StepHook = std::function<void(Step)>;

    enum class DestinationState { missing, ownCopy, inUse, unsafe };

    // sourceBundlePath: the running bundle; home: whose Applications folder receives it.
    SystemApplicationRelocationService(std::string sourceBundlePath, std::string home,
                                       std::shared_ptr<const RelocationCodeVerifier> verifier,
                                       StepHook hook = nullptr);
    // The bundle that holds /proc/self/exe, the account's home and the compiled anchors.
    [[nodiscard]] static SystemApplicationRelocationService forRunningApplication();

    [[nodiscard]] const std::string& sourcePath() const noexcept { return sourcePath_; }
    [[nodiscard]] const std::string& destinationPath() const noexcept { return destinationPath_; }

    [[nodiscard]] ApplicationRelocationStatus status() const override;
    [[nodiscard]] std::optional<ApplicationRelocationStatus> statusWithoutVerification() const override;
    std::string install(bool allowReplacement) override;
    void relaunch(std::string_view installedPath, std::int32_t processIdentifier) override;

    [[nodiscard]] DestinationState inspectDestination() const;

    // The relaunch without its checks: starts the script and returns its pid (tests
    // wait for it).
    [[nodiscard]] static pid_t startRelaunchScript(std::int32_t processIdentifier, const std::string& bundlePath);
    // The script run by /bin/sh: waits up to 400 x 0.05 s for pid $1 to end, then
    // executes the program of bundle $2.
    static constexpr std::string_view relaunchScript =
        "count=0\n"
        "while kill -0 \"$1\" 2>/dev/null && [ \"$count\" -lt 400 ]; do\n"
        "  /bin/sleep 0.05\n"
        "  count=$((count + 1))\n"
        "done\n"
        "exec \"$2/Contents/bin/Hushwarden\"";

private:
    std::optional<UniqueFd> openApplicationsFolder(bool create) const;
    DestinationState inspect(const UniqueFd& applications) const;
    // The status the paths alone decide (the running copy is the installed one, or cannot
    // be installed); nothing when it depends on what is at the destination.
    std::optional<ApplicationRelocationStatus> statusByPaths() const;
    static ApplicationRelocationStatus statusFor(DestinationState state);
    [[noreturn]] void refuse() const;
    void step(Step s) const {
        if (hook_) hook_(s);
    }

    std::string sourcePath_;       // canonical: links resolved
    std::string home_;
    std::string destinationPath_;  // home/Applications/Hushwarden.app, as written
    std::shared_ptr<const RelocationCodeVerifier> verifier_;
    StepHook hook_;
};

}  // namespace hushwarden
