#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/translations/Translatable.h"
#include "platform/base/FixedMessageError.h"

namespace hushwarden {

enum class ApplicationRelocationStatus {
    installed,            // the running copy is the one in ~/Applications
    readyToInstall,       // nothing at the destination; an install can start
    replacementRequired,  // another copy of this application is there; replacing it needs confirmation
    unavailable,          // no install from this copy, or the destination is unsafe or in use
};

class ApplicationRelocationError final : public FixedMessageError {
public:
    enum class Code {
        sourceUnavailable,
        sourceSignatureInvalid,
        destinationUnsafe,
        destinationInUse,
        replacementConfirmationRequired,
        installationFailed,
        installedSignatureInvalid,
        relaunchFailed,
    };

    explicit ApplicationRelocationError(Code code) : FixedMessageError(sentence(code)), code_(code) {}
    [[nodiscard]] Code code() const noexcept { return code_; }

    // Marked for translation: the settings page shows the sentence in the user's language.
    static const char* sentence(Code code) noexcept {
        switch (code) {
        case Code::sourceUnavailable:
            //: Sentence: Recovery message when the running application bundle cannot be safely copied into ~/Applications.
            return translatable(
                "AppModel",
                "This Hushwarden copy cannot be installed automatically. Move it to ~/Applications in the file "
                "manager, then reopen it.");
        case Code::sourceSignatureInvalid:
            //: Sentence: Security failure shown when the running application signature cannot be validated before relocation.
            return translatable("AppModel",
                                "Hushwarden could not verify this signed copy before installing it in ~/Applications.");
        case Code::destinationUnsafe:
            //: Sentence: Security failure shown when the canonical ~/Applications destination is a symbolic link or another unsafe file type.
            return translatable(
                "AppModel",
                "The existing ~/Applications destination is not a regular app bundle. Review it in the file "
                "manager before trying again.");
        case Code::destinationInUse:
            return translatable("AppModel",
                                "The Hushwarden copy in ~/Applications is running. Quit it before trying again.");
        case Code::replacementConfirmationRequired:
            //: Sentence: Requests explicit confirmation before replacing an existing application bundle.
            return translatable("AppModel", "Confirm before replacing the existing Hushwarden copy in ~/Applications.");
        case Code::installationFailed:
            //: Sentence: Recovery message when copying the application into ~/Applications fails, including a permissions failure.
            return translatable(
                "AppModel",
                "Hushwarden could not be installed in ~/Applications. Move it there in the file manager, then "
                "reopen it.");
        case Code::installedSignatureInvalid:
            //: Sentence: Security failure shown when the copied application does not retain the expected code-signing identity.
            return translatable("AppModel",
                                "The installed copy could not be verified, so Hushwarden did not relaunch it.");
        case Code::relaunchFailed:
            //: Sentence: Recovery message when the verified installed application cannot be reopened automatically.
            return translatable(
                "AppModel",
                "Hushwarden was installed in ~/Applications, but it could not relaunch automatically. Open it "
                "there to continue.");
        }
        return translatable("AppModel", "Hushwarden could not be installed in ~/Applications.");
    }

private:
    Code code_;
};

// Moving the running copy into ~/Applications and handing over to the installed copy.
class ApplicationRelocationServicing {
public:
    virtual ~ApplicationRelocationServicing() = default;

    [[nodiscard]] virtual ApplicationRelocationStatus status() const = 0;
    // The status when telling it needs no verification of a copy already in ~/Applications
    // against its sealed manifest, which takes a while; nothing when it does. Cheap: the
    // start reads this one and leaves the verification for later, off the main thread.
    [[nodiscard]] virtual std::optional<ApplicationRelocationStatus> statusWithoutVerification() const {
        return status();
    }
    // Installs the running copy and returns the installed bundle's path. Blocking: the
    // model calls it off the main thread. Throws ApplicationRelocationError only.
    virtual std::string install(bool allowReplacement) = 0;
    // Starts the installed copy once this process (pid) has ended, without waiting for
    // it. Throws ApplicationRelocationError (relaunchFailed) only.
    virtual void relaunch(std::string_view installedPath, std::int32_t processIdentifier) = 0;
};

}  // namespace hushwarden
