// The shell integration installer on real files: the refresh the application runs at every
// start when nothing changed (it reads and hashes every installed file, the bundle's copies,
// and checks four signatures and the bundle's seal), a reinstall that finds everything in
// place, and a first installation into an empty home. The two programs are padded to the
// size given as the argument (MiB); the bundle is signed and sealed by a team made here.
//
// Put TMPDIR on the disk the home will live on: a first installation is mostly fsync.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "app/installer/ShellIntegrationInstaller.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/crypto/P256.h"

namespace hushwarden::installer {
namespace {

namespace fs = std::filesystem;

std::string scratchFolder(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::canonical(path).string();
}

void write(const std::string& path, const std::string& bytes, fs::perms mode) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

// A bundle whose programs are a small script followed by padding, signed and sealed.
class Bundle {
public:
    explicit Bundle(std::size_t programBytes) : root_(scratchFolder("hushwarden-installer-bench")) {
        const std::string bundle = path();
        for (const char* folder : {"", "/Contents", "/Contents/bin", "/Contents/Helpers", "/Contents/Resources"}) {
            fs::create_directory(bundle + folder);
        }
        write(bundle + "/Contents/Info.json",
              R"({"CFBundleIdentifier":"com.hushwarden.app","CFBundleShortVersionString":"1.0","CFBundleVersion":"1"})",
              fs::perms::owner_read | fs::perms::owner_write);
        const std::string program = "#!/bin/sh\nexit 0\n" + std::string(programBytes, '#');
        const auto executable = fs::perms::owner_all;
        for (const auto& [relative, identifier] :
             {std::pair{"/Contents/bin/Hushwarden", "com.hushwarden.app"},
              std::pair{"/Contents/Helpers/hush-warden-shell-helper", "com.hushwarden.Hushwarden.shell-helper"},
              std::pair{"/Contents/Helpers/hush-warden", "com.hushwarden.Hushwarden.cli"}}) {
            write(bundle + relative, program, executable);
            CodeSigner::signFile(bundle + relative, identifier, team_);
        }
        write(bundle + "/Contents/Resources/hush-warden.plugin.zsh", std::string(60'000, '#') + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
        // About what zsh compiles the plugin into.
        write(bundle + "/Contents/Resources/hush-warden.plugin.zsh.zwc", std::string(80'000, '\0'),
              fs::perms::owner_read | fs::perms::owner_write);
        write(bundle + "/Contents/Resources/_hush-warden", std::string(2'000, '#') + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
        const UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BundleManifest::seal(folder, "com.hushwarden.app", team_);
    }
    ~Bundle() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] std::string path() const { return root_ + "/Hushwarden.app"; }

    [[nodiscard]] ShellIntegrationInstaller installerFor(const std::string& home) const {
        ShellIntegrationInstaller installer(home, home + "/.zshrc");
        installer.bundlePath = path();
        // The application's cache of verified file versions, as it lives across refreshes.
        static auto cache = std::make_shared<VerificationCache>();
        auto verifier = std::make_shared<CodeSignatureVerifier>(TrustAnchors({team_.publicKey()}), cache);
        const std::string application = path() + "/Contents/bin/Hushwarden";
        const ToolSignatureCheck check(path(), verifier, [verifier, application] {
            return verifier->identity(application);
        });
        installer.stagedToolValidator = check.toolValidator();
        installer.sealedResourceValidator = check.resourceValidator();
        installer.systemZshenvFiles = {};
        installer.temporaryDirectory = root_;
        return installer;
    }

private:
    P256PrivateKey team_ = P256PrivateKey::generate();
    std::string root_;
};

std::string emptyHome() {
    const std::string home = scratchFolder("hushwarden-installer-home");
    fs::create_directories(home + "/.local/share/Hushwarden");
    for (const char* folder : {"/.local", "/.local/share", "/.local/share/Hushwarden"}) {
        fs::permissions(home + folder, fs::perms::owner_all);
    }
    return home;
}

std::size_t programBytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) << 20; }

void BM_RefreshFindsCurrent(benchmark::State& state) {
    const Bundle bundle(programBytes(state));
    const std::string home = emptyHome();
    const ShellIntegrationInstaller installer = bundle.installerFor(home);
    installer.install();
    for (auto _ : state) {
        if (installer.refreshIfInstalled() != RefreshOutcome::current) state.SkipWithError("not current");
    }
    fs::remove_all(home);
}

void BM_ReinstallChangesNothing(benchmark::State& state) {
    const Bundle bundle(programBytes(state));
    const std::string home = emptyHome();
    const ShellIntegrationInstaller installer = bundle.installerFor(home);
    installer.install();
    for (auto _ : state) installer.install();
    fs::remove_all(home);
}

void BM_FirstInstallation(benchmark::State& state) {
    const Bundle bundle(programBytes(state));
    for (auto _ : state) {
        state.PauseTiming();
        const std::string home = emptyHome();
        const ShellIntegrationInstaller installer = bundle.installerFor(home);
        state.ResumeTiming();
        installer.install();
        state.PauseTiming();
        fs::remove_all(home);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_RefreshFindsCurrent)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReinstallChangesNothing)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstInstallation)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hushwarden::installer
