#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/installer/ShellIntegrationInstaller.h"

namespace hushwarden::installer {

// What the application model asks of the installer: the refresh of an existing
// installation at start and the installation the user asks for. Both block and throw the
// installer's own errors; the model counts any throw as a failure.
class ShellIntegrationInstalling {
public:
    virtual ~ShellIntegrationInstalling() = default;
    [[nodiscard]] virtual RefreshOutcome refreshIfInstalled() = 0;
    // Each .zshenv left alone, where its rules or a refused rename kept the block out; the
    // rest is installed. Goes by the answers askZsh gave last.
    virtual std::vector<EnvironmentFileLeftAlone> install() = 0;
    // Whether zsh is asked before each installation (askZsh); an integration that asks it
    // nothing installs at once.
    [[nodiscard]] virtual bool asksZsh() const noexcept { return false; }
    // Asks zsh anew where a terminal's reads its startup files, waiting up to its bound, on a
    // thread that may wait; `stop` (an eventfd, or -1) once readable ends it at once.
    virtual void askZsh(int /*stop*/) {}
    // The home the integration goes into, which the paths of its errors are shown under.
    [[nodiscard]] virtual const std::string& homeDirectory() const noexcept = 0;
};

// The real installer behind that interface. Each call builds a fresh installer, so every
// installation starts from the default configuration and nothing of an earlier call stays.
class BundleShellIntegration final : public ShellIntegrationInstalling {
public:
    BundleShellIntegration(std::string home, std::function<ShellIntegrationInstaller(bool waitForZsh)> makeInstaller)
        : home_(std::move(home)), makeInstaller_(std::move(makeInstaller)) {}

    // The integration of the bundle at bundlePath into home, every copied file checked
    // against the bundle's seal and the running program's signature.
    [[nodiscard]] static std::shared_ptr<ShellIntegrationInstalling> forBundle(std::string home, std::string bundlePath);

    [[nodiscard]] RefreshOutcome refreshIfInstalled() override { return makeInstaller_(false).refreshIfInstalled(); }
    std::vector<EnvironmentFileLeftAlone> install() override { return makeInstaller_(false).install(); }
    [[nodiscard]] bool asksZsh() const noexcept override { return true; }
    void askZsh(int stop) override {
        ZshStartupProbe probe;
        probe.stop = stop;
        askZshStartupFolders(home_, probe);
    }
    [[nodiscard]] const std::string& homeDirectory() const noexcept override { return home_; }

private:
    std::string home_;
    std::function<ShellIntegrationInstaller(bool waitForZsh)> makeInstaller_;
};

}  // namespace hushwarden::installer
