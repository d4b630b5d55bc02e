#include "app/installer/ShellIntegrationInstaller.h"
#include "app/installer/ZshStartupFolder.h"

#include "app/model/AppModel.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

void AppModel::clearErrorMessage() { publishError(std::nullopt); }

void AppModel::requestManagementRoute(ManagementRoute route) {
    // Always a change: a fresh identifier, so asking again for the page shown still counts.
    managementRouteRequest_ = ManagementRouteRequest::make(route);
    emit managementRouteRequestChanged();
}

void AppModel::completeFirstLaunchOnboarding() { services_->completeOnboarding(); }

ApprovedTerminal AppModel::terminalCandidate(std::string_view path) const {
    return terminals_->candidate(path);
}

std::string AppModel::zshrcPath() const {
    const std::string& home = environment_.layout.home();
    // Never waits on zsh: what it said for the files as they are now, or until it has said
    // (it is asked on a worker, and the pages are told), the receipt's or the text's.
    std::optional<std::string> known = installer::personsZshrcIfKnown(home);
    if (!known) {
        services_->learnStartupFile(home);
        known = installer::ShellIntegrationInstaller(home, std::nullopt, false).configuredZshrc();
    }
    return UserPathPresentation::abbreviatedPath(*known, home);
}

}  // namespace hushwarden
