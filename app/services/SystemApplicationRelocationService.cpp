#include "app/services/SystemApplicationRelocationService.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/authorization/CodeSignatureVerifier.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/Uuid.h"
#include "platform/bundle/FolderTree.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/CompiledTrustAnchor.h"
#include "platform/codesign/SignatureBlock.h"

extern char** environ;

namespace hushwarden {

namespace {

using Code = ApplicationRelocationError::Code;

constexpr std::string_view kApplicationIdentifier = HushwardenApplicationIdentity::bundleIdentifier;

std::optional<std::string> canonical(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool isDirectoryEntry(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWithAppExtension(std::string_view path) {
    if (path.size() < 4) return false;
    std::string extension(path.substr(path.size() - 4));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".app";
}

bool isInside(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

UniqueFd openFolderAt(const UniqueFd& parent, std::string_view name) {
    const std::string n(name);
    return UniqueFd(::openat(parent.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether any process we can see executes a program inside the folder. Processes of
// other users hide their exe from us; they cannot run from a folder of our home unless we
// opened it to them, and then they are no copy of ours to protect.
bool isExecutedFromInside(const std::string& folder) {
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) return false;
    UniqueFd listing(::fcntl(proc.get(), F_DUPFD_CLOEXEC, 0));
    DIR* dir = ::fdopendir(listing.get());
    if (dir == nullptr) return false;
    (void)listing.release();
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string link = std::string(name) + "/exe";
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(proc.get(), link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view path(target, static_cast<std::size_t>(n));
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
        if (isInside(path, folder)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

std::string freshName(std::string_view prefix) {
    return std::string(prefix) + Uuid::random().uuidString() + ".app";
}

}  // namespace

SignedBundleVerifier::SignedBundleVerifier() : anchors_(compiledTrustAnchors()) {}

SignedBundleVerifier::SignedBundleVerifier(TrustAnchors anchors) : anchors_(std::move(anchors)) {}

std::optional<CodeSignatureIdentity> SignedBundleVerifier::bundleIdentity(const UniqueFd& bundle) const {
    const std::optional<BundleManifest::Sealed> sealed = BundleManifest::readVerified(bundle, anchors_);
    if (!sealed || !BundleManifest::matchesBundle(*sealed, bundle)) return std::nullopt;
    const BundleEntry* entry = sealed->find(programPath);
    if (entry == nullptr || entry->type != BundleEntry::Type::file) return std::nullopt;

    const UniqueFd contents = openFolderAt(bundle, "Contents");
    if (!contents.valid()) return std::nullopt;
    const UniqueFd bin = openFolderAt(contents, "bin");
    if (!bin.valid()) return std::nullopt;
    const UniqueFd program(::openat(bin.get(), "Hushwarden", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!program.valid()) return std::nullopt;
    const std::optional<VerifiedSignature> signature = verifySignedFile(program, anchors_, nullptr);
    if (!signature || signature->identifier != sealed->signature.identifier ||
        signature->teamIdentifier != sealed->signature.teamIdentifier) {
        return std::nullopt;
    }
    return CodeSignatureIdentity{signature->identifier,
                                 std::vector<unsigned char>(signature->cdhash.begin(), signature->cdhash.end()),
                                 signature->teamIdentifier};
}

std::optional<CodeSignatureIdentity> SignedBundleVerifier::sourceIdentity(const std::string& sourcePath) const {
    const CodeSignatureVerifier verifier(anchors_, std::make_shared<VerificationCache>());
    const std::optional<CodeSignatureIdentity> running = verifier.currentProcessIdentity(sourcePath);
    if (!running) return std::nullopt;
    // The running program alone is not enough: every file of the bundle is copied, so the
    // whole bundle must still be what its manifest seals.
    const UniqueFd bundle(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bundle.valid()) return std::nullopt;
    const std::optional<CodeSignatureIdentity> whole = bundleIdentity(bundle);
    if (!whole || *whole != *running) return std::nullopt;
    return running;
}

SystemApplicationRelocationService::SystemApplicationRelocationService(
    std::string sourceBundlePath, std::string home, std::shared_ptr<const RelocationCodeVerifier> verifier,
    StepHook hook)
    : sourcePath_(canonical(sourceBundlePath).value_or(sourceBundlePath)),
      home_(std::move(home)),
      destinationPath_(home_ + "/" + std::string(applicationsFolderName) + "/" + std::string(bundleName)),
      verifier_(std::move(verifier)),
      hook_(std::move(hook)) {}

SystemApplicationRelocationService SystemApplicationRelocationService::forRunningApplication() {
    std::string bundle = canonical("/proc/self/exe").value_or(std::string());
    // .../Name.app/Contents/bin/Hushwarden: three components up.
    for (int i = 0; i < 3 && !bundle.empty(); ++i) {
        const std::size_t slash = bundle.rfind('/');
        bundle = slash == std::string::npos || slash == 0 ? std::string() : bundle.substr(0, slash);
    }
    return SystemApplicationRelocationService(bundle, HushwardenPaths::homeDirectory(),
                                              std::make_shared<SignedBundleVerifier>());
}

// The Applications folder of the home, never through a link, ours alone to change.
// Nothing when it is missing (and not to be created); throws when it cannot be used.
std::optional<UniqueFd> SystemApplicationRelocationService::openApplicationsFolder(bool create) const {
    const UniqueFd home(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home.valid()) throw std::system_error(errno, std::generic_category(), "open home");
    const std::string name(applicationsFolderName);
    UniqueFd folder = openFolderAt(home, name);
    if (!folder.valid() && errno == ENOENT) {
        if (!create) return std::nullopt;
        if (::mkdirat(home.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "mkdirat");
        }
        folder = openFolderAt(home, name);
    }
    if (!folder.valid()) throw std::system_error(errno, std::generic_category(), "open Applications");
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::system_error(EPERM, std::generic_category(), "Applications folder");
    }
    return folder;
}

SystemApplicationRelocationService::DestinationState SystemApplicationRelocationService::inspect(
    const UniqueFd& applications) const {
    const std::string name(bundleName);
    struct stat st {};
    if (::fstatat(applications.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? DestinationState::missing : DestinationState::unsafe;
    }
    // A link is refused even when it leads to a valid copy: what it names can change
    // after every check.
    if (!S_ISDIR(st.st_mode)) return DestinationState::unsafe;
    const UniqueFd bundle = openFolderAt(applications, name);
    if (!bundle.valid()) return DestinationState::unsafe;
    const std::optional<CodeSignatureIdentity> identity = verifier_->bundleIdentity(bundle);
    if (!identity || identity->identifier != kApplicationIdentifier) return DestinationState::unsafe;
    if (isExecutedFromInside(destinationPath_)) return DestinationState::inUse;
    return DestinationState::ownCopy;
}

SystemApplicationRelocationService::DestinationState SystemApplicationRelocationService::inspectDestination() const {
    try {
        const std::optional<UniqueFd> applications = openApplicationsFolder(/*create=*/false);
        return applications ? inspect(*applications) : DestinationState::missing;
    } catch (const std::system_error&) {
        return DestinationState::unsafe;
    }
}

std::optional<ApplicationRelocationStatus> SystemApplicationRelocationService::statusByPaths() const {
    if (!isDirectoryEntry(sourcePath_)) return ApplicationRelocationStatus::unavailable;
    // Canonical only when the folder itself is no link: a linked Applications folder is
    // refused like a linked destination, and must not make a copy elsewhere count as installed.
    const std::string folder = home_ + "/" + std::string(applicationsFolderName);
    const std::optional<std::string> applications =
        isDirectoryEntry(folder) ? canonical(folder) : std::optional<std::string>();
    if (applications && sourcePath_ == *applications + "/" + std::string(bundleName)) {
        return ApplicationRelocationStatus::installed;
    }
    if (!endsWithAppExtension(sourcePath_)) return ApplicationRelocationStatus::unavailable;
    // A copy into itself, or over the folder that holds the running copy, could only
    // destroy the source.
    const std::string destination =
        applications ? *applications + "/" + std::string(bundleName) : destinationPath_;
    if (isInside(destination, sourcePath_) || isInside(sourcePath_, destination)) {
        return ApplicationRelocationStatus::unavailable;
    }
    return std::nullopt;
}

ApplicationRelocationStatus SystemApplicationRelocationService::statusFor(DestinationState state) {
    switch (state) {
    case DestinationState::missing: return ApplicationRelocationStatus::readyToInstall;
    case DestinationState::ownCopy: return ApplicationRelocationStatus::replacementRequired;
    case DestinationState::inUse:
    case DestinationState::unsafe: return ApplicationRelocationStatus::unavailable;
    }
    return ApplicationRelocationStatus::unavailable;
}

ApplicationRelocationStatus SystemApplicationRelocationService::status() const {
    // The copy in ~/Applications, and a copy that cannot be installed, are told by their
    // paths: the installed bundle's files are verified only when the answer depends on them.
    if (const auto byPaths = statusByPaths()) return *byPaths;
    return statusFor(inspectDestination());
}

std::optional<ApplicationRelocationStatus> SystemApplicationRelocationService::statusWithoutVerification() const {
    if (const auto byPaths = statusByPaths()) return byPaths;
    // Without anything at the destination, or with what no verification could accept.
    try {
        const std::optional<UniqueFd> applications = openApplicationsFolder(/*create=*/false);
        if (!applications) return ApplicationRelocationStatus::readyToInstall;
        struct stat st {};
        const std::string name(bundleName);
        if (::fstatat(applications->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? ApplicationRelocationStatus::readyToInstall : ApplicationRelocationStatus::unavailable;
        }
        if (!S_ISDIR(st.st_mode)) return ApplicationRelocationStatus::unavailable;
    } catch (const std::system_error&) {
        return ApplicationRelocationStatus::unavailable;
    }
    return std::nullopt;
}

void SystemApplicationRelocationService::refuse() const {
    switch (inspectDestination()) {
    case DestinationState::unsafe: throw ApplicationRelocationError(Code::destinationUnsafe);
    case DestinationState::inUse: throw ApplicationRelocationError(Code::destinationInUse);
    case DestinationState::missing:
    case DestinationState::ownCopy: break;
    }
    throw ApplicationRelocationError(Code::sourceUnavailable);
}

std::string SystemApplicationRelocationService::install(bool allowReplacement) {
    const std::optional<ApplicationRelocationStatus> byPaths = statusByPaths();
    switch (byPaths ? *byPaths : statusFor(inspectDestination())) {
    case ApplicationRelocationStatus::installed: return destinationPath_;
    case ApplicationRelocationStatus::unavailable: refuse();
    case ApplicationRelocationStatus::replacementRequired:
        if (!allowReplacement) throw ApplicationRelocationError(Code::replacementConfirmationRequired);
        break;
    case ApplicationRelocationStatus::readyToInstall: break;
    }

    const std::optional<CodeSignatureIdentity> source = verifier_->sourceIdentity(sourcePath_);
    if (!source || source->identifier != kApplicationIdentifier || !source->teamIdentifier ||
        source->teamIdentifier->empty()) {
        throw ApplicationRelocationError(Code::sourceSignatureInvalid);
    }

    UniqueFd applications;
    try {
        applications = std::move(*openApplicationsFolder(/*create=*/true));
    } catch (const std::system_error&) {
        throw ApplicationRelocationError(Code::installationFailed);
    }
    const std::string staging = freshName(stagingPrefix);
    const std::string destination(bundleName);
    const auto removeStaging = [&] {
        try {
            FolderTree::remove(applications, staging);
        } catch (const std::system_error&) {
            // Left behind only when the folder refuses removal; the name is never reused.
        }
    };

    // Stage and check the copy beside the destination, so placing it is a rename.
    try {
        const UniqueFd sourceFolder(::open(sourcePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sourceFolder.valid()) throw std::system_error(errno, std::generic_category(), "open source");
        FolderTree::copy(sourceFolder, applications, staging);
        step(Step::stagingCopied);
    } catch (...) {
        removeStaging();
        throw ApplicationRelocationError(Code::installationFailed);
    }
    {
        const UniqueFd staged = openFolderAt(applications, staging);
        const std::optional<CodeSignatureIdentity> stagedIdentity =
            staged.valid() ? verifier_->bundleIdentity(staged) : std::nullopt;
        if (!stagedIdentity || *stagedIdentity != *source) {
            removeStaging();
            throw ApplicationRelocationError(Code::installedSignatureInvalid);
        }
    }

    // Place it. The destination is inspected again: it may have changed meanwhile, and a
    // rename that refuses to replace catches one that appears after this inspection.
    bool replaced = false;
    try {
        step(Step::beforePlacement);
        DestinationState now = inspect(applications);
        if (now == DestinationState::missing) {
            try {
                FolderTree::renameNoReplace(applications, staging, destination);
            } catch (const std::system_error& e) {
                if (e.code().value() != EEXIST) throw;
                now = inspect(applications);
                if (now == DestinationState::missing) throw;
            }
        }
        if (now != DestinationState::missing) {
            if (now == DestinationState::unsafe) throw ApplicationRelocationError(Code::destinationUnsafe);
            if (now == DestinationState::inUse) throw ApplicationRelocationError(Code::destinationInUse);
            if (!allowReplacement) throw ApplicationRelocationError(Code::replacementConfirmationRequired);
            // One step: the destination always holds a whole copy, and the earlier one
            // waits under the staging name until the new one has passed its check.
            FolderTree::exchange(applications, staging, destination);
            replaced = true;
        }
    } catch (const ApplicationRelocationError&) {
        removeStaging();
        throw;
    } catch (...) {
        removeStaging();
        throw ApplicationRelocationError(Code::installationFailed);
    }

    bool verified = false;
    try {
        step(Step::placed);
        const UniqueFd installed = openFolderAt(applications, destination);
        const std::optional<CodeSignatureIdentity> identity =
            installed.valid() ? verifier_->bundleIdentity(installed) : std::nullopt;
        verified = identity && *identity == *source;
    } catch (...) {
        verified = false;
    }

    if (verified) {
        if (replaced) {
            try {
                step(Step::removingBackup);
                FolderTree::remove(applications, staging);
            } catch (...) {
                // The install stands; a leftover earlier copy under a hidden name is harmless.
            }
        }
        return destinationPath_;
    }

    // Undo. The failed copy goes back under the staging name before it is removed, so the
    // destination never holds a half-removed bundle.
    try {
        if (replaced) {
            FolderTree::exchange(applications, staging, destination);
            removeStaging();
        } else {
            FolderTree::renameNoReplace(applications, destination, staging);
            removeStaging();
        }
    } catch (const std::system_error&) {
        // When the earlier copy could not be swapped back it stays under the staging name
        // rather than being deleted with the failed one.
        if (!replaced) {
            try {
                FolderTree::remove(applications, destination);
            } catch (const std::system_error&) {
            }
        }
    }
    throw ApplicationRelocationError(Code::installedSignatureInvalid);
}

pid_t SystemApplicationRelocationService::startRelaunchScript(std::int32_t processIdentifier,
                                                             const std::string& bundlePath) {
    // Only what a desktop program needs to reach its session: the shell or whatever
    // started us set the rest, and it must not steer the new copy.
    static constexpr std::string_view allowed[] = {"HOME",        "DISPLAY", "WAYLAND_DISPLAY",
                                                   "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                                   "XAUTHORITY",  "PATH",    "LANG",
                                                   "LC_ALL"};
    std::vector<std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::size_t equals = variable.find('=');
        if (equals == std::string_view::npos) continue;
        for (std::string_view name : allowed) {
            if (variable.substr(0, equals) == name) environment.emplace_back(variable);
        }
    }
    if (std::none_of(environment.begin(), environment.end(),
                     [](const std::string& v) { return v.starts_with("PATH="); })) {
        environment.emplace_back("PATH=/usr/bin:/bin");
    }
    std::vector<char*> envp;
    for (std::string& v : environment) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string shell = "/bin/sh";
    std::string dashC = "-c";
    std::string script(relaunchScript);
    std::string name = "hushwarden-relaunch";
    std::string pid = std::to_string(processIdentifier);
    std::string bundle = bundlePath;
    char* argv[] = {shell.data(), dashC.data(), script.data(), name.data(), pid.data(), bundle.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) throw std::system_error(ENOMEM, std::generic_category());
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw std::system_error(ENOMEM, std::generic_category());
    }
    int result = 0;
    for (int fd = 0; fd <= 2 && result == 0; ++fd) {
        result = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Its own session: the script outlives us and must not share our terminal or group. It
    // starts with no signal blocked and every signal at its default action: the application
    // blocks the termination signals in all its threads for its own watcher, and a child
    // would inherit the mask through exec and never end at a log-out's SIGTERM.
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigfillset(&defaults);
    ::sigdelset(&defaults, SIGKILL);
    ::sigdelset(&defaults, SIGSTOP);
    if (result == 0) result = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (result == 0) result = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (result == 0) {
        result = ::posix_spawnattr_setflags(&attributes,
                                            POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    pid_t child = -1;
    if (result == 0) result = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv, envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::system_error(result, std::generic_category(), "posix_spawn");
    return child;
}

void SystemApplicationRelocationService::relaunch(std::string_view installedPath, std::int32_t processIdentifier) {
    if (processIdentifier < 2) throw ApplicationRelocationError(Code::relaunchFailed);
    // Only the copy in ~/Applications is ever started, and only a real folder there.
    const std::optional<std::string> installed = canonical(std::string(installedPath));
    const std::optional<std::string> destination = canonical(destinationPath_);
    if (!installed || !destination || *installed != *destination || !isDirectoryEntry(destinationPath_)) {
        throw ApplicationRelocationError(Code::relaunchFailed);
    }
    try {
        (void)startRelaunchScript(processIdentifier, *destination);
    } catch (const std::system_error&) {
        throw ApplicationRelocationError(Code::relaunchFailed);
    }
}

}  // namespace hushwarden
