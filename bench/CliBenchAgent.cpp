// The agent the shell benchmark talks to: the real agent server on agent.sock of a scratch
// home, and behind a test handler the real secret store on the wrapped device keys at
// the protection level asked for, holding global variables and variables limited to one
// folder. Every release is prepared and revalidated by the store as the application does;
// device-owner authentication approves at once (nobody sits at the benchmark), and the
// caller is not judged: hyperfine and the script are shells above the measured zsh, which
// the ancestry policy would refuse.
//
//   hw_cli_bench_agent HOME confirm|unlocked GLOBALS FOLDER SCOPED
//
// Prints "ready" once listening and serves until its standard input closes.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "app/server/AgentServer.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/store/SecureSecretStore.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"

namespace {

using namespace hushwarden;
using Level = SecretReleaseProtectionLevel;

class UnlockedSession final : public SessionLockState {
public:
    [[nodiscard]] bool isLocked() const noexcept override { return false; }
};

class ApprovingAuthenticator final : public DeviceOwnerAuthenticator {
protected:
    void evaluate(const AuthenticationPrompt&) override {}
};

class StoreHandler final : public AgentRequestHandler {
public:
    StoreHandler(SecureSecretStore& store, std::string home) : store_(store), home_(std::move(home)) {}

    void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) override {
        AgentResponse response;
        try {
            // The peer's folder as its own path: a /proc text names this process's view.
            const ScopedDirectory folder = ScopedDirectory::resolvingUserPath(
                std::filesystem::read_symlink("/proc/" + std::to_string(peer.pid()) + "/cwd").string(), home_);
            auto release = store_.prepareShellRelease(request.phase, request.selectedNames, folder, "bench",
                                                      [] {}, [folder] { return folder; });
            response.success = true;
            response.records.emplace();
            if (release) {
                store_.revalidateShellRelease(release->authorization);
                response.records = std::move(release->records);
            }
        } catch (const std::exception& error) {
            response = AgentResponse::refusal(error.what());
        }
        reply.send(std::move(response));
    }

private:
    SecureSecretStore& store_;
    std::string home_;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 6) {
        std::fputs("usage: hw_cli_bench_agent HOME confirm|unlocked GLOBALS FOLDER SCOPED\n", stderr);
        return 2;
    }
    try {
        const std::string home = argv[1];
        const Level level = std::string(argv[2]) == "unlocked" ? Level::whileUnlocked : Level::requireConfirmation;
        const int globals = std::stoi(argv[3]);
        const ScopedDirectory folder = ScopedDirectory::resolvingUserPath(argv[4], home);
        const int scoped = std::stoi(argv[5]);

        const HushwardenPaths::Layout layout(home);
        namespace fs = std::filesystem;
        fs::create_directories(layout.supportRootDirectory());
        for (const std::string& path : {home + "/.local", home + "/.local/share", layout.supportRootDirectory()}) {
            fs::permissions(path, fs::perms::owner_all);
        }
        UnlockedSession session;
        ApprovingAuthenticator authenticator;
        FileItemStore items(SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()));
        WrappedDeviceKeyBackend deviceKeys(SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()), session,
                                           wrappedKeysIn(items, deviceKeyItemServices));
        SecureSecretStore store(items, deviceKeys, authenticator,
                                SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory()));
        if (level == Level::whileUnlocked) store.setReleaseProtection(level, "bench");
        std::vector<SecretCreationRequest> requests;
        for (int i = 1; i <= globals + scoped; ++i) {
            SecretCreationRequest request;
            const bool global = i <= globals;
            request.name = (global ? "GLOBAL_" : "SCOPED_") + std::to_string(global ? i : i - globals);
            // A typical token: 48 characters.
            request.value = SecretBytes::copyOf(std::string(48, static_cast<char>('a' + i % 26)));
            if (!global) request.accessPolicy = SecretAccessPolicy::exactDirectories({folder});
            requests.push_back(std::move(request));
        }
        (void)store.batchImport(requests, "bench", [] {});

        AgentServer server(std::make_shared<StoreHandler>(store, home), std::make_shared<SerialThreadExecutor>(),
                           AgentServerOptions::forLayout(layout));
        server.start();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        server.stop();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hw_cli_bench_agent: %s\n", error.what());
        return 1;
    }
}
