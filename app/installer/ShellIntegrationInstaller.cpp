#include "app/installer/ShellIntegrationInstaller.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "app/installer/InstallationRollback.h"
#include "app/installer/ShellIntegrationError.h"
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

// Why the file rules refused the .zshenv, as the refused path now stands.
EnvironmentFileLeftAlone leftAloneBecause(const ShellIntegrationError& error) {
    using Reason = EnvironmentFileLeftAlone::Reason;
    EnvironmentFileLeftAlone leftAlone{error.path(), Reason::unreadableText};
    if (error.code() == Code::unsafeDirectory) {
        leftAlone.reason = Reason::unsafeFolder;
        return leftAlone;
    }
    const std::optional<struct stat> status = InstallationFiles::lstatIfPresent(error.path());
    if (!status) return leftAlone;
    if (S_ISLNK(status->st_mode)) {
        leftAlone.reason = Reason::unfollowedLink;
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

// The .zshenv's plan, or why its rules refuse it: every refusal of the plan is a file's or a
// folder's, and leaves that file alone rather than stop the installation.
struct EnvironmentPlan {
    std::optional<ZshrcPlan> plan;
    std::optional<EnvironmentFileLeftAlone> leftAlone;
};

EnvironmentPlan planEnvironment(const ZshStartupFile& file) {
    EnvironmentPlan result;
    try {
        result.plan = file.plan();
    } catch (const ShellIntegrationError& error) {
        if (error.code() != Code::unsafeFile && error.code() != Code::unsafeDirectory) throw;
        result.leftAlone = leftAloneBecause(error);
    }
    return result;
}

std::vector<unsigned char> makeManifestData(const std::vector<StagedArtifact>& staged,
                                            const InstallationSources& sources, const ToolIdentities& identities,
                                            const std::string& zshrcPath, const std::string& zshenvPath,
                                            bool environmentBlockPlaced) {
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
    manifest.zshIntegration.zshenvPath = InstallationFiles::standardizedPath(zshenvPath);
    if (environmentBlockPlaced) manifest.zshIntegration.environmentStanzaSHA256 = environmentBlockDigest();
    return encodeManifest(manifest);
}

}  // namespace

std::string managedBlockDigest() { return lowerHex(Sha256::hash(kManagedBlock)); }

std::string environmentBlockDigest() { return lowerHex(Sha256::hash(kEnvironmentBlock)); }

ShellIntegrationInstaller::ShellIntegrationInstaller(std::string homeDirectory,
                                                     std::optional<std::string> configuredZshrc)
    : paths(InstallationPaths::of(HushwardenPaths::Layout(homeDirectory))), files_(homeDirectory) {
    configuredZshrc_ = configuredZshrc ? std::move(*configuredZshrc)
                                       : HushwardenPaths::Layout(files_.homeDirectory()).zshrcPath(
                                             std::getenv("ZDOTDIR"));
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
// user's, and the rest from $ZDOTDIR as it is once .zshenv has run. A ~/.zshenv that sets
// ZDOTDIR is the one read first, then: zsh started without it, and never reads the
// .zshenv of the folder it names. Otherwise .zshrc's folder is the one zsh started with.
std::string ShellIntegrationInstaller::environmentFilePath() const {
    const std::string folder = folderOf(configuredZshrc_);
    const std::string home = files_.homeDirectory() + "/.zshenv";
    if (InstallationFiles::standardizedPath(folder) == files_.homeDirectory()) return home;
    const std::optional<std::string> text = ZshStartupFile::readEnvironmentText(home);
    if (text && assignsOtherZdotdir(*text, files_.homeDirectory(), files_.homeDirectory())) return home;
    return folder + "/.zshenv";
}

// Its write reports to no hook: the hook's steps are the startup file's.
ZshStartupFile ShellIntegrationInstaller::environmentFile(ProjectFolderOperations& operations) const {
    return ZshStartupFile(files_, environmentFilePath(), {}, {}, operations, kEnvironmentBlock);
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

std::optional<EnvironmentFileLeftAlone> ShellIntegrationInstaller::install(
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
    zshrc.requireStartupFileIsRead(systemZshenvFiles);
    const ZshStartupFile zshenv = environmentFile(operations);
    const EnvironmentPlan environment = planEnvironment(zshenv);
    const std::optional<ZshrcPlan>& environmentPlan = environment.plan;
    const std::vector<unsigned char> manifestData =
        makeManifestData(staged, resolved, identities, plan.path,
                         environmentPlan ? environmentPlan->path : environmentFilePath(), environmentPlan.has_value());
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
        if (expecting->zshenvChecked &&
            (!environmentPlan ||
             environmentPlan->previous.has_value() != expecting->zshenvFingerprint.has_value() ||
             (environmentPlan->previous &&
              !(environmentPlan->previous->fingerprint == *expecting->zshenvFingerprint)))) {
            mismatch();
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
        if (environmentPlan) folders.emplace_back(folderOf(environmentPlan->path), false);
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
        // Replaced whole, its block first: the user's text keeps its mode after it.
        if (environmentPlan && environmentPlan->replacementData) {
            const auto handle = handleFor(environmentPlan->path);
            const mode_t permissions =
                environmentPlan->previous ? (environmentPlan->previous->status.st_mode & 0777) : 0600;
            if (std::optional<FileMutation> change = AtomicFileCommitter(files_, {}, operations).commitFile(
                    *environmentPlan->replacementData, environmentPlan->path, handle, "zshenv", permissions,
                    environmentPlan->previous, ZshStartupFile::kCap)) {
                journal.push_back(std::move(*change));
            }
        }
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
    return environment.leftAlone;
}

bool ShellIntegrationInstaller::unmanagedArtifactsExist() const {
    for (const std::string* destination :
         {&paths.shellHelper, &paths.command, &paths.plugin, &paths.compiledPlugin, &paths.completion}) {
        if (InstallationFiles::lstatIfPresent(*destination)) return true;
    }
    if (!startupFile(ProjectFolderOperations::system()).plan().appendData.has_value()) return true;
    // A .zshenv the rules refuse holds no block of ours that counts.
    const EnvironmentPlan environment = planEnvironment(environmentFile(ProjectFolderOperations::system()));
    if (!environment.plan || !environment.plan->previous) return false;
    return textOf(environment.plan->previous->data).find(kEnvironmentBlock) != std::string_view::npos;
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
    zshrc.requireStartupFileIsRead(systemZshenvFiles);
    // The .zshenv's block, where the receipt lists one in the file zsh reads first, as the
    // startup file's: there once, and current only at the top (an earlier build appended
    // it, and the update moves it). Where the receipt lists none (an earlier build's), lists
    // it in another file (an earlier build's choice, a .zshenv zsh never read, left as it
    // is), or says the installation left the file alone, the file is to be found as it is
    // now by the update, which tries it again; and a .zshenv left alone is no reason to
    // update, nor one to fail.
    const auto& receiptZsh = manifest.zshIntegration;
    const bool listed = receiptZsh.zshenvPath && receiptZsh.environmentStanzaSHA256;
    bool environmentCurrent = receiptZsh.zshenvPath && !receiptZsh.environmentStanzaSHA256;
    const EnvironmentPlan environment = planEnvironment(environmentFile(ProjectFolderOperations::system()));
    if (listed && environment.plan &&
        *receiptZsh.zshenvPath == InstallationFiles::standardizedPath(environment.plan->path)) {
        if (!environment.plan->previous || receiptZsh.environmentStanzaSHA256 != environmentBlockDigest()) mismatch();
        const std::string_view environmentText = textOf(environment.plan->previous->data);
        const std::size_t at = environmentText.find(kEnvironmentBlock);
        if (at == std::string_view::npos ||
            environmentText.find(kEnvironmentBlock, at + kEnvironmentBlock.size()) != std::string_view::npos) {
            mismatch();
        }
        environmentCurrent = !environment.plan->replacementData;
    } else if (listed && environment.leftAlone &&
               (*receiptZsh.zshenvPath == InstallationFiles::standardizedPath(environment.leftAlone->path) ||
                *receiptZsh.zshenvPath == InstallationFiles::standardizedPath(environmentFilePath()))) {
        // The file that holds the block is no longer one the rules accept.
        mismatch();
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
    expectation.zshenvChecked = environment.plan.has_value();
    if (environment.plan && environment.plan->previous) {
        expectation.zshenvFingerprint = environment.plan->previous->fingerprint;
    }
    (void)install(expectation);
    return RefreshOutcome::updated;
}

}  // namespace hushwarden::installer
