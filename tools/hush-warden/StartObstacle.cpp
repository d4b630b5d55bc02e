#include "tools/hush-warden/StartObstacle.h"

#include <algorithm>

#include "core/model/ApplicationInstanceLock.h"
#include "core/model/ApplicationInstanceLockText.h"
#include "core/model/DataFolderText.h"
#include "tools/client/RunningApplication.h"
#include "tools/client/TerminalText.h"
#include "tools/hush-warden/HushwardenCommand.h"
#include "platform/files/FolderPermissions.h"

namespace hushwarden {

std::optional<std::string> applicationStartObstacle(const HushwardenPaths::Layout& layout,
                                                    SignedApplicationCheck& files) {
    const std::string supportRoot = layout.supportRootDirectory();
    const InstanceLockState lock = readInstanceLockState(supportRoot, files);
    // A running application that does not answer is told apart later, once it has had its time;
    // a copy that is not the signed one (a development build) is a copy all the same, as the
    // application counts it. One that runs is no start to stop, whatever its folder became since.
    if (lock.copyHolds) return std::nullopt;
    // With every data folder open beside it, as the application's alert names them.
    if (const std::vector<FolderPermissions::OpenFolder> open = DataFolderText::openFolders(supportRoot);
        FolderPermissions::modeOpenToOthers(supportRoot) && !open.empty()) {
        // The cause and what puts it right first, as the application's alert says it.
        return DataFolderText::openToOthers(DataFolderText::shown(open, layout.home()), untranslated,
                                            DataFolderText::Then::start) +
               " Until then Hushwarden cannot safely confirm it is the only running copy, so it was not started.";
    }
    if (!lock.held) return std::nullopt;
    std::vector<ApplicationInstanceLockHolder> holders;
    for (const InstanceLockState::Holder& holder : lock.holders) {
        // A process names itself: nothing in its name may steer this terminal.
        holders.push_back({.pid = holder.pid, .name = terminalSafeText(holder.name), .startTimeTicks = 0});
    }
    return "Another program holds Hushwarden's lock file, so Hushwarden was not started. " +
           ApplicationInstanceLockText::heldByOtherProgram(
               HushwardenCommand::folderText(layout.instanceLockPath(), layout.home()), holders);
}

}  // namespace hushwarden
