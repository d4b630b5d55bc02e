/*
 * Decides which login-item status to show and carries out a switch of the login item. setEnabled
 * reads the service's status, acts only from states that allow the change, and asks again
 * afterwards, so its result is what the service reports and not what was requested. That result is
 * raw; displayedStatus is the separate step that maps notFound for display.
 */
#include "core/model/PresentationRules.h"

#include "core/model/HushwardenError.h"

namespace hushwarden {

LaunchAtLoginServiceStatus LaunchAtLoginStatusPolicy::displayedStatus(LaunchAtLoginServiceStatus status,
                                                                      bool isInstalledInApplications) noexcept {
    if (status == LaunchAtLoginServiceStatus::notFound) {
        return isInstalledInApplications ? LaunchAtLoginServiceStatus::notRegistered
                                         : LaunchAtLoginServiceStatus::unavailable;
    }
    return status;
}

LaunchAtLoginServiceStatus LaunchAtLoginServiceController::setEnabled(bool enabled, LaunchAtLoginServicing& service,
                                                                      bool isInstalledInApplications) {
    using S = LaunchAtLoginServiceStatus;
    const S before = service.status();
    if (enabled) {
        // notFound is no bar to registering once the application is installed, in line with
        // displayedStatus, which shows that case as notRegistered.
        const bool mayRegister = before == S::notRegistered || (before == S::notFound && isInstalledInApplications);
        if (before == S::requiresApproval) {
            service.openSystemSettingsLoginItems();
        } else if (mayRegister) {
            try {
                service.registerLoginItem();
            } catch (...) {
                // The service may have registered despite reporting an error.
                const S after = service.status();
                if (after != S::enabled && after != S::requiresApproval) throw;
            }
            // Asked afresh, since both a clean return and a tolerated error can leave approval
            // pending.
            if (service.status() == S::requiresApproval) service.openSystemSettingsLoginItems();
        } else if (before != S::enabled) {
            throw HushwardenError(HushwardenError::Code::launchAtLoginUnavailable);
        }
    } else {
        if (before == S::enabled || before == S::requiresApproval) {
            try {
                service.unregisterLoginItem();
            } catch (...) {
                // The error is dropped only when the item is gone; a status such as
                // requiresApproval still rethrows it.
                if (service.status() != S::notRegistered) throw;
            }
        } else if (before != S::notRegistered) {
            throw HushwardenError(HushwardenError::Code::launchAtLoginUnavailable);
        }
    }
    return service.status();
}

}  // namespace hushwarden
