// hush-warden-shell-helper: run by the zsh plugin at every shell start and change of
// folder. It links only libc (libstdc++ is linked in statically), so a start costs little
// more than a process of its own.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/HushwardenError.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/SecretMemory.h"
#include "tools/client/ApplicationLauncher.h"
#include "tools/client/ClientLayout.h"
#include "tools/client/SignedApplicationCheck.h"
#include "tools/hush-warden-shell-helper/ShellExportCommand.h"

int main(int argc, char** argv) {
    using namespace hushwarden;
    // Released values pass through this process: never into a core file.
    forbidCoreFiles();
    // A reader that went away is a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    try {
        const HushwardenPaths::Layout layout = clientLayout();
        SystemClientClock clock;
        SignedApplicationPeerCheck peerCheck(SignedApplicationCheck::forLayout(layout));
        SystemApplicationLauncher launcher(layout, SignedApplicationCheck::forLayout(layout));
        ShellExportCommand command(layout.agentSocketPath(), ClientServices{clock, launcher, peerCheck},
                                   {layout.supportRootDirectory(), layout.home()});
        return command.run(arguments);
    } catch (const std::exception& error) {
        // Only our own fixed sentences reach the terminal, as in the command itself.
        const auto* fixed = dynamic_cast<const FixedMessageError*>(&error);
        const std::string line = ShellExportCommand::errorLine(
            fixed != nullptr ? fixed->what() : sentence(HushwardenError::Code::malformedRequest));
        (void)!::write(2, line.data(), line.size());
        return 1;
    }
}
