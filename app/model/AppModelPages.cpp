#include <cstdlib>
#include <sys/stat.h>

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
    // Whatever changes what zsh makes of it: the file's identity, size and time, and ZDOTDIR.
    std::string state;
    struct stat status {};
    if (::stat((home + "/.zshenv").c_str(), &status) == 0) {
        state = std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino) + ':' +
                std::to_string(status.st_size) + ':' + std::to_string(status.st_mtim.tv_sec) + '.' +
                std::to_string(status.st_mtim.tv_nsec);
    }
    if (const char* zdotdir = std::getenv("ZDOTDIR")) state += std::string(1, '\0') + zdotdir;
    if (!zshrcSeen_ || zshrcSeen_->zshenvState != state) zshrcSeen_ = ZshrcSeen{state, installer::personsZshrc(home)};
    return UserPathPresentation::abbreviatedPath(zshrcSeen_->path, home);
}

}  // namespace hushwarden
