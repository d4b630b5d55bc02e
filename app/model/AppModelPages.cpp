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
    // Never waits on zsh, and reads no .zshenv here: what zsh said last, or until it has said
    // (it is asked on a worker, now and then again for a file changed since, and the pages are
    // told), the receipt's.
    std::optional<std::string> known = installer::personsZshrcIfKnown(home);
    services_->learnStartupFile(home);
    if (!known) known = installer::ShellIntegrationInstaller(home, std::nullopt, false).configuredZshrc();
    return UserPathPresentation::abbreviatedPath(*known, home);
}

}  // namespace hushwarden
