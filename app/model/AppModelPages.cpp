#include <cstdlib>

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
    return UserPathPresentation::abbreviatedPath(environment_.layout.zshrcPath(std::getenv("ZDOTDIR")),
                                                 environment_.layout.home());
}

}  // namespace hushwarden
