#include "app/installer/ShellIntegrationInstaller.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "app/installer/InstallationRollback.h"
#include "app/installer/ShellIntegrationError.h"
#include "app/installer/ZshStartupFolder.h"
#include "core/model/HushwardenError.h"
#include "core/model/Unicode.h"
#include "core/model/Uuid.h"
#include "platform/base/SystemCalls.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;

[[noreturn]] void mismatch() { throw ShellIntegrationError(Code::invalidManagedInstallation); }

std::string_view textOf(std::span<const unsigned char> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The rule for the plugin and the completion: text a shell can source.
bool isPlainText(std::span<const unsigned char> bytes) {
    return !bytes.empty() && std::find(bytes.begin(), bytes.end(), 0) == bytes.end() && unicode::isValidUtf8(textOf(bytes));
}

// The files that are not programs: the plugin and the completion as plain text, the
// compiled plugin as zsh wrote it (binary; zsh reads its header and takes only a copy of
// its own version). What makes any of them trusted is the bundle's seal, not this.
bool isAcceptableResource(const ArtifactSpec& spec, std::span<const unsigned char> bytes) {
    if (spec.codeSigningIdentifier) return true;
    if (spec.role == kCompiledPluginRole) return !bytes.empty();
    return isPlainText(bytes);
}

// Every folder but the command's must be private: the command's is ~/.local/bin, which
// other tools share and which may be readable by others.
bool folderMustBePrivate(std::string_view role) noexcept { return role != kCommandRole; }

bool sameDigest(const FileIdentity& identity, const Sha256Digest& digest) {
    return identity.contentDigest && constantTimeEqual(*identity.contentDigest, digest);
}

struct StagedArtifact {
    ArtifactSpec spec;
    std::string path;
    std::vector<unsigned char> data;
    Sha256Digest digest{};
};

// The private folder the bundle's files are copied into before anything else happens,
// removed with everything in it when the installation ends, whatever the outcome. Only
// the names staged into it are removed, relative to the folder, so nothing a link in it
// could lead to is ever touched.
class StagingFolder {
public:
    explicit StagingFolder(const std::string& parent) {
        const std::string base = parent.empty() ? std::filesystem::temp_directory_path().string() : parent;
        path_ = InstallationFiles::standardizedPath(base) + "/hush-warden-install-stage-" +
                Uuid::random().uuidString();
        if (::mkdir(path_.c_str(), 0700) != 0) throwErrno("mkdir");
        folder_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!folder_.valid() || ::fstat(folder_.get(), &status) != 0 || status.st_uid != ::getuid() ||
            (status.st_mode & 0077) != 0) {
            (void)::rmdir(path_.c_str());
            throw ShellIntegrationError(Code::unsafeDirectory, path_);
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        if (folder_.valid()) {
            for (const std::string& name : names_) (void)::unlinkat(folder_.get(), name.c_str(), 0);
        }
        (void)::rmdir(path_.c_str());
    }

    // The path of a new file in it, to be removed with the folder.
    [[nodiscard]] std::string add(const std::string& name) {
        names_.push_back(name);
        return path_ + "/" + name;
    }

private:
    std::string path_;
    UniqueFd folder_;
    std::vector<std::string> names_;
};

// Why the file rules refused a .zshenv, as the refused path now stands. configured is the
// .zshenv's own name: a link that leads to another link is said of it.
EnvironmentFileLeftAlone leftAloneBecause(const ShellIntegrationError& error, const std::string& configured) {
    using Reason = EnvironmentFileLeftAlone::Reason;
    EnvironmentFileLeftAlone leftAlone{error.path(), Reason::unreadableText};
    if (error.code() == Code::unsafeDirectory) {
        leftAlone.reason = Reason::unsafeFolder;
        return leftAlone;
    }
    const std::optional<struct stat> status = InstallationFiles::lstatIfPresent(error.path());
    if (!status) return leftAlone;
    if (S_ISLNK(status->st_mode)) {
        if (InstallationFiles::standardizedPath(error.path()) != InstallationFiles::standardizedPath(configured)) {
            return {configured, Reason::linkToLink};
        }
        leftAlone.reason = status->st_uid != ::getuid() ? Reason::notOwned : Reason::unfollowedLink;
    } else if (!S_ISREG(status->st_mode)) {
        leftAlone.reason = Reason::notRegularFile;
    } else if (status->st_uid != ::getuid()) {
        leftAlone.reason = Reason::notOwned;
    } else if ((status->st_mode & 0022) != 0) {
        leftAlone.reason = Reason::writableByOthers;
    } else if (status->st_nlink != 1) {
        leftAlone.reason = Reason::moreThanOneName;
    }
    return leftAlone;
}

// One .zshenv's plan, or why its rules refuse it: every refusal of the plan is a file's or a
// folder's, and leaves that file alone rather than stop the installation.
struct EnvironmentPlan {
    std::string configured;
    std::optional<ZshrcPlan> plan;
    std::optional<EnvironmentFileLeftAlone> leftAlone;
    // The path the receipt lists for it: the planned file, else the refused one.
    [[nodiscard]] std::string path() const { return plan ? plan->path : leftAlone ? leftAlone->path : configured; }
};

EnvironmentPlan planEnvironment(const ZshStartupFile& file, const std::string& configured) {
    EnvironmentPlan result;
    result.configured = configured;
    try {
        result.plan = file.plan();
    } catch (const ShellIntegrationError& error) {
        if (error.code() != Code::unsafeFile && error.code() != Code::unsafeDirectory) throw;
        result.leftAlone = leftAloneBecause(error, configured);
    }
    return result;
}

// Each .zshenv's plan, the home's first; a file two names lead to is planned once, and one
// that is also the .zshrc is left alone: its text runs as both, and the block that loads the
// plugin would run in every zsh's .zshenv.
std::vector<EnvironmentPlan> planEnvironments(const std::vector<std::pair<std::string, ZshStartupFile>>& files,
                                              const std::string& zshrcPath) {
    std::vector<EnvironmentPlan> plans;
    for (const auto& [configured, file] : files) {
        EnvironmentPlan planned = planEnvironment(file, configured);
        // A link to a link that ends at a file planned already through its other name gets
        // the block there: nothing of it is left alone.
        if (planned.leftAlone && planned.leftAlone->reason == EnvironmentFileLeftAlone::Reason::linkToLink) {
            std::error_code error;
            const std::filesystem::path end = std::filesystem::canonical(configured, error);
            if (!error && std::any_of(plans.begin(), plans.end(), [&](const EnvironmentPlan& earlier) {
                    std::error_code earlierError;
                    return earlier.plan &&
                           std::filesystem::canonical(earlier.plan->path, earlierError) == end && !earlierError;
                })) {
                continue;
            }
        }
        if (planned.plan &&
            std::any_of(plans.begin(), plans.end(), [&](const EnvironmentPlan& earlier) {
                return earlier.plan && earlier.plan->path == planned.plan->path;
            })) {
            continue;
        }
        if (planned.plan && InstallationFiles::standardizedPath(planned.plan->path) ==
                                InstallationFiles::standardizedPath(zshrcPath)) {
            planned.leftAlone = EnvironmentFileLeftAlone{configured, EnvironmentFileLeftAlone::Reason::sameFileAsZshrc};
            planned.plan.reset();
        }
        plans.push_back(std::move(planned));
    }
    return plans;
}

// A commit's temporary beside a .zshenv that a cut installation left: ".NAME.UUID.new".
bool isCommitTemporaryOf(std::string_view entry, std::string_view name) {
    const std::string prefix = "." + std::string(name) + ".";
    if (!entry.starts_with(prefix) || !entry.ends_with(".new") || entry.size() != prefix.size() + 36 + 4) return false;
    const std::string_view uuid = entry.substr(prefix.size(), 36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Removes the temporaries of a .zshenv commit that a cut installation left in the folder:
// only files of ours that begin with one of our environment blocks, as every such temporary
// does, each removed only while it is still exactly what was read. What cannot be judged or
// removed stays: it is no reason to stop the installation.
void removeCutTemporaries(const InstallationFiles& files, ProjectFolderOperations& operations,
                          const OwnedDirectoryHandle& folder, const std::string& destination) {
    const std::string name = lastComponentOf(destination);
    const int listed = ::dup(folder.descriptor().get());
    if (listed < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::fdopendir(listed), ::closedir);
    if (!directory) {
        (void)::close(listed);
        return;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(directory.get())) {
        if (isCommitTemporaryOf(entry->d_name, name)) found.emplace_back(entry->d_name);
    }
    if (found.empty()) return;
    std::optional<FileSnapshot> current;
    try {
        current = InstallationFiles::snapshotFile(folder, name, destination, ZshStartupFile::kCap);
    } catch (const std::exception&) {
    }
    for (const std::string& temporary : found) {
        try {
            const std::optional<FileSnapshot> snapshot =
                InstallationFiles::snapshotFile(folder, temporary, destination, ZshStartupFile::kCap);
            if (!snapshot) continue;
            const std::string_view text = textOf(snapshot->data);
            const std::vector<std::string_view> blocks = environmentBlocks();
            // Cut before the rename, it holds the new text, our block first; cut after it, the
            // file's earlier text, which is then in the file whole below our block.
            const bool ours = std::any_of(blocks.begin(), blocks.end(),
                                          [&](std::string_view block) { return text.starts_with(block); });
            if (!ours && !(current && withoutEnvironmentBlocks(textOf(current->data)) == withoutEnvironmentBlocks(text))) {
                continue;
            }
            AtomicFileCommitter(files, {}, operations)
                .removeInstalledFileIfUnchanged(destination, folder, temporary, snapshot->fingerprint,
                                                ZshStartupFile::kCap);
        } catch (const std::exception&) {
        }
    }
}

// A folder zsh takes .zshrc from that is a link of the person's, within the home, to a
// folder of theirs (a dotfiles manager's layout): the folder it leads to, where the blocks
// are written, as a linked .zshrc is followed; any other folder as it is.
std::string followedFolderLink(const InstallationFiles& files, const std::string& folder) {
    const std::optional<struct stat> link = InstallationFiles::lstatIfPresent(folder);
    if (!link || !S_ISLNK(link->st_mode) || link->st_uid != ::getuid()) return folder;
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(folder, error);
    if (error) return folder;
    const std::string resolved = InstallationFiles::standardizedPath(
        target.is_absolute() ? target.string() : folderOf(folder) + "/" + target.string());
    if (resolved.empty() || resolved == files.homeDirectory() || !files.contains(resolved)) return folder;
    const std::optional<struct stat> led = InstallationFiles::lstatIfPresent(resolved);
    if (!led || !S_ISDIR(led->st_mode) || led->st_uid != ::getuid()) return folder;
    return resolved;
}

// The startup file an installation's receipt names, where one can be read.
std::optional<std::string> receiptsZshrc(const InstallationFiles& files, const std::string& manifest) {
    try {
        files.checkDirectoryChain(folderOf(manifest), /*finalPrivate=*/true);
        const std::optional<FileSnapshot> receipt = InstallationFiles::readSnapshot(manifest, kManifestCap);
        if (!receipt) return std::nullopt;
        std::string path = decodeManifest(receipt->data).zshIntegration.zshrcPath;
        if (path.empty()) return std::nullopt;
        return path;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<unsigned char> makeManifestData(const std::vector<StagedArtifact>& staged,
                                            const InstallationSources& sources, const ToolIdentities& identities,
                                            const std::string& zshrcPath,
                                            const std::vector<std::pair<std::string, bool>>& environmentFiles) {
    Manifest manifest;
    manifest.schemaVersion = kManifestSchemaVersion;
    manifest.integrationProtocolVersion = kIntegrationProtocolVersion;
    manifest.applicationVersion = sources.applicationVersion;
    manifest.applicationBuildVersion = sources.applicationBuildVersion;
    for (const StagedArtifact& artifact : staged) {
        Manifest::Artifact entry;
        entry.role = artifact.spec.role;
        entry.path = InstallationFiles::standardizedPath(artifact.spec.destination);
        entry.applicationVersion = sources.applicationVersion;
        entry.applicationBuildVersion = sources.applicationBuildVersion;
        if (artifact.spec.role == kShellHelperRole) entry.codeSigningIdentifier = identities.shellHelper.identifier;
        if (artifact.spec.role == kCommandRole) entry.codeSigningIdentifier = identities.command.identifier;
        entry.sha256 = lowerHex(artifact.digest);
        manifest.artifacts.push_back(std::move(entry));
    }
    manifest.zshIntegration.zshrcPath = InstallationFiles::standardizedPath(zshrcPath);
    manifest.zshIntegration.managedStanzaSHA256 = managedBlockDigest();
    // Each .zshenv with its block's digest, or alone where it was left alone.
    for (std::size_t i = 0; i < environmentFiles.size() && i < 2; ++i) {
        const auto& [path, placed] = environmentFiles[i];
        auto& zsh = manifest.zshIntegration;
        (i == 0 ? zsh.zshenvPath : zsh.zdotdirZshenvPath) = InstallationFiles::standardizedPath(path);
        if (placed) (i == 0 ? zsh.environmentStanzaSHA256 : zsh.zdotdirEnvironmentStanzaSHA256) = environmentBlockDigest();
    }
    return encodeManifest(manifest);
}

}  // namespace

std::string managedBlockDigest() { return lowerHex(Sha256::hash(kManagedBlock)); }

std::string environmentBlockDigest() { return lowerHex(Sha256::hash(kEnvironmentBlock)); }

ShellIntegrationInstaller::ShellIntegrationInstaller(std::string homeDirectory,
                                                     std::optional<std::string> configuredZshrc, bool waitForZsh)
    : paths(InstallationPaths::of(HushwardenPaths::Layout(homeDirectory))), files_(homeDirectory) {
    startupProbe.wait = waitForZsh;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') xdgConfigHome = xdg;
    const std::string& home = files_.homeDirectory();
    if (configuredZshrc) {
        configuredZshrc_ = std::move(*configuredZshrc);
    } else if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        configuredZshrc_ = HushwardenPaths::Layout(home).zshrcPath(zdotdir);
    } else if (const std::optional<std::string> folder = zshFolder(std::nullopt)) {
        configuredZshrc_ = folder == "/" ? "/.zshrc" : *folder + "/.zshrc";
    } else if (!waitForZsh) {
        // The refresh reads no .zshenv (it may lie on a share that stopped answering): the
        // receipt's, until zsh has said.
        configuredZshrc_ = receiptsZshrc(files_, paths.manifest).value_or(home + "/.zshrc");
    } else {
        configuredZshrc_ = zshrcByText(home, xdgConfigHome);
    }
    startedFolder_ = InstallationFiles::standardizedPath(folderOf(configuredZshrc_));
    if (!startedFolder_.empty() && startedFolder_ != home) {
        configuredZshrc_ = followedFolderLink(files_, startedFolder_) + "/" + lastComponentOf(configuredZshrc_);
    }
}

void ShellIntegrationInstaller::learnZshStartupFolders(const std::string& homeDirectory) {
    askZshStartupFolders(homeDirectory);
}

std::optional<std::string> ShellIntegrationInstaller::zshFolder(const std::optional<std::string>& zdotdir) const {
    std::string key = startupProbe.zsh + '\0' + std::to_string(startupProbe.bound.count()) + '\0' +
                      std::to_string(startupProbe.wait) + '\0' + zdotdir.value_or("\n") + '\0' +
                      xdgConfigHome.value_or("\n");
    if (const auto found = zshAnswers_.find(key); found != zshAnswers_.end()) return found->second;
    std::optional<std::string> answer = zshStartupFolder(startupProbe, files_.homeDirectory(), zdotdir, xdgConfigHome);
    zshAnswers_.emplace(std::move(key), answer);
    return answer;
}

ShellIntegrationInstaller ShellIntegrationInstaller::forApplicationBundle(const std::string& bundlePath) {
    ShellIntegrationInstaller installer(HushwardenPaths::homeDirectory());
    installer.bundlePath = bundlePath;
    const ToolSignatureCheck check(bundlePath);
    installer.stagedToolValidator = check.toolValidator();
    installer.sealedResourceValidator = check.resourceValidator();
    return installer;
}

InstallationSources ShellIntegrationInstaller::resolveSources() const {
    if (sources) return *sources;
    if (bundlePath.empty()) throw HushwardenError(HushwardenError::Code::missingBundledHelper);
    return InstallationSources::fromApplicationBundle(bundlePath);
}

ZshStartupFile ShellIntegrationInstaller::startupFile(ProjectFolderOperations& operations) const {
    return ZshStartupFile(files_, configuredZshrc_, installHook, beforeAppend, operations);
}

// zsh reads .zshenv from ${ZDOTDIR:-$HOME} as it starts, before any other file of the
// user's, and the rest from $ZDOTDIR as it is once .zshenv has run. A zsh started without
// ZDOTDIR in its environment (a terminal's, where only ~/.zshenv sets it) reads ~/.zshenv;
// one started with it (by `exec` in a shell that exported it, or where the session sets it)
// reads the .zshenv of the folder it names instead, and never ~/.zshenv. The block goes first
// in both: .zshrc's folder is the one ZDOTDIR names (a ~/.zshenv that names another is
// refused before this), and a zsh reads one .zshenv per start, so it runs once.
std::vector<std::string> ShellIntegrationInstaller::environmentFilePaths() const {
    const std::string folder = folderOf(configuredZshrc_);
    std::vector<std::string> files{files_.homeDirectory() + "/.zshenv"};
    if (InstallationFiles::standardizedPath(folder) != files_.homeDirectory()) files.push_back(folder + "/.zshenv");
    return files;
}

bool ShellIntegrationInstaller::startedWithZdotdirOf(const std::string& folder) const {
    const char* zdotdir = std::getenv("ZDOTDIR");
    if (zdotdir == nullptr || *zdotdir == '\0') return false;
    try {
        const std::string own =
            InstallationFiles::standardizedPath(folderOf(HushwardenPaths::Layout(files_.homeDirectory()).zshrcPath(zdotdir)));
        return !own.empty() && (own == folder || followedFolderLink(files_, own) == folder);
    } catch (const std::exception&) {
        return false;
    }
}

// The environment files must leave .zshrc where it is planned, as zsh itself reads them: a
// terminal's zsh starts without ZDOTDIR, and must end with .zshrc's folder, or with the home
// where nothing set it (the session gives it then, as it gave this process); one started by
// `exec` from a shell that exported it starts with it, and must keep it. zsh is asked as a
// terminal starts it, so its answer is the truth for terminals, and where it answered, no
// line's text counts against it. Where it did not say, an installation goes by the files' text
// as far as it can be worked out; a refresh goes by the receipt, whose files it has checked,
// and reads no text.
void ShellIntegrationInstaller::requireZshReadsStartupFile(const ZshStartupFile& zshrc, bool refreshing) const {
    const std::string& home = files_.homeDirectory();
    const std::string folder = InstallationFiles::standardizedPath(folderOf(configuredZshrc_));
    std::optional<bool> kept = true;
    const std::optional<std::string> fromTerminal = zshFolder(std::nullopt);
    if (!fromTerminal) {
        kept.reset();
    } else if (const std::string followed = followedFolderLink(files_, *fromTerminal);
               followed != folder && followed != home) {
        kept = false;
    }
    // A zsh that did not answer once is not waited for twice.
    if (kept == true && folder != home) {
        const std::optional<std::string> fromExec =
            zshFolder(execZdotdir(home, fromTerminal).value_or(startedFolder_.empty() ? folder : startedFolder_));
        if (!fromExec) {
            kept.reset();
        } else if (followedFolderLink(files_, *fromExec) != folder) {
            kept = false;
        }
    }
    if (kept == true) return;
    if (refreshing) {
        if (!kept) return;
        throw ShellIntegrationError(Code::startupFileNotRead);
    }
    if (!kept && startedWithZdotdirOf(folder)) {
        // zsh did not say, and Hushwarden was started with ZDOTDIR naming .zshrc's folder, as
        // the refusal of a line whose folder its text does not show asks: such a line is taken
        // for that folder. One whose text names another is still refused.
        std::vector<std::string> candidates = systemZshenvFiles;
        for (const std::string& own : {folder + "/.zshenv", home + "/.zshenv"}) {
            if (std::find(candidates.begin(), candidates.end(), own) == candidates.end()) candidates.push_back(own);
        }
        for (const std::string& candidate : candidates) {
            const std::optional<std::string> text = ZshStartupFile::readEnvironmentText(candidate);
            if (!text) continue;
            for (const ZdotdirAssignment& assignment : zdotdirAssignments(*text, home, xdgConfigHome)) {
                if (assignment.folder && followedFolderLink(files_, *assignment.folder) != folder) {
                    throw ShellIntegrationError(Code::startupFileNotRead, candidate, assignment.line);
                }
            }
        }
        return;
    }
    zshrc.requireStartupFileIsRead(systemZshenvFiles, xdgConfigHome, kept);
}

// Its write reports to no hook: the hook's steps are the startup file's.
ZshStartupFile ShellIntegrationInstaller::environmentFile(ProjectFolderOperations& operations,
                                                          const std::string& path) const {
    return ZshStartupFile(files_, path, {}, {}, operations, kEnvironmentBlock);
}

ToolIdentities ShellIntegrationInstaller::validateTools(const std::string& shellHelper,
                                                        const std::string& command) const {
    // No validator is no proof: nothing is trusted by its name.
    if (!stagedToolValidator) throw ShellIntegrationError(Code::invalidBundledSignature);
    return stagedToolValidator(shellHelper, command);
}

void ShellIntegrationInstaller::checkSealed(const ArtifactSpec& spec, std::span<const unsigned char> bytes) const {
    if (!sealedResourceValidator) throw ShellIntegrationError(Code::invalidBundledResource);
    sealedResourceValidator(spec.source, bytes);
}

std::vector<EnvironmentFileLeftAlone> ShellIntegrationInstaller::install(
    const std::optional<ManagedInstallationExpectation>& expecting) const {
    ProjectFolderOperations& operations = ProjectFolderOperations::system();
    const InstallationSources resolved = resolveSources();
    if (!isValidApplicationVersion(resolved.applicationVersion) || resolved.applicationBuildVersion == 0) {
        throw ShellIntegrationError(Code::invalidApplicationVersion);
    }

    StagingFolder staging(temporaryDirectory);
    const std::vector<ArtifactSpec> specs = makeArtifactSpecs(resolved, paths);
    std::vector<StagedArtifact> staged;
    for (const ArtifactSpec& spec : specs) {
        std::vector<unsigned char> bytes = InstallationFiles::readBundledFile(spec.source, spec.maximumBytes);
        if (!isAcceptableResource(spec, bytes)) throw ShellIntegrationError(Code::invalidBundledResource);
        // Every shell sources the plugin, or runs its compiled copy: they and the completion
        // are installed only as the bundle's signed manifest seals them, and so are the
        // programs.
        checkSealed(spec, bytes);
        const std::string path = staging.add(spec.role);
        InstallationFiles::writeNewFile(bytes, path, spec.permissions);
        std::optional<FileSnapshot> copy;
        try {
            copy = InstallationFiles::readSnapshot(path, spec.maximumBytes);
        } catch (const ShellIntegrationError&) {
            throw ShellIntegrationError(Code::invalidBundledResource);
        }
        if (!copy || (copy->status.st_mode & 0777) != spec.permissions) {
            throw ShellIntegrationError(Code::invalidBundledResource);
        }
        const Sha256Digest digest = Sha256::hash(copy->data);
        staged.push_back({spec, path, std::move(copy->data), digest});
    }
    const auto stagedPath = [&](std::string_view role) -> const std::string& {
        const auto found = std::find_if(staged.begin(), staged.end(),
                                        [&](const StagedArtifact& artifact) { return artifact.spec.role == role; });
        if (found == staged.end()) throw HushwardenError(HushwardenError::Code::missingBundledHelper);
        return found->path;
    };
    const ToolIdentities identities = validateTools(stagedPath(kShellHelperRole), stagedPath(kCommandRole));
    if (installHook) installHook(InstallStep{InstallStep::Kind::afterStaging, {}});

    // Planning: nothing outside the staging folder changes until the commit.
    const ZshStartupFile zshrc = startupFile(operations);
    const ZshrcPlan plan = zshrc.plan();
    requireZshReadsStartupFile(zshrc, /*refreshing=*/expecting.has_value());
    std::vector<std::pair<std::string, ZshStartupFile>> environmentFiles;
    for (const std::string& path : environmentFilePaths()) environmentFiles.emplace_back(path, environmentFile(operations, path));
    std::vector<EnvironmentPlan> environments = planEnvironments(environmentFiles, plan.path);
    std::vector<std::optional<FileSnapshot>> previous;
    for (const StagedArtifact& artifact : staged) {
        files_.checkDirectoryChain(folderOf(artifact.spec.destination), folderMustBePrivate(artifact.spec.role));
        previous.push_back(InstallationFiles::readSnapshot(artifact.spec.destination, artifact.spec.maximumBytes));
    }
    files_.checkDirectoryChain(folderOf(paths.manifest), /*finalPrivate=*/true);
    const std::optional<FileSnapshot> receipt = InstallationFiles::readSnapshot(paths.manifest, kManifestCap);

    if (expecting) {
        for (std::size_t i = 0; i < staged.size(); ++i) {
            if (expecting->absentArtifacts.contains(staged[i].spec.role)) {
                if (previous[i]) mismatch();
                continue;
            }
            const auto expected = expecting->artifactFingerprints.find(staged[i].spec.role);
            if (expected == expecting->artifactFingerprints.end() || !previous[i] ||
                !(previous[i]->fingerprint == expected->second)) {
                mismatch();
            }
        }
        if (!receipt || !(receipt->fingerprint == expecting->manifestFingerprint)) mismatch();
        if (!plan.previous || !(plan.previous->fingerprint == expecting->zshrcFingerprint)) mismatch();
        for (const auto& [path, fingerprint] : expecting->zshenvFingerprints) {
            const auto planned = std::find_if(environments.begin(), environments.end(), [&wanted = path](const EnvironmentPlan& e) {
                return e.plan && e.plan->path == wanted;
            });
            if (planned == environments.end() || planned->plan->previous.has_value() != fingerprint.has_value() ||
                (fingerprint && !(planned->plan->previous->fingerprint == *fingerprint))) {
                mismatch();
            }
        }
    }

    // The commit: from here every change is journaled and a failure undoes them all.
    std::vector<FileMutation> journal;
    std::vector<DirectoryCreation> createdFolders;
    try {
        std::vector<std::pair<std::string, bool>> folders = {
            {folderOf(paths.shellHelper), true}, {folderOf(paths.command), false},
            {folderOf(paths.plugin), true},      {folderOf(paths.completion), true},
            {folderOf(paths.manifest), true},    {folderOf(plan.path), false},
        };
        for (const EnvironmentPlan& environment : environments) {
            if (environment.plan) folders.emplace_back(folderOf(environment.plan->path), false);
        }
        for (const auto& [folder, mustBePrivate] : folders) {
            files_.createDirectoryChain(folder, mustBePrivate, createdFolders);
        }
        std::map<std::string, std::shared_ptr<OwnedDirectoryHandle>> handles;
        for (const auto& [folder, mustBePrivate] : folders) {
            const std::string key = InstallationFiles::standardizedPath(folder);
            if (!handles.contains(key)) handles.emplace(key, files_.openOwnedDirectory(folder, mustBePrivate));
        }
        const auto handleFor = [&](const std::string& destination) {
            const std::string folder = InstallationFiles::standardizedPath(folderOf(destination));
            const auto found = handles.find(folder);
            if (found == handles.end()) throw ShellIntegrationError(Code::unsafeDirectory, folder);
            files_.revalidateDirectory(*found->second);
            return found->second;
        };

        AtomicFileCommitter committer(files_, installHook, operations);
        for (std::size_t i = 0; i < staged.size(); ++i) {
            const ArtifactSpec& spec = staged[i].spec;
            if (installHook) installHook(InstallStep{InstallStep::Kind::beforeArtifactCommit, spec.role});
            const auto handle = handleFor(spec.destination);
            if (std::optional<FileMutation> change = committer.commitFile(
                    staged[i].data, spec.destination, handle, spec.role, spec.permissions, previous[i],
                    spec.maximumBytes)) {
                journal.push_back(std::move(*change));
            }
            if (installHook) installHook(InstallStep{InstallStep::Kind::afterArtifactCommit, spec.role});
        }
        for (const StagedArtifact& artifact : staged) {
            const ArtifactSpec& spec = artifact.spec;
            const auto handle = handleFor(spec.destination);
            const std::optional<FileSnapshot> installed = InstallationFiles::snapshotFile(
                *handle, lastComponentOf(spec.destination), spec.destination, spec.maximumBytes);
            if (!installed || !sameDigest(installed->fingerprint, artifact.digest) ||
                (installed->status.st_mode & 0777) != spec.permissions) {
                throw ShellIntegrationError(Code::fileChanged, spec.destination);
            }
        }
        if (plan.appendData) {
            const auto handle = handleFor(plan.path);
            journal.push_back(zshrc.append(*plan.appendData, plan.path, handle, plan.previous));
            if (installHook) installHook(InstallStep{InstallStep::Kind::afterZshrcAppend, {}});
        }
        // Replaced whole, its block first: the user's text keeps its mode after it. A file
        // whose rename is refused (immutable, mounted over its name) stays as it was, and is
        // left alone as one its rules refuse.
        for (EnvironmentPlan& environment : environments) {
            if (!environment.plan) continue;
            const ZshrcPlan& planned = *environment.plan;
            const auto handle = handleFor(planned.path);
            removeCutTemporaries(files_, operations, *handle, planned.path);
            if (!planned.replacementData) continue;
            const mode_t permissions = planned.previous ? (planned.previous->status.st_mode & 0777) : 0600;
            try {
                if (std::optional<FileMutation> change = AtomicFileCommitter(files_, {}, operations).commitFile(
                        *planned.replacementData, planned.path, handle, "zshenv", permissions, planned.previous,
                        ZshStartupFile::kCap)) {
                    journal.push_back(std::move(*change));
                }
            } catch (const NewFileRefused&) {
                environment.leftAlone =
                    EnvironmentFileLeftAlone{planned.path, EnvironmentFileLeftAlone::Reason::folderTakesNoNewFile};
                environment.plan.reset();
            } catch (const RenameRefused&) {
                environment.leftAlone =
                    EnvironmentFileLeftAlone{planned.path, EnvironmentFileLeftAlone::Reason::notReplaceable};
                environment.plan.reset();
            }
        }
        std::vector<std::pair<std::string, bool>> listed;
        for (const EnvironmentPlan& environment : environments) {
            listed.emplace_back(environment.path(), environment.plan.has_value());
        }
        const std::vector<unsigned char> manifestData = makeManifestData(staged, resolved, identities, plan.path, listed);
        const auto handle = handleFor(paths.manifest);
        if (std::optional<FileMutation> change = committer.commitFile(
                manifestData, paths.manifest, handle, kManifestRole, kManifestPermissions, receipt, kManifestCap)) {
            journal.push_back(std::move(*change));
        }
        if (installHook) installHook(InstallStep{InstallStep::Kind::afterManifestCommit, std::string(kManifestRole)});
    } catch (...) {
        const InstallationRollback rollback(files_, operations);
        try {
            for (auto change = journal.rbegin(); change != journal.rend(); ++change) rollback.rollBack(*change);
            rollback.removeCreatedFolders(createdFolders);
        } catch (const ShellIntegrationError&) {
            throw;
        } catch (...) {
            throw ShellIntegrationError(Code::rollbackFailed);
        }
        throw;
    }
    std::vector<EnvironmentFileLeftAlone> leftAlone;
    for (const EnvironmentPlan& environment : environments) {
        if (environment.leftAlone) leftAlone.push_back(*environment.leftAlone);
    }
    return leftAlone;
}

bool ShellIntegrationInstaller::unmanagedArtifactsExist() const {
    for (const std::string* destination :
         {&paths.shellHelper, &paths.command, &paths.plugin, &paths.compiledPlugin, &paths.completion}) {
        if (InstallationFiles::lstatIfPresent(*destination)) return true;
    }
    if (!startupFile(ProjectFolderOperations::system()).plan().appendData.has_value()) return true;
    // A .zshenv the rules refuse holds no block of ours that counts.
    for (const std::string& path : environmentFilePaths()) {
        const EnvironmentPlan environment = planEnvironment(environmentFile(ProjectFolderOperations::system(), path), path);
        if (!environment.plan || !environment.plan->previous) continue;
        const std::string_view text = textOf(environment.plan->previous->data);
        if (withoutEnvironmentBlocks(text).size() != text.size()) return true;
    }
    return false;
}

bool ShellIntegrationInstaller::isReceiptCurrent(const Manifest& manifest,
                                                 const std::map<std::string, const Manifest::Artifact*>& entries,
                                                 const InstallationSources& bundle,
                                                 const std::vector<ArtifactSpec>& specs) const {
    if (manifest.integrationProtocolVersion != kIntegrationProtocolVersion) return false;
    // A receipt of a build that appended no block to .zshenv: the update appends it.
    if (!manifest.zshIntegration.zshenvPath) return false;
    if (manifest.applicationVersion != bundle.applicationVersion ||
        manifest.applicationBuildVersion != bundle.applicationBuildVersion) {
        return false;
    }
    const ToolIdentities identities = validateTools(bundle.shellHelper, bundle.command);
    const auto identifierOf = [&](std::string_view role) -> std::optional<std::string> {
        const auto entry = entries.find(std::string(role));
        return entry == entries.end() ? std::nullopt : entry->second->codeSigningIdentifier;
    };
    if (identifierOf(kShellHelperRole) != identities.shellHelper.identifier ||
        identifierOf(kCommandRole) != identities.command.identifier) {
        return false;
    }
    for (const ArtifactSpec& spec : specs) {
        const std::vector<unsigned char> bytes = InstallationFiles::readBundledFile(spec.source, spec.maximumBytes);
        if (!isAcceptableResource(spec, bytes)) throw ShellIntegrationError(Code::invalidBundledResource);
        checkSealed(spec, bytes);
        const auto entry = entries.find(spec.role);
        if (entry == entries.end() || entry->second->sha256 != lowerHex(Sha256::hash(bytes))) return false;
    }
    return true;
}

RefreshOutcome ShellIntegrationInstaller::refreshIfInstalled() const {
    files_.checkDirectoryChain(folderOf(paths.manifest), /*finalPrivate=*/true);
    const std::optional<FileSnapshot> receipt = InstallationFiles::readSnapshot(paths.manifest, kManifestCap);
    if (!receipt) {
        return unmanagedArtifactsExist() ? RefreshOutcome::unmanagedArtifactsPresent : RefreshOutcome::notInstalled;
    }
    const Manifest manifest = decodeManifest(receipt->data);
    const InstallationSources bundle = resolveSources();
    const std::vector<ArtifactSpec> specs = makeArtifactSpecs(bundle, paths);
    // A receipt of a build that installed no compiled plugin lists one file less. It is
    // still a receipt to verify and update, as long as nothing stands where the compiled
    // copy goes: zsh would run such a file in the plugin's place, and no receipt vouches
    // for it. The update finds out, as it finds every other file changed: it must find no
    // file there just before it writes.
    const bool beforeCompiledPlugin =
        std::none_of(manifest.artifacts.begin(), manifest.artifacts.end(),
                     [](const Manifest::Artifact& artifact) { return artifact.role == kCompiledPluginRole; });
    requireValidManifest(manifest, bundle.applicationBuildVersion, specs.size() - (beforeCompiledPlugin ? 1 : 0));
    std::map<std::string, const Manifest::Artifact*> entries;
    for (const Manifest::Artifact& artifact : manifest.artifacts) entries.emplace(artifact.role, &artifact);

    const ZshStartupFile zshrc = startupFile(ProjectFolderOperations::system());
    const ZshrcPlan plan = zshrc.plan();
    if (plan.appendData || !plan.previous ||
        manifest.zshIntegration.zshrcPath != InstallationFiles::standardizedPath(plan.path) ||
        manifest.zshIntegration.managedStanzaSHA256 != managedBlockDigest()) {
        mismatch();
    }
    const std::string_view text = textOf(plan.previous->data);
    const std::size_t first = text.find(kManagedBlock);
    if (!unicode::isValidUtf8(text) || first == std::string_view::npos ||
        text.find(kManagedBlock, first + kManagedBlock.size()) != std::string_view::npos) {
        mismatch();
    }
    // A block zsh never reads is no installation to report as current.
    requireZshReadsStartupFile(zshrc, /*refreshing=*/true);
    // Each .zshenv's block, where the receipt lists one in a file that gets it now: there at
    // least once, this build's or an earlier one's, and current only alone at the top (an
    // earlier build appended it, or put it there twice, and the update makes it one at the
    // top). A file the receipt does not list (an earlier build's receipt, which put no block
    // there) is updated, and the block added; one it lists alone (left alone) is found as it
    // is now by the update, which tries it again, and is no reason to update, nor one to fail.
    // A file that held the block and that its rules refuse now (a hard link made since) is
    // left as it is: the block in it still runs, and the update leaves it alone.
    const auto& receiptZsh = manifest.zshIntegration;
    std::map<std::string, std::optional<std::string>> receiptEnvironments;
    if (receiptZsh.zshenvPath) receiptEnvironments[*receiptZsh.zshenvPath] = receiptZsh.environmentStanzaSHA256;
    if (receiptZsh.zdotdirZshenvPath) {
        receiptEnvironments[*receiptZsh.zdotdirZshenvPath] = receiptZsh.zdotdirEnvironmentStanzaSHA256;
    }
    std::vector<std::pair<std::string, ZshStartupFile>> environmentFiles;
    for (const std::string& path : environmentFilePaths()) {
        environmentFiles.emplace_back(path, environmentFile(ProjectFolderOperations::system(), path));
    }
    const std::vector<EnvironmentPlan> environments = planEnvironments(environmentFiles, plan.path);
    bool environmentCurrent = true;
    const std::vector<std::string_view> blocks = environmentBlocks();
    for (const EnvironmentPlan& environment : environments) {
        const auto entry = receiptEnvironments.find(InstallationFiles::standardizedPath(environment.path()));
        if (entry == receiptEnvironments.end()) {
            environmentCurrent = false;
            continue;
        }
        if (!entry->second || !environment.plan) continue;
        if (std::none_of(blocks.begin(), blocks.end(), [&](std::string_view block) {
                return *entry->second == lowerHex(Sha256::hash(block));
            })) {
            mismatch();
        }
        if (!environment.plan->previous) mismatch();
        const std::string_view environmentText = textOf(environment.plan->previous->data);
        if (withoutEnvironmentBlocks(environmentText).size() == environmentText.size()) mismatch();
        if (environment.plan->replacementData || *entry->second != environmentBlockDigest()) environmentCurrent = false;
    }
    ManagedInstallationExpectation expectation;
    for (const ArtifactSpec& spec : specs) {
        const auto entry = entries.find(spec.role);
        if (entry == entries.end() && beforeCompiledPlugin && spec.role == kCompiledPluginRole) {
            files_.checkDirectoryChain(folderOf(spec.destination), folderMustBePrivate(spec.role));
            expectation.absentArtifacts.insert(spec.role);
            continue;
        }
        if (entry == entries.end()) mismatch();
        const Manifest::Artifact& artifact = *entry->second;
        if (artifact.path != InstallationFiles::standardizedPath(spec.destination) ||
            artifact.applicationVersion != manifest.applicationVersion ||
            artifact.applicationBuildVersion != manifest.applicationBuildVersion ||
            artifact.codeSigningIdentifier != spec.codeSigningIdentifier) {
            mismatch();
        }
        files_.checkDirectoryChain(folderOf(spec.destination), folderMustBePrivate(spec.role));
        const std::optional<FileSnapshot> installed =
            InstallationFiles::readSnapshot(spec.destination, spec.maximumBytes);
        if (!installed || (installed->status.st_mode & 0777) != spec.permissions ||
            lowerHex(Sha256::hash(installed->data)) != artifact.sha256) {
            mismatch();
        }
        expectation.artifactFingerprints.emplace(spec.role, installed->fingerprint);
    }
    const ToolIdentities installedTools = validateTools(paths.shellHelper, paths.command);
    if (entries.at(std::string(kShellHelperRole))->codeSigningIdentifier != installedTools.shellHelper.identifier ||
        entries.at(std::string(kCommandRole))->codeSigningIdentifier != installedTools.command.identifier) {
        mismatch();
    }
    if (environmentCurrent && isReceiptCurrent(manifest, entries, bundle, specs)) return RefreshOutcome::current;

    expectation.manifestFingerprint = receipt->fingerprint;
    expectation.zshrcFingerprint = plan.previous->fingerprint;
    for (const EnvironmentPlan& environment : environments) {
        if (!environment.plan) continue;
        expectation.zshenvFingerprints[environment.plan->path] =
            environment.plan->previous ? std::optional<FileIdentity>(environment.plan->previous->fingerprint)
                                       : std::nullopt;
    }
    (void)install(expectation);
    return RefreshOutcome::updated;
}

}  // namespace hushwarden::installer
