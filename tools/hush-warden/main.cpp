// hush-warden: the management command for terminals.
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "platform/base/SecretMemory.h"
#include "tools/client/ApplicationLauncher.h"
#include "tools/client/ClientLayout.h"
#include "tools/client/RunningApplication.h"
#include "tools/client/SignedApplicationCheck.h"
#include "tools/hush-warden/HushwardenCommand.h"
#include "tools/hush-warden/StartObstacle.h"

namespace {

// The account's runtime folder, as the session gives it; none when unset or not absolute.
std::string runtimeFolder() {
    const char* path = std::getenv("XDG_RUNTIME_DIR");
    return path != nullptr && path[0] == '/' ? std::string(path) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hushwarden;
    // Started by itself to look into folders (FolderWorker): that and nothing else. Its
    // command line then reads hush-warden-folder-worker, and its name in `ps` folder-worker.
    if (argc == 1 && std::string_view(argv[0]) == FolderWorker::programName) return FolderWorker::serve();
    forbidCoreFiles();
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    StandardStreams streams;
    try {
        const HushwardenPaths::Layout layout = clientLayout();
        SystemClientClock clock;
        SignedApplicationPeerCheck peerCheck(SignedApplicationCheck::forLayout(layout));
        SystemApplicationLauncher launcher(layout, SignedApplicationCheck::forLayout(layout));
        HushwardenCommand command({.managementSocketPath = layout.managementSocketPath(),
                                   .services = ClientServices{clock, launcher, peerCheck},
                                   .clock = Date::now,
                                   .parentProcessID = {},
                                   .homeDirectory = layout.home(),
                                   .applicationRunning =
                                       [&layout] {
                                           SignedApplicationCheck files = SignedApplicationCheck::forLayout(layout);
                                           return signedApplicationHoldsInstanceLock(layout.supportRootDirectory(),
                                                                                     files);
                                       },
                                   .socketFolderPath = layout.applicationSupportDirectory(),
                                   .startObstacle =
                                       [&layout] {
                                           SignedApplicationCheck files = SignedApplicationCheck::forLayout(layout);
                                           return applicationStartObstacle(layout, files);
                                       },
                                   .supportRootPath = layout.supportRootDirectory(),
                                   // This very program started afresh under the worker's
                                   // name (it loads no toolkit), never a copy of this process:
                                   // a copy's command line would read as this command's.
                                   .folderWorkerProgram = "/proc/self/exe",
                                   .runtimeFolderPath = runtimeFolder(),
                                   .accountRuntimeFolderPath = LookLedger::accountRuntimeFolder()},
                                  streams);
        return command.main(arguments);
    } catch (const std::exception&) {
        try {
            streams.writeErr("hush-warden: The management request could not be completed.\n");
        } catch (...) {
        }
        return 70;
    }
}
