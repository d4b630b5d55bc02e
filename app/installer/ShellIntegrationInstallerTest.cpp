// The installer as the application runs it, on real files: a temporary home, a bundle laid
// out as Hushwarden.app with stub programs signed by a team made for the test and sealed
// by its manifest, and a real zsh that starts from the home afterwards.

#include "app/installer/ShellIntegrationInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer/ShellIntegrationError.h"
#include "core/model/HushwardenError.h"
#include "core/model/Uuid.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/crypto/P256.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/ScopedEnvironment.h"
#include "tests/testkit/TempDirectory.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden::installer {
namespace {

using Code = ShellIntegrationError::Code;
using Kind = InstallStep::Kind;
using hushwarden::testing::makeDirectory;
using hushwarden::testing::readFile;
using hushwarden::testing::writeFile;
using std::string_literals::operator""s;

// The helper the plugin runs: logs how it was started and prints $HOME/answer (the
// empty stream when there is none). The command is the same script; each carries its
// build so that an update changes its bytes. Signing appends the block after "exit".
std::string stubProgram(const std::string& build) {
    return "#!/bin/sh\n"
           "printf '%s %s\\n' \"$PPID\" \"$*\" >> \"$HOME/helper-calls\"\n"
           "if [ -f \"$HOME/answer\" ]; then cat \"$HOME/answer\"; else printf 'HUSHWARDEN2\\000\\000'; fi\n"
           "exit 0\n"
           "# build " +
           build + "\n";
}

// Compiles a zsh file with zsh's own zcompile into FILE.zwc beside it, as the build does.
void compileWithZsh(const std::string& file) {
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        ::execl(HUSHWARDEN_ZSH, "zsh", "-f", "-c", "zcompile -U -R -- \"$1\"", "zsh", file.c_str(),
                static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_EQ(child.wait().value_or(-1), 0) << file;
    ASSERT_EQ(::chmod((file + ".zwc").c_str(), 0644), 0);
}

// Hushwarden.app as the build lays it out, its programs signed by team, its plugin compiled
// by zsh and the whole sealed; assemble() lays it out again, as an update of the
// application would.
class TestBundle {
public:
    TestBundle(std::string path, const P256PrivateKey& team) : path_(std::move(path)), team_(team) {}

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] std::string at(const std::string& relative) const { return path_ + "/" + relative; }

    struct Contents {
        std::string version = "1.0";
        std::string build = "7";
        std::string pluginExtra;      // appended to the shipped plugin
        std::string completionExtra;  // appended to the shipped completion
        std::string helperIdentifier = "com.hushwarden.Hushwarden.shell-helper";
        const P256PrivateKey* helperTeam = nullptr;  // another team's key, for a foreign helper
    };

    // The bundle of a newer build, every file changed.
    [[nodiscard]] static Contents updated() {
        Contents contents;
        contents.version = "1.1";
        contents.build = "8";
        // A command, not a comment: zsh compiles no comment, and the compiled copy must change too.
        contents.pluginExtra = ": updated\n";
        contents.completionExtra = "# updated\n";
        return contents;
    }
    [[nodiscard]] static Contents withBuild(std::string build) {
        Contents contents;
        contents.build = std::move(build);
        return contents;
    }

    void assemble(const Contents& contents) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        for (const char* folder : {"", "/Contents", "/Contents/bin", "/Contents/Helpers", "/Contents/Resources"}) {
            makeDirectory(path_ + folder, 0755);
        }
        writeFile(at("Contents/Info.json"),
                  R"({"CFBundleIdentifier":"com.hushwarden.app","CFBundleShortVersionString":")" + contents.version +
                      R"(","CFBundleVersion":")" + contents.build + "\"}",
                  0644);
        writeProgram("Contents/bin/Hushwarden", "com.hushwarden.app", "app " + contents.build, team_);
        writeProgram("Contents/Helpers/hush-warden-shell-helper", contents.helperIdentifier, "helper " + contents.build,
                     contents.helperTeam != nullptr ? *contents.helperTeam : team_);
        writeProgram("Contents/Helpers/hush-warden", "com.hushwarden.Hushwarden.cli", "command " + contents.build,
                     team_);
        writeFile(at("Contents/Resources/hush-warden.plugin.zsh"),
                  readFile(HUSHWARDEN_ZSH_PLUGIN) + contents.pluginExtra, 0644);
        compileWithZsh(at("Contents/Resources/hush-warden.plugin.zsh"));
        writeFile(at("Contents/Resources/_hush-warden"), readFile(HUSHWARDEN_ZSH_COMPLETION) + contents.completionExtra,
                  0644);
        seal();
    }

    void seal() const {
        const UniqueFd folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BundleManifest::seal(folder, "com.hushwarden.app", team_);
    }

private:
    void writeProgram(const std::string& relative, const std::string& identifier, const std::string& build,
                      const P256PrivateKey& key) const {
        writeFile(at(relative), stubProgram(build), 0755);
        CodeSigner::signFile(at(relative), identifier, key);
    }

    std::string path_;
    const P256PrivateKey& team_;
};

// One entry of a folder tree as a byte-and-mode comparison sees it.
struct TreeEntry {
    char type = '?';
    unsigned mode = 0;
    std::string content;  // file bytes or link text
    friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};
using Tree = std::map<std::string, TreeEntry>;

void collect(const std::string& root, const std::string& relative, Tree& tree) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    for (const std::string& name : hushwarden::testing::entriesOf(path)) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat status {};
        ASSERT_EQ(::lstat((root + "/" + child).c_str(), &status), 0) << child;
        TreeEntry entry;
        entry.mode = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) {
            entry.type = 'd';
            tree[child] = entry;
            collect(root, child, tree);
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            entry.type = 'l';
            std::string target(4096, '\0');
            target.resize(static_cast<std::size_t>(::readlink((root + "/" + child).c_str(), target.data(), 4096)));
            entry.content = target;
        } else if (S_ISREG(status.st_mode)) {
            entry.type = 'f';
            entry.content = readFile(root + "/" + child);
        }
        tree[child] = entry;
    }
}

Tree treeOf(const std::string& root) {
    Tree tree;
    collect(root, "", tree);
    return tree;
}

std::string differences(const Tree& before, const Tree& after) {
    std::string out;
    for (const auto& [path, entry] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            out += "gone: " + path + "\n";
        } else if (!(found->second == entry)) {
            out += "changed: " + path + "\n";
        }
    }
    for (const auto& [path, entry] : after) {
        if (!before.contains(path)) out += "new: " + path + "\n";
    }
    return out;
}

struct Timespecs {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    friend bool operator==(const Timespecs&, const Timespecs&) = default;
};

struct stat lstatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

Timespecs modificationTimeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

// Runs `code` and returns the ShellIntegrationError it raised, failing the test when it
// raised nothing or something else.
std::optional<ShellIntegrationError> errorOf(const std::function<void()>& code) {
    try {
        code();
    } catch (const ShellIntegrationError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another failure: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no failure";
    return std::nullopt;
}

struct HookFailure : std::runtime_error {
    HookFailure() : std::runtime_error("the hook stopped the installation") {}
};

struct ShellRun {
    int status = -1;
    std::string errors;
};

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        bundle.assemble({});
        writeFile(zshrc, "# the user's own settings\nexport EDITOR=vi\n");
    }

    // As the application builds it, with the test's team in place of the build's.
    [[nodiscard]] ShellIntegrationInstaller installer() const { return installerFor(home.path()); }

    [[nodiscard]] ShellIntegrationInstaller installerFor(const std::string& homePath,
                                                         const std::string& startupFile = ".zshrc") const {
        return prepared(ShellIntegrationInstaller(homePath, homePath + "/" + startupFile));
    }

    // With the startup file the application finds itself: from its own ZDOTDIR where it has
    // one, else from what zsh makes of the home's files.
    [[nodiscard]] ShellIntegrationInstaller installerAsStarted(const std::string& homePath) const {
        return prepared(ShellIntegrationInstaller(homePath));
    }

    [[nodiscard]] ShellIntegrationInstaller prepared(ShellIntegrationInstaller made) const {
        made.bundlePath = bundle.path();
        auto verifier = std::make_shared<CodeSignatureVerifier>(TrustAnchors({team.publicKey()}),
                                                                std::make_shared<VerificationCache>());
        const std::string application = bundle.at("Contents/bin/Hushwarden");
        const ToolSignatureCheck check(bundle.path(), verifier, [verifier, application] {
            return verifier->identity(application);
        });
        made.stagedToolValidator = check.toolValidator();
        made.sealedResourceValidator = check.resourceValidator();
        made.systemZshenvFiles = {systemZshenv};
        made.xdgConfigHome.reset();  // as the user's shells below have it: unset
        made.temporaryDirectory = scratch.path();
        return made;
    }

    [[nodiscard]] std::string installed(const std::string& relative) const { return readFile(home / relative); }

    // An interactive zsh started in the home, as a terminal starts one.
    [[nodiscard]] ShellRun startZsh(const std::string& command) const { return startZshIn(home.path(), command); }

    [[nodiscard]] ShellRun startZshIn(const std::string& homePath, const std::string& command,
                                      const std::vector<std::string>& options = {}) const {
        const std::string errorsPath = scratch / "zsh-errors";
        const std::string homeVariable = "HOME=" + homePath;
        testing::ForkedChild child = testing::ForkedChild::start([&] {
            const int in = ::open("/dev/null", O_RDONLY);
            const int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(err, 2) < 0 ||
                ::chdir(homePath.c_str()) != 0) {
                return 126;
            }
            std::vector<const char*> argv{"zsh"};
            for (const std::string& option : options) argv.push_back(option.c_str());
            for (const char* word : {"-i", "-c", command.c_str()}) argv.push_back(word);
            argv.push_back(nullptr);
            const char* const envp[] = {homeVariable.c_str(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=dumb",
                                        nullptr};
            ::execve(HUSHWARDEN_ZSH, const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp));
            return 127;
        });
        ShellRun run;
        run.status = child.wait().value_or(-1);
        run.errors = readFile(errorsPath);
        return run;
    }

    // An interactive zsh started in the home as a terminal starts one: on a pseudo-terminal of
    // its own as its standard input, output and error and its controlling terminal, with TERM.
    [[nodiscard]] ShellRun startZshOnTerminal(const std::string& homePath, const std::string& command) const {
        ShellRun run;
        UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        std::array<char, 128> name{};
        if (!terminal.valid() || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0 ||
            ::ptsname_r(terminal.get(), name.data(), name.size()) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return run;
        }
        const std::string errorsPath = scratch / "zsh-errors";
        const std::string homeVariable = "HOME=" + homePath;
        testing::ForkedChild child = testing::ForkedChild::start([&] {
            const int own = ::setsid() < 0 ? -1 : ::open(name.data(), O_RDWR);
            const int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (own < 0 || err < 0 || ::ioctl(own, TIOCSCTTY, 0) != 0 || ::dup2(own, 0) < 0 || ::dup2(own, 1) < 0 ||
                ::dup2(err, 2) < 0 || ::chdir(homePath.c_str()) != 0) {
                return 126;
            }
            const char* const argv[] = {"zsh", "-i", "-c", command.c_str(), nullptr};
            const char* const envp[] = {homeVariable.c_str(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                        "TERM=xterm-256color", nullptr};
            ::execve(HUSHWARDEN_ZSH, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            return 127;
        });
        // What it writes to the terminal is read and dropped, until every end of it has closed.
        std::array<char, 4096> buffer{};
        while (::read(terminal.get(), buffer.data(), buffer.size()) > 0) {
        }
        run.status = child.wait().value_or(-1);
        run.errors = readFile(errorsPath);
        return run;
    }

    // As the application installs: zsh asked anew, then the installation with that answer.
    [[nodiscard]] std::vector<EnvironmentFileLeftAlone> installAsTheApplication(const std::string& homePath) const {
        ShellIntegrationInstaller::learnZshStartupFolders(homePath);
        return prepared(ShellIntegrationInstaller(homePath, std::nullopt, false)).install();
    }
    // As the application's refresh does once zsh has answered.
    [[nodiscard]] RefreshOutcome refreshAsTheApplication(const std::string& homePath) const {
        return prepared(ShellIntegrationInstaller(homePath, std::nullopt, false)).refreshIfInstalled();
    }

    [[nodiscard]] std::vector<std::string> helperCalls() const {
        std::vector<std::string> calls;
        if (::access((home / "helper-calls").c_str(), F_OK) != 0) return calls;
        const std::string log = readFile(home / "helper-calls");
        for (std::size_t start = 0; start < log.size();) {
            const std::size_t end = log.find('\n', start);
            calls.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return calls;
    }

    P256PrivateKey team = P256PrivateKey::generate();
    testing::TempDirectory scratch;
    testing::TempHome home;
    TestBundle bundle{scratch / "Hushwarden.app", team};
    const std::string zshrc = home / ".zshrc";
    const std::string systemZshenv = scratch / "etc-zsh-zshenv";
};

TEST_F(Installer, InstallsEverythingAndAnInteractiveZshSourcesThePluginOnce) {
    std::vector<InstallStep> steps;
    ShellIntegrationInstaller first = installer();
    first.installHook = [&](const InstallStep& step) { steps.push_back(step); };
    first.install();

    // Every file with its bytes and mode, the block after the user's lines, the receipt.
    EXPECT_EQ(installed(".local/libexec/hush-warden/hush-warden-shell-helper"),
              readFile(bundle.at("Contents/Helpers/hush-warden-shell-helper")));
    EXPECT_EQ(installed(".local/bin/hush-warden"), readFile(bundle.at("Contents/Helpers/hush-warden")));
    EXPECT_EQ(installed(".config/hush-warden/hush-warden.plugin.zsh"), readFile(HUSHWARDEN_ZSH_PLUGIN));
    EXPECT_EQ(installed(".config/hush-warden/hush-warden.plugin.zsh.zwc"),
              readFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh.zwc")));
    EXPECT_EQ(installed(".config/hush-warden/completions/_hush-warden"), readFile(HUSHWARDEN_ZSH_COMPLETION));
    EXPECT_EQ(testing::modeOf(home / ".local/libexec/hush-warden/hush-warden-shell-helper"), 0700u);
    EXPECT_EQ(testing::modeOf(home / ".local/bin/hush-warden"), 0700u);
    EXPECT_EQ(testing::modeOf(home / ".config/hush-warden/hush-warden.plugin.zsh"), 0600u);
    EXPECT_EQ(testing::modeOf(home / ".config/hush-warden/hush-warden.plugin.zsh.zwc"), 0600u);
    EXPECT_EQ(testing::modeOf(home / ".config/hush-warden/completions"), 0700u);
    EXPECT_EQ(readFile(zshrc), "# the user's own settings\nexport EDITOR=vi\n" + std::string(kManagedBlock));
    const std::string receiptPath = home / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json";
    EXPECT_EQ(testing::modeOf(receiptPath), 0600u);
    const Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
    EXPECT_EQ(receipt.applicationBuildVersion, 7u);
    EXPECT_EQ(receipt.zshIntegration.zshrcPath, zshrc);
    ASSERT_EQ(receipt.artifacts.size(), 5u);
    EXPECT_EQ(receipt.artifacts[0].codeSigningIdentifier, "com.hushwarden.Hushwarden.shell-helper");
    EXPECT_EQ(receipt.artifacts[3].role, "zsh-plugin-compiled");
    EXPECT_EQ(receipt.artifacts[3].path, home / ".config/hush-warden/hush-warden.plugin.zsh.zwc");
    EXPECT_EQ(receipt.artifacts[3].sha256,
              lowerHex(Sha256::hash(readFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh.zwc")))));
    EXPECT_EQ(hushwarden::testing::entriesOf(scratch.path()), std::vector<std::string>{"Hushwarden.app"})
        << "the staging folder is gone";

    const std::vector<InstallStep> expected = {
        {Kind::afterStaging, ""},
        {Kind::beforeArtifactCommit, "shell-helper"}, {Kind::beforeAtomicCommit, "shell-helper"},
        {Kind::afterArtifactCommit, "shell-helper"},  {Kind::beforeArtifactCommit, "command"},
        {Kind::beforeAtomicCommit, "command"},        {Kind::afterArtifactCommit, "command"},
        {Kind::beforeArtifactCommit, "zsh-plugin"},   {Kind::beforeAtomicCommit, "zsh-plugin"},
        {Kind::afterArtifactCommit, "zsh-plugin"},
        {Kind::beforeArtifactCommit, "zsh-plugin-compiled"}, {Kind::beforeAtomicCommit, "zsh-plugin-compiled"},
        {Kind::afterArtifactCommit, "zsh-plugin-compiled"},  {Kind::beforeArtifactCommit, "zsh-completion"},
        {Kind::beforeAtomicCommit, "zsh-completion"}, {Kind::afterArtifactCommit, "zsh-completion"},
        {Kind::afterZshrcWrite, ""},                  {Kind::afterZshrcAppend, ""},
        {Kind::beforeAtomicCommit, "manifest"},       {Kind::afterManifestCommit, "manifest"},
    };
    EXPECT_EQ(steps, expected);

    // A second installation of the same bundle finds everything in place and writes nothing.
    const Tree before = treeOf(home.path());
    const Timespecs zshrcTime = modificationTimeOf(zshrc);
    steps.clear();
    first.install();
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
    EXPECT_EQ(modificationTimeOf(zshrc), zshrcTime);
    EXPECT_EQ(steps.size(), 12u) << "no atomic commit and no append";
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);

    writeFile(home / "answer", "HUSHWARDEN2\0G\0INSTALLED_TOKEN\0from the helper\0\0"s);
    const ShellRun run = startZsh("env -0 > \"$HOME/env-out\"");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(testing::environmentOf(readFile(home / "env-out"))["INSTALLED_TOKEN"], "from the helper");
    const std::vector<std::string> calls = helperCalls();
    ASSERT_EQ(calls.size(), 1u) << run.errors;
    EXPECT_TRUE(calls[0].ends_with(" shell-export0 --phase startup")) << calls[0];
}

TEST_F(Installer, RefreshAfterABundleUpdateReplacesTheFilesAndThenFindsThemCurrent) {
    installer().install();
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
    bundle.assemble(TestBundle::updated());

    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
    EXPECT_EQ(installed(".local/libexec/hush-warden/hush-warden-shell-helper"),
              readFile(bundle.at("Contents/Helpers/hush-warden-shell-helper")));
    EXPECT_EQ(installed(".config/hush-warden/hush-warden.plugin.zsh"), readFile(HUSHWARDEN_ZSH_PLUGIN) + ": updated\n");
    EXPECT_EQ(installed(".config/hush-warden/hush-warden.plugin.zsh.zwc"),
              readFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh.zwc")));
    EXPECT_EQ(readFile(zshrc), "# the user's own settings\nexport EDITOR=vi\n" + std::string(kManagedBlock));
    const Manifest receipt = decodeManifest(testing::bytesOf(
        installed(".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json")));
    EXPECT_EQ(receipt.applicationVersion, "1.1");
    EXPECT_EQ(receipt.applicationBuildVersion, 8u);
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);

    // Only the completion differs, same version and build: still an update.
    writeFile(bundle.at("Contents/Resources/_hush-warden"), readFile(HUSHWARDEN_ZSH_COMPLETION) + "# fix\n", 0644);
    bundle.seal();
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
    EXPECT_EQ(installed(".config/hush-warden/completions/_hush-warden"), readFile(HUSHWARDEN_ZSH_COMPLETION) + "# fix\n");

    // A receipt of a newer build than the bundle's: refused, nothing written.
    bundle.assemble({});
    const Tree before = treeOf(home.path());
    EXPECT_EQ(errorOf([&] { (void)installer().refreshIfInstalled(); })->code(), Code::invalidManagedInstallation);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

// The block that drops a replaced shell's values goes first in the .zshenv zsh reads first,
// before the user's own lines, which stay byte for byte with the file's mode; the receipt
// lists it, and a refresh finds that current. A receipt of a build that put no such block
// there, or a block an earlier build appended at the end, is updated: the block goes to the
// top once. A block taken out by hand, or there twice, is a mismatch. A failed installation
// gives the file back as it was.
TEST_F(Installer, PutsTheEnvironmentBlockFirstInZshenvAndTheRefreshChecksIt) {
    const std::string zshenv = home / ".zshenv";
    const std::string receiptPath = home / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json";
    const std::string users = "export LESS=-R\nexport PYTHONPATH=\"$PYTHONPATH:$HOME/lib\"";  // no final line feed
    writeFile(zshenv, users, 0640);
    EXPECT_TRUE(installer().install().empty());
    EXPECT_EQ(readFile(zshenv), std::string(kEnvironmentBlock) + users);
    EXPECT_EQ(testing::modeOf(zshenv), 0640u);
    Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
    EXPECT_EQ(receipt.zshIntegration.zshenvPath, zshenv);
    EXPECT_EQ(receipt.zshIntegration.environmentStanzaSHA256, environmentBlockDigest());
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);

    // An earlier build's: no block and no keys, or the block appended at the end.
    const Manifest current = receipt;
    receipt.zshIntegration.zshenvPath.reset();
    receipt.zshIntegration.environmentStanzaSHA256.reset();
    for (const auto& [receiptOf, earlier] :
         {std::pair{receipt, users}, std::pair{current, users + "\n" + std::string(kEnvironmentBlock)}}) {
        const std::vector<unsigned char> bytes = encodeManifest(receiptOf);
        writeFile(receiptPath, std::string(bytes.begin(), bytes.end()));
        writeFile(zshenv, earlier, 0640);
        EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
        EXPECT_EQ(readFile(zshenv), std::string(kEnvironmentBlock) + users + (earlier == users ? "" : "\n"));
        EXPECT_EQ(testing::modeOf(zshenv), 0640u);
        EXPECT_EQ(decodeManifest(testing::bytesOf(readFile(receiptPath))).zshIntegration.environmentStanzaSHA256,
                  environmentBlockDigest());
        EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
    }

    // The block taken out since; a second copy of it is the update's to make one.
    writeFile(zshenv, users);
    EXPECT_EQ(errorOf([&] { (void)installer().refreshIfInstalled(); })->code(), Code::invalidManagedInstallation);
    writeFile(zshenv, std::string(kEnvironmentBlock) + users + std::string(kEnvironmentBlock));
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
    EXPECT_EQ(readFile(zshenv), std::string(kEnvironmentBlock) + users);

    // Undone with the rest: the user's file comes back as it was.
    writeFile(zshenv, users, 0640);
    ShellIntegrationInstaller failing = installer();
    failing.installHook = [](const InstallStep& step) {
        if (step.kind == Kind::afterManifestCommit) throw HookFailure();
    };
    EXPECT_THROW((void)failing.install(), HookFailure);
    EXPECT_EQ(readFile(zshenv), users);
    EXPECT_EQ(testing::modeOf(zshenv), 0640u);
}

// A .zshenv the file rules refuse is left alone, byte for byte, and said so with the file and
// why; the rest is installed, .zshrc's block with it, the receipt lists the .zshenv without a
// block, and refreshes find that current. An earlier build's receipt, which lists no .zshenv,
// is updated the same way rather than failing.
TEST_F(Installer, ARefusedZshenvIsLeftAloneAndTheRestInstalled) {
    using Reason = EnvironmentFileLeftAlone::Reason;
    const struct {
        const char* label;
        std::function<void(const std::string& zshenv, const std::string& scratch)> setup;
        Reason reason;
    } cases[] = {
        {"LinkOutOfTheHome",
         [](const std::string& zshenv, const std::string& outside) {
             writeFile(outside + "/zshenv", "export A=1\n");
             ASSERT_EQ(::symlink((outside + "/zshenv").c_str(), zshenv.c_str()), 0);
         },
         Reason::unfollowedLink},
        // Said of ~/.zshenv: a link to a link, both in the home and the user's.
        {"LinkToALinkInTheHome",
         [](const std::string& zshenv, auto&) {
             writeFile(zshenv + "-real", "export A=1\n");
             ASSERT_EQ(::symlink((zshenv + "-real").c_str(), (zshenv + "-link").c_str()), 0);
             ASSERT_EQ(::symlink((zshenv + "-link").c_str(), zshenv.c_str()), 0);
         },
         Reason::linkToLink},
        {"OwnedByAnotherUser",
         [](const std::string& zshenv, auto&) {
             writeFile(zshenv, "export A=1\n", 0644);
             ASSERT_EQ(::chown(zshenv.c_str(), 65534, 65534), 0);
         },
         Reason::notOwned},
        {"GroupWritable", [](const std::string& zshenv, auto&) { writeFile(zshenv, "export A=1\n", 0664); },
         Reason::writableByOthers},
        {"HardLinked",
         [](const std::string& zshenv, auto&) {
             writeFile(zshenv, "export A=1\n");
             ASSERT_EQ(::link(zshenv.c_str(), (zshenv + "-copy").c_str()), 0);
         },
         Reason::moreThanOneName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::string(c.label) == "OwnedByAnotherUser" && ::geteuid() != 0) continue;  // no other owner to give
        testing::TempHome caseHome;
        testing::TempDirectory elsewhere;
        const std::string zshenv = caseHome / ".zshenv";
        const std::string receiptPath =
            caseHome / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json";
        writeFile(caseHome / ".zshrc", "export EDITOR=vi\n");
        c.setup(zshenv, elsewhere.path());
        const struct stat before = lstatOf(zshenv);

        const std::vector<EnvironmentFileLeftAlone> leftAlone = installerFor(caseHome.path()).install();
        ASSERT_EQ(leftAlone.size(), 1u);
        EXPECT_EQ(leftAlone[0].path, zshenv);
        EXPECT_EQ(leftAlone[0].reason, c.reason);
        EXPECT_EQ(readFile(zshenv), "export A=1\n");
        const struct stat after = lstatOf(zshenv);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(readFile(caseHome / ".zshrc"), "export EDITOR=vi\n" + std::string(kManagedBlock));
        Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
        EXPECT_EQ(receipt.zshIntegration.zshenvPath, zshenv);
        EXPECT_FALSE(receipt.zshIntegration.environmentStanzaSHA256.has_value());
        EXPECT_EQ(installerFor(caseHome.path()).refreshIfInstalled(), RefreshOutcome::current);

        receipt.zshIntegration.zshenvPath.reset();
        const std::vector<unsigned char> earlier = encodeManifest(receipt);
        writeFile(receiptPath, std::string(earlier.begin(), earlier.end()));
        EXPECT_EQ(installerFor(caseHome.path()).refreshIfInstalled(), RefreshOutcome::updated);
        EXPECT_EQ(installerFor(caseHome.path()).refreshIfInstalled(), RefreshOutcome::current);
        EXPECT_EQ(readFile(zshenv), "export A=1\n");
    }
}

// After `exec zsh` (and `exec zsh -l`) in a granted folder, with the user's lines in a .zshenv
// zsh reads (or in a file it reads, or above .zshrc's block) before installing, every folder
// left gives what a fresh shell gives: the line that appends to PYTHONPATH and the one that
// gives X a default build on nothing of the folder's, and the folder's secret is gone. With
// ZDOTDIR exported from ~/.zshenv, the replaced shell inherits it and reads $ZDOTDIR/.zshenv,
// never ~/.zshenv. Each case is run with the shell replaced in the folder and, as the control,
// with one started the same way from a shell that holds none of the names, on the installed
// files and Debian's own /etc/zsh files.
TEST_F(Installer, AfterExecInAGrantedFolderEveryFolderLeftIsAsInAFreshShell) {
    const std::string lines = "export PYTHONPATH=\"$PYTHONPATH:$HOME/lib\"\nexport X=${X:-default}\n";
    const std::string prezto =
        "if [[ ( \"$SHLVL\" -eq 1 && ! -o LOGIN ) && -s \"${ZDOTDIR:-$HOME}/.zprofile\" ]]; then\n"
        "  source \"${ZDOTDIR:-$HOME}/.zprofile\"\n"
        "fi\n";
    const struct {
        const char* label;
        std::string zshenv;     // ~/.zshenv before installing
        std::string zprofile;   // ~/.zprofile ("": none)
        std::string startupFile = ".zshrc";
        std::string zshrc = "export EDITOR=vi\n";  // the startup file before installing
        std::string zdotdirZshenv;                  // ~/.config/zsh/.zshenv ("": none)
    } cases[] = {
        {"LinesInZshenv", lines, "", ".zshrc", "export EDITOR=vi\n", ""},
        {"PreztoStyleZshenvReadsZprofile", prezto, lines, ".zshrc", "export EDITOR=vi\n", ""},
        // ZDOTDIR set in ~/.zshenv, and Hushwarden started with it; the lines above .zshrc's
        // block, and in the .zshenv of that folder.
        {"ZdotdirSetUnexportedInZshenv", "ZDOTDIR=$HOME/.config/zsh\n" + lines, "", ".config/zsh/.zshrc",
         "export EDITOR=vi\n", ""},
        {"ZdotdirExportedInZshenv", "export ZDOTDIR=$HOME/.config/zsh\n", "", ".config/zsh/.zshrc", lines, ""},
        {"ZdotdirExportedFromXdgInZshenv", "export ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n", "",
         ".config/zsh/.zshrc", "export EDITOR=vi\n", lines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempHome caseHome;
        for (const char* folder : {"a", "b", ".config", ".config/zsh"}) makeDirectory(caseHome / folder);
        writeFile(caseHome / ".zshenv", c.zshenv);
        if (!c.zprofile.empty()) writeFile(caseHome / ".zprofile", c.zprofile);
        if (!c.zdotdirZshenv.empty()) writeFile(caseHome / ".config/zsh/.zshenv", c.zdotdirZshenv);
        writeFile(caseHome / c.startupFile, c.zshrc);
        EXPECT_TRUE(installerFor(caseHome.path(), c.startupFile).install().empty());
        EXPECT_TRUE(readFile(caseHome / ".zshenv").starts_with(kEnvironmentBlock));
        const bool zdotdir = c.startupFile != ".zshrc";
        if (zdotdir) {
            EXPECT_EQ(readFile(caseHome / ".config/zsh/.zshenv"), std::string(kEnvironmentBlock) + c.zdotdirZshenv);
        }
        EXPECT_EQ(installerFor(caseHome.path(), c.startupFile).refreshIfInstalled(), RefreshOutcome::current);
        writeFile(caseHome / "grant",
                  "HUSHWARDEN2\0S\0PYTHONPATH\0proj-path\0S\0X\0proj-x\0S\0DB_PASSWORD\0s3cret\0\0"s);
        writeFile(caseHome / "inner", "env -0 >| ~/env-in; rm -f ~/answer; cd ~/b; env -0 >| ~/env-b; "
                                      "cd /; env -0 >| ~/env-root; cd; env -0 >| ~/env-home\n");
        for (const char* exec : {"exec zsh -i -c", "exec zsh -l -i -c"}) {
            SCOPED_TRACE(exec);
            std::map<std::string, std::map<std::string, std::string>> seen[2];
            for (const bool replaced : {true, false}) {
                // The control is started the same way from a shell that holds none of the names:
                // a zsh that inherits ZDOTDIR reads the .zshenv of that folder, whoever starts it.
                const ShellRun run = startZshIn(caseHome.path(), (replaced ? "cp ~/grant ~/answer; cd ~/a; "s
                                                                           : "unset PYTHONPATH X; "s) +
                                                                     exec + " \"$(<~/inner)\"");
                ASSERT_EQ(run.status, 0) << run.errors;
                EXPECT_EQ(run.errors.find("not understood"), std::string::npos) << run.errors;
                for (const char* folder : {"in", "b", "root", "home"}) {
                    seen[replaced][folder] = testing::environmentOf(readFile(caseHome / ("env-"s + folder)));
                }
            }
            const auto valueOf = [](const std::map<std::string, std::string>& environment, const char* name) {
                return environment.contains(name) ? environment.at(name) : "unset";
            };
            EXPECT_EQ(valueOf(seen[true]["in"], "DB_PASSWORD"), "s3cret") << "the replaced shell was given nothing";
            if (c.zshenv.starts_with("export ZDOTDIR")) {
                EXPECT_EQ(valueOf(seen[true]["in"], "ZDOTDIR"), caseHome / ".config/zsh") << "not inherited";
            }
            for (const char* folder : {"b", "root", "home"}) {
                SCOPED_TRACE(folder);
                EXPECT_EQ(valueOf(seen[false][folder], "PYTHONPATH"), ":" + caseHome.path() + "/lib");
                EXPECT_EQ(valueOf(seen[false][folder], "X"), "default");
                for (const char* name : {"PYTHONPATH", "X", "DB_PASSWORD"}) {
                    EXPECT_EQ(valueOf(seen[true][folder], name), valueOf(seen[false][folder], name)) << name;
                }
            }
        }
    }
}

// Hushwarden started without the ZDOTDIR that ~/.zshenv sets: nothing is installed, and the
// refusal names the file and the line, whichever way the line writes the folder, or one it
// cannot work out.
TEST_F(Installer, AZdotdirOnlyTheZshenvSetsIsRefusedWithItsLine) {
    for (const char* line : {"export ZDOTDIR=$HOME/.config/zsh", "export ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"",
                             "ZDOTDIR=$(print -r -- ~/.config/zsh)"}) {
        SCOPED_TRACE(line);
        writeFile(home / ".zshenv", "# the user's environment\n"s + line + "\n");
        const Tree before = treeOf(home.path());
        const auto error = errorOf([&] { installer().install(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Code::startupFileNotRead);
        EXPECT_EQ(error->path(), home / ".zshenv");
        EXPECT_EQ(error->line(), 2u);
        EXPECT_EQ(differences(before, treeOf(home.path())), "");
    }
    // Started with it, the folder the line names is the one .zshrc's: installed there.
    writeFile(home / ".zshenv", "export XDG_CONFIG_HOME=$HOME/xdg\nexport ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n");
    makeDirectory(home / "xdg");
    makeDirectory(home / "xdg/zsh");
    EXPECT_TRUE(installerFor(home.path(), "xdg/zsh/.zshrc").install().empty());
    EXPECT_TRUE(readFile(home / "xdg/zsh/.zshenv").starts_with(kEnvironmentBlock));
    // Another folder is refused, the line counted below the block now at the top.
    const auto error = errorOf([&] { installerFor(home.path(), ".config/zsh/.zshrc").install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path(), home / ".zshenv");
    EXPECT_EQ(error->line(), 2u + std::count(kEnvironmentBlock.begin(), kEnvironmentBlock.end(), '\n'));
}

using EnvironmentVariable = testing::ScopedEnvironment;

// Started as the menu, the login or the session bus start it, Hushwarden has no ZDOTDIR of
// its own: the startup file is the one zsh reads once ~/.zshenv has run, however its line is
// written. The installation goes there, a terminal's zsh loads the plugin from it, and every
// later start finds it current, with ZDOTDIR or without it.
TEST_F(Installer, AStartWithoutZdotdirInstallsWhereZshReadsWhateverTheLineLooksLike) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    const EnvironmentVariable noXdg("XDG_CONFIG_HOME", std::nullopt);
    const struct {
        const char* label;
        std::string zshenv;
        std::string folder;  // where .zshrc is read from, under the home ("": the home)
        std::string link;    // a link at .config/zsh to this folder of the home ("": none)
    } cases[] = {
        {"Plain", "export ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh", ""},
        {"Unexported", "ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh", ""},
        {"Defaulted", "export ZDOTDIR=${ZDOTDIR:-$HOME/.config/zsh}\n", ".config/zsh", ""},
        {"XdgWithNestedDefault", "export ZDOTDIR=\"${XDG_CONFIG_HOME:-${HOME}/.config}/zsh\"\n", ".config/zsh", ""},
        {"XdgAssignedByDefault", ": ${XDG_CONFIG_HOME:=$HOME/.config}\nexport ZDOTDIR=$XDG_CONFIG_HOME/zsh\n",
         ".config/zsh", ""},
        {"TrailingComment", "export ZDOTDIR=$HOME/.config/zsh  # was ZDOTDIR=$HOME/zsh\n", ".config/zsh", ""},
        // zsh expands no quoted ~: the folder is named "~", under the folder zsh starts in.
        {"QuotedTilde", "export ZDOTDIR=\"~/.config/zsh\"\n", "~/.config/zsh", ""},
        {"LinkToAFolderOfTheHome", "export ZDOTDIR=$HOME/.config/zsh\n", "dotfiles/zsh", "../dotfiles/zsh"},
        // Only a terminal's zsh takes these: it is interactive, and has TERM.
        {"OnlyInteractive", "[[ -o interactive ]] && export ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh", ""},
        {"OnlyWithTerm", "[[ -n $TERM ]] && export ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh", ""},
        {"None", "export EDITOR=vi\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempHome caseHome;
        makeDirectory(caseHome / ".config");
        if (!c.link.empty()) {
            makeDirectory(caseHome / "dotfiles");
            makeDirectory(caseHome / "dotfiles/zsh");
            ASSERT_EQ(::symlink(c.link.c_str(), (caseHome / ".config/zsh").c_str()), 0);
        }
        writeFile(caseHome / ".zshenv", c.zshenv);
        const std::string folder = c.folder.empty() ? caseHome.path() : caseHome / c.folder;
        EXPECT_EQ(installerAsStarted(caseHome.path()).configuredZshrc(), folder + "/.zshrc");
        EXPECT_TRUE(installerAsStarted(caseHome.path()).install().empty());
        EXPECT_TRUE(readFile(folder + "/.zshrc").ends_with(kManagedBlock));
        EXPECT_TRUE(readFile(caseHome / ".zshenv").starts_with(kEnvironmentBlock));
        const ShellRun run = startZshIn(caseHome.path(), "print -r -- ${+_hush_warden_plugin_loaded} > ~/loaded");
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(readFile(caseHome / "loaded"), "1\n") << run.errors;
        EXPECT_EQ(installerAsStarted(caseHome.path()).refreshIfInstalled(), RefreshOutcome::current);
        // A start that has the folder as ZDOTDIR (from a terminal) finds the same installation.
        if (!c.folder.empty()) {
            const EnvironmentVariable started("ZDOTDIR", caseHome / c.folder);
            EXPECT_EQ(installerAsStarted(caseHome.path()).refreshIfInstalled(), RefreshOutcome::current);
        }
    }
    // Installed by a start from a terminal, with ZDOTDIR; then started from the menu without it.
    testing::TempHome caseHome;
    makeDirectory(caseHome / ".config");
    writeFile(caseHome / ".zshenv", "export ZDOTDIR=$HOME/.config/zsh\n");
    {
        const EnvironmentVariable started("ZDOTDIR", caseHome / ".config/zsh");
        EXPECT_TRUE(installerAsStarted(caseHome.path()).install().empty());
    }
    EXPECT_EQ(installerAsStarted(caseHome.path()).refreshIfInstalled(), RefreshOutcome::current);
}

// zsh is asked as a terminal starts it, and its answer decides where the plugin goes: however
// the lines that set ZDOTDIR read, whatever other folder their text names (a branch not taken,
// another system's or machine's folder, a function or an alias, a default set again below, a
// line in the system's file, which the question's zsh does not read here), and whatever only
// zsh can work out. Each home installs where a terminal's zsh reads, nothing refused, the
// plugin loaded there, and the refresh finds it current.
TEST_F(Installer, EachHomeInstallsWhereATerminalsZshReadsWhateverTheLinesTextNames) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    const EnvironmentVariable noXdg("XDG_CONFIG_HOME", std::nullopt);
    const struct {
        const char* label;
        std::string zshenv;
        std::string folder;  // where a terminal's zsh reads .zshrc, under the home ("": the home)
        std::string systemLine = "";
    } cases[] = {
        {"IfElseOnAFolder",
         "if [[ -d ~/.config/zsh ]]; then\n  export ZDOTDIR=~/.config/zsh\nelse\n  export ZDOTDIR=$HOME\nfi\n",
         ".config/zsh"},
        {"AnotherSystem", "[[ $OSTYPE == darwin* ]] && export ZDOTDIR=$HOME/Library/zsh\n", ""},
        {"AnotherMachine", "[[ $HOST == build-server-7 ]] && export ZDOTDIR=$HOME/.zsh-build\n", ""},
        {"AFolderThatIsNotThere", "[[ -d $HOME/.zsh-local ]] && export ZDOTDIR=$HOME/.zsh-local\n", ""},
        {"OnlyOverSsh", "[[ -n $SSH_CONNECTION ]] && export ZDOTDIR=$HOME/.zsh-remote\n", ""},
        {"AFunction", "work() { export ZDOTDIR=$HOME/work-zsh; zsh; }\n", ""},
        {"AnAlias", "alias workzsh='ZDOTDIR=$HOME/work-zsh zsh'\n", ""},
        {"ADefaultSetAgain", "export ZDOTDIR=$HOME/.zsh\nexport ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh"},
        {"TheSystemsFile", "export EDITOR=vi\n", "", "[[ -d $HOME/.zsh-system ]] && ZDOTDIR=$HOME/.zsh-system\n"},
        {"OnlyOnATerminal", "export A=1\n[[ -t 0 ]] && export ZDOTDIR=$HOME/.config/zsh\n", ".config/zsh"},
        {"ACommandsOutput", "export ZDOTDIR=$(print -r -- $HOME/.config/zsh)\n", ".config/zsh"},
        {"TheFilesOwnFolder", "export ZDOTDIR=${${(%):-%x}:A:h}/.config/zsh\n", ".config/zsh"},
        {"AnEscapedSpace", "export ZDOTDIR=$HOME/my\\ zsh\n", "my zsh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempHome caseHome;
        makeDirectory(caseHome / ".config");
        makeDirectory(caseHome / ".config/zsh");
        makeDirectory(caseHome / "my zsh");
        writeFile(caseHome / ".zshenv", c.zshenv);
        if (!c.systemLine.empty()) writeFile(systemZshenv, c.systemLine, 0644);
        const std::string folder = c.folder.empty() ? caseHome.path() : caseHome / c.folder;
        try {
            EXPECT_TRUE(installAsTheApplication(caseHome.path()).empty());
        } catch (const ShellIntegrationError& refused) {
            ADD_FAILURE() << "refused: " << refused.messageWithPath() << " line " << refused.line();
        }
        if (!c.systemLine.empty()) {
            ASSERT_EQ(::unlink(systemZshenv.c_str()), 0);
        }
        EXPECT_TRUE(::access((folder + "/.zshrc").c_str(), F_OK) == 0 &&
                    readFile(folder + "/.zshrc").ends_with(kManagedBlock));
        const ShellRun run = startZshOnTerminal(
            caseHome.path(), "print -r -- \"${+_hush_warden_plugin_loaded} ${ZDOTDIR:-$HOME}\" > ~/loaded");
        EXPECT_EQ(run.status, 0) << run.errors;
        EXPECT_EQ(readFile(caseHome / "loaded"), "1 " + folder + "\n") << run.errors;
        EXPECT_EQ(refreshAsTheApplication(caseHome.path()), RefreshOutcome::current);
    }
}

// A .zshenv that sources another file, whose line changes between two installations in one
// process: the second asks zsh anew and installs where a terminal's zsh reads now.
TEST_F(Installer, AnInstallationAfterAFileTheZshenvReadsChangedGoesWhereZshReadsNow) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    makeDirectory(home / "a");
    makeDirectory(home / "b");
    writeFile(home / ".zshenv", "source ~/.zenv\n");
    writeFile(home / ".zenv", "export ZDOTDIR=$HOME/a\n");
    EXPECT_TRUE(installAsTheApplication(home.path()).empty());
    EXPECT_TRUE(readFile(home / "a/.zshrc").ends_with(kManagedBlock));
    // The same size and the same .zshenv: only what zsh reads through it tells them apart.
    writeFile(home / ".zenv", "export ZDOTDIR=$HOME/b\n");
    EXPECT_TRUE(installAsTheApplication(home.path()).empty());
    EXPECT_TRUE(::access((home / "b/.zshrc").c_str(), F_OK) == 0 && readFile(home / "b/.zshrc").ends_with(kManagedBlock));
    const ShellRun run = startZshOnTerminal(home.path(), "print -r -- ${+_hush_warden_plugin_loaded} > ~/loaded");
    EXPECT_EQ(readFile(home / "loaded"), "1\n") << run.errors;
    EXPECT_EQ(refreshAsTheApplication(home.path()), RefreshOutcome::current);
}

// The question runs the person's .zshenv: on a terminal, with the session's names where
// Hushwarden has them (a .zshenv that starts an SSH agent where none is given starts none),
// with none of Hushwarden's other names, and without any value a served shell's mark says was
// released to it (the SSH agent's or the display's, from a folder of the person's). Asked again
// it runs again; an ask that does not wait is given the latest answer and runs nothing.
TEST_F(Installer, TheZshQuestionSeesTheSessionButNoReleasedValueAndRunsEachTimeItIsAsked) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    const EnvironmentVariable agent("SSH_AUTH_SOCK", scratch / "agent.sock");
    const EnvironmentVariable display("DISPLAY", ":42");
    const EnvironmentVariable planted("HW_PLANTED_SECRET", "released-value");
    const std::string zshenv =
        "print -r -- run >> ~/runs\n"
        "[[ -z $SSH_AUTH_SOCK ]] && print -r -- started >> ~/agents\n"
        "[[ -t 0 && -t 1 && -t 2 ]] && print -r -- terminal > ~/terminal\n"
        "print -r -- \"${SSH_AUTH_SOCK-none} ${DISPLAY-none} ${HW_PLANTED_SECRET-none}\" > ~/seen\n";
    writeFile(home / ".zshenv", zshenv);
    const ZshStartupProbe probe;
    EXPECT_EQ(zshStartupFolder(probe, home.path(), std::nullopt, std::nullopt), home.path());
    EXPECT_NE(::access((home / "agents").c_str(), F_OK), 0) << "an agent was started";
    EXPECT_EQ(readFile(home / "seen"), scratch / "agent.sock :42 none\n");
    EXPECT_EQ(readFile(home / "terminal"), "terminal\n");
    EXPECT_EQ(personsZshrcIfKnown(home.path()), home / ".zshrc");
    EXPECT_EQ(readFile(home / "runs"), "run\n");
    EXPECT_EQ(personsZshrc(home.path()), home / ".zshrc");
    EXPECT_EQ(readFile(home / "runs"), "run\nrun\n");

    // Started from a served shell whose folder released both: the mark names them (in parts
    // where long), and neither value reaches the .zshenv; the names stay unset there.
    const struct {
        const char* label;
        std::optional<std::string> first;
        std::optional<std::string> second;
    } marks[] = {
        {"OnePart", "4242 OTHER SSH_AUTH_SOCK DISPLAY", std::nullopt},
        {"TwoParts", "4242 SSH_AUTH_SOCK", "DISPLAY OTHER"},
    };
    for (const auto& m : marks) {
        SCOPED_TRACE(m.label);
        const EnvironmentVariable released("SSH_AUTH_SOCK", "/run/released/agent.sock");
        const EnvironmentVariable releasedDisplay("DISPLAY", ":released");
        const EnvironmentVariable mark("_hush_warden_given", m.first);
        const EnvironmentVariable part("_hush_warden_given_2", m.second);
        EXPECT_EQ(zshStartupFolder(probe, home.path(), std::nullopt, std::nullopt), home.path());
        EXPECT_EQ(readFile(home / "seen"), "none none none\n");
    }
}

// Whatever the .zshenv starts during the question ends with it, in its own session or not,
// whether zsh answered or was given up on at its bound; and an owner's stop ends a question
// held in the .zshenv at once, long before its bound.
TEST_F(Installer, TheQuestionEndsWithEverythingItStartedAndAtItsOwnersStop) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    const auto ended = [](const std::string& pidText) {
        const std::string pid = pidText.substr(0, pidText.find('\n'));
        return testing::eventually([&] {
            const std::string state = testing::commandOutput("cat /proc/" + pid + "/stat 2>/dev/null");
            return state.empty() || state.find(") Z ") != std::string::npos;
        });
    };
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "given up at the bound" : "answered");
        writeFile(home / ".zshenv", "(setsid sleep 300 </dev/null >/dev/null 2>&1 & print -r -- $! > ~/own-session)\n"
                                    "sleep 300 </dev/null >/dev/null 2>&1 & print -r -- $! > ~/in-session\n"
                                    "(setsid sh -c 'sleep 300 & echo $! > ~/orphan; wait' </dev/null >/dev/null 2>&1 &)\n"
                                    "while [[ ! -s ~/orphan ]]; do sleep 0.05; done\n" +
                                        std::string(held ? "sleep 300\n" : ""));
        ZshStartupProbe probe;
        probe.bound = held ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(30000);
        const auto answer = zshStartupFolder(probe, home.path(), std::nullopt, std::nullopt);
        EXPECT_EQ(answer.has_value(), !held);
        ASSERT_TRUE(testing::eventually([&] { return ::access((home / "orphan").c_str(), F_OK) == 0; }));
        for (const char* name : {"own-session", "in-session", "orphan"}) {
            EXPECT_TRUE(ended(readFile(home / name))) << name << " outlived the question";
            ASSERT_EQ(::unlink((home / name).c_str()), 0);
        }
    }

    ASSERT_EQ(::mkfifo((scratch / "hold").c_str(), 0600), 0);
    writeFile(home / ".zshenv", "print -r -- asked > ~/asked\nread -r _ < " + scratch.path() + "/hold\n");
    const UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(stop.valid());
    ZshStartupProbe probe;
    probe.bound = std::chrono::hours(1);
    probe.stop = stop.get();
    std::optional<std::optional<std::string>> said;
    std::thread question([&] { said = zshStartupFolder(probe, home.path(), std::nullopt, std::nullopt); });
    ASSERT_TRUE(testing::eventually([&] { return ::access((home / "asked").c_str(), F_OK) == 0; }));
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    question.join();  // an hour's bound: it ends only by the stop
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, std::nullopt);
    // Stopped, no later question starts.
    ASSERT_EQ(::unlink((home / "asked").c_str()), 0);
    EXPECT_EQ(zshStartupFolder(probe, home.path(), std::nullopt, std::nullopt), std::nullopt);
    EXPECT_NE(::access((home / "asked").c_str(), F_OK), 0);
}

// The refresh at start never waits on zsh: while the question is held in the .zshenv, it goes
// by the receipt and finds the installation current; zsh's answer, once given, is what later
// refreshes and the window go by.
TEST_F(Installer, TheRefreshAtStartGoesByTheReceiptWhileZshIsHeld) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    makeDirectory(home / ".config");
    writeFile(home / ".zshenv", "export ZDOTDIR=$HOME/.config/zsh\n");
    {
        // Installed by another start: this process has no answer of zsh's for the start below.
        ShellIntegrationInstaller earlier = prepared(ShellIntegrationInstaller(home.path(), home / ".config/zsh/.zshrc"));
        earlier.startupProbe.bound = std::chrono::milliseconds(4999);
        EXPECT_TRUE(earlier.install().empty());
    }
    // The .zshenv now waits on a pipe the test holds, and says each time it is run.
    ASSERT_EQ(::mkfifo((scratch / "hold").c_str(), 0600), 0);
    const std::string text = readFile(home / ".zshenv");
    writeFile(home / ".zshenv", text + "print -r -- asked >> " + scratch.path() + "/asked\nread -r _ < " +
                                    scratch.path() + "/hold\n");
    std::thread question([&] { ShellIntegrationInstaller::learnZshStartupFolders(home.path()); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access((scratch / "asked").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(readFile(scratch / "asked"), "asked\n");
    const ShellIntegrationInstaller atStart = prepared(ShellIntegrationInstaller(home.path(), std::nullopt, false));
    EXPECT_EQ(atStart.configuredZshrc(), home / ".config/zsh/.zshrc");
    EXPECT_EQ(atStart.refreshIfInstalled(), RefreshOutcome::current);
    EXPECT_EQ(personsZshrcIfKnown(home.path()), std::nullopt);
    EXPECT_EQ(readFile(scratch / "asked"), "asked\n") << "the refresh at start asked zsh";
    {
        const int hold = ::open((scratch / "hold").c_str(), O_WRONLY);
        ASSERT_GE(hold, 0);
        ASSERT_EQ(::write(hold, "go\n", 3), 3);
        ::close(hold);
    }
    question.join();
    EXPECT_EQ(personsZshrcIfKnown(home.path()), home / ".config/zsh/.zshrc");
}

// Where zsh does not say (not installed, or a .zshenv that waits for good), the files' text
// decides, as far as it can be worked out: a system file or the home's that moves .zshrc
// elsewhere is refused with its line.
TEST_F(Installer, WhereZshDoesNotSayTheFilesTextDecides) {
    writeFile(scratch / "silent-zsh", "#!/bin/sh\nexec sleep 600\n", 0755);
    for (const std::string& zsh : {""s, scratch / "silent-zsh"}) {
        SCOPED_TRACE(zsh);
        const auto with = [&](ShellIntegrationInstaller made) {
            made.startupProbe.zsh = zsh;
            made.startupProbe.bound = std::chrono::milliseconds(300);
            return made;
        };
        writeFile(systemZshenv, "ZDOTDIR=/etc/zsh/users\n", 0644);
        const auto fromSystem = errorOf([&] { with(installer()).install(); });
        ASSERT_TRUE(fromSystem);
        EXPECT_EQ(fromSystem->code(), Code::startupFileNotRead);
        EXPECT_EQ(fromSystem->path(), systemZshenv);
        ASSERT_EQ(::unlink(systemZshenv.c_str()), 0);
        writeFile(home / ".zshenv", "export A=1\nexport ZDOTDIR=\"${XDG_CONFIG_HOME:-${HOME}/.config}/zsh\"\n");
        const auto fromHome = errorOf([&] { with(installer()).install(); });
        ASSERT_TRUE(fromHome);
        EXPECT_EQ(fromHome->path(), home / ".zshenv");
        EXPECT_EQ(fromHome->line(), 2u);
        // Worked out from the text, the folder it names is the person's.
        ZshStartupProbe probe;
        probe.zsh = zsh;
        probe.bound = std::chrono::milliseconds(300);
        EXPECT_EQ(personsZshrc(home.path(), probe), home / ".config/zsh/.zshrc");
        ASSERT_EQ(::unlink((home / ".zshenv").c_str()), 0);
    }
}

// zsh silent, and a line whose folder its text does not show: the refusal says so, and asks
// for the start that settles it, a terminal's whose zsh has that ZDOTDIR. So started, the
// installation goes to that folder and a terminal's zsh loads the plugin; a line whose text
// names another folder is still refused.
TEST_F(Installer, WhereZshIsSilentAndTheLineUnreadableTheRefusalsRemedyWorks) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    writeFile(scratch / "silent-zsh", "#!/bin/sh\nexec sleep 600\n", 0755);
    ZshStartupProbe silent;
    silent.zsh = scratch / "silent-zsh";
    silent.bound = std::chrono::milliseconds(300);
    // As the application starts it, with that zsh.
    const auto asStarted = [&] {
        ShellIntegrationInstaller made = prepared(ShellIntegrationInstaller(home.path(), personsZshrc(home.path(), silent)));
        made.startupProbe = silent;
        return made;
    };
    makeDirectory(home / ".config");
    makeDirectory(home / ".config/zsh");
    writeFile(home / ".zshenv", "export A=1\nexport ZDOTDIR=$(print -r -- ~/.config/zsh)\n");
    const auto refused = errorOf([&] { (void)asStarted().install(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), Code::startupFolderNotSaid);
    EXPECT_EQ(refused->path(), home / ".zshenv");
    EXPECT_EQ(refused->line(), 2u);
    {
        const EnvironmentVariable started("ZDOTDIR", home / ".config/zsh");
        EXPECT_TRUE(asStarted().install().empty());
        EXPECT_EQ(asStarted().refreshIfInstalled(), RefreshOutcome::current);
    }
    EXPECT_TRUE(readFile(home / ".config/zsh/.zshrc").ends_with(kManagedBlock));
    const ShellRun run = startZsh("print -r -- ${+_hush_warden_plugin_loaded} > ~/loaded");
    EXPECT_EQ(readFile(home / "loaded"), "1\n") << run.errors;

    writeFile(home / ".zshenv", "export ZDOTDIR=$HOME/elsewhere\n");
    const EnvironmentVariable started("ZDOTDIR", home / ".config/zsh");
    const auto named = errorOf([&] { (void)asStarted().install(); });
    ASSERT_TRUE(named);
    EXPECT_EQ(named->code(), Code::startupFileNotRead);
    EXPECT_EQ(named->line(), 1u);
}

// The folder .zshrc is read from is a link of the person's the installer does not follow: the
// refusal names the link as one, not as a folder others own, and nothing changes.
TEST_F(Installer, AFolderLinkNotFollowedIsRefusedAsALink) {
    const EnvironmentVariable noZdotdir("ZDOTDIR", std::nullopt);
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> links;  // name in the home, target
        std::vector<std::string> folders;                         // made first, under the home
        std::string refused;                                      // the link named, under the home
    } cases[] = {
        {"OutOfTheHome", {{".config/zsh", "/tmp"}}, {}, ".config/zsh"},
        {"ToAnotherLink", {{"middle", "real"}, {".config/zsh", "../middle"}}, {"real"}, ".config/zsh"},
        {"UnderALinkedFolder", {{"dotfiles", "real-dotfiles"}, {".config/zsh", "../dotfiles/zsh"}},
         {"real-dotfiles", "real-dotfiles/zsh"}, "dotfiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempHome caseHome;
        makeDirectory(caseHome / ".config");
        for (const std::string& folder : c.folders) makeDirectory(caseHome / folder);
        for (const auto& [name, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), (caseHome / name).c_str()), 0);
        writeFile(caseHome / ".zshenv", "export ZDOTDIR=$HOME/.config/zsh\n");
        const Tree before = treeOf(caseHome.path());
        const auto error = errorOf([&] { (void)installerFor(caseHome.path(), ".config/zsh/.zshrc").install(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), Code::folderLinkNotFollowed);
        EXPECT_EQ(error->path(), caseHome / c.refused);
        EXPECT_EQ(differences(before, treeOf(caseHome.path())), "");
    }
}

// zsh may have cshjunkiequotes set, or be in csh emulation, before it reads .zshenv (a system
// zshenv, `zsh -o`, `emulate csh`): the block still parses, and the user's lines after it run.
TEST_F(Installer, TheZshenvBlockParsesUnderCshQuotingAndEmulation) {
    writeFile(home / ".zshenv", "export A=1\n");
    EXPECT_TRUE(installer().install().empty());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-o", "cshjunkiequotes"}, {"--emulate", "csh"}}) {
        SCOPED_TRACE(options.empty() ? "plain" : options.back());
        const ShellRun run = startZshIn(home.path(), "print -r -- \"A=$A\" > ~/out", options);
        EXPECT_EQ(run.errors.find("unmatched"), std::string::npos) << run.errors;
        EXPECT_EQ(readFile(home / "out"), "A=1\n") << run.errors;
    }
}

// A ~/.profile that shares the environment lines of ~/.zshenv with sh: sh, dash and bash pass
// over the block without a word, run every line of the user's and end with status 0.
TEST_F(Installer, ShellsOtherThanZshSourcingTheZshenvRunTheUsersLines) {
    writeFile(home / ".zshenv", "export SHARED=from-zshenv\n");
    writeFile(home / ".profile", ". \"$HOME/.zshenv\"\necho \"after=$? SHARED=$SHARED\"\n");
    EXPECT_TRUE(installer().install().empty());
    ASSERT_TRUE(readFile(home / ".zshenv").starts_with(kEnvironmentBlock));
    for (const char* shell : {"dash", "sh", "bash"}) {
        SCOPED_TRACE(shell);
        const std::string output = testing::commandOutput("HOME='" + home.path() + "' " + shell +
                                                          " -c '. \"$HOME/.profile\"; echo \"status=$?\"' 2>&1");
        EXPECT_EQ(output, "after=0 SHARED=from-zshenv\nstatus=0\n");
    }
}

// Copies of an earlier build's block (appended twice, or at the top and the end) become the
// one block at the top after a refresh, which then finds it current; a refresh of an
// installation with ZDOTDIR that put the block in ~/.zshenv alone adds it to the folder's.
TEST_F(Installer, ARefreshReplacesEveryEarlierBlockByOneAndAddsTheMissingOne) {
    const std::string zshenv = home / ".zshenv";
    const std::string receiptPath = home / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json";
    const std::string earlier(kEarlierEnvironmentBlocks[0]);
    const std::string users = "export LESS=-R\n";
    for (const std::string& before : {users + earlier + earlier, earlier + users + earlier}) {
        writeFile(zshenv, users);
        ASSERT_TRUE(installer().install().empty());
        Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
        receipt.zshIntegration.environmentStanzaSHA256 = lowerHex(Sha256::hash(earlier));
        const std::vector<unsigned char> bytes = encodeManifest(receipt);
        writeFile(receiptPath, std::string(bytes.begin(), bytes.end()));
        writeFile(zshenv, before);
        EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
        EXPECT_EQ(readFile(zshenv), std::string(kEnvironmentBlock) + users);
        EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
    }

    // An earlier installation with ZDOTDIR exported from ~/.zshenv: the block in ~/.zshenv only.
    makeDirectory(home / ".config/zsh");
    writeFile(zshenv, std::string(kEnvironmentBlock) + "export ZDOTDIR=$HOME/.config/zsh\n");
    writeFile(home / ".config/zsh/.zshrc", "export EDITOR=vi\n");
    ASSERT_TRUE(installerFor(home.path(), ".config/zsh/.zshrc").install().empty());
    Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
    ASSERT_EQ(receipt.zshIntegration.zdotdirZshenvPath, home / ".config/zsh/.zshenv");
    receipt.zshIntegration.zdotdirZshenvPath.reset();
    receipt.zshIntegration.zdotdirEnvironmentStanzaSHA256.reset();
    const std::vector<unsigned char> bytes = encodeManifest(receipt);
    writeFile(receiptPath, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(::unlink((home / ".config/zsh/.zshenv").c_str()), 0);
    EXPECT_EQ(installerFor(home.path(), ".config/zsh/.zshrc").refreshIfInstalled(), RefreshOutcome::updated);
    EXPECT_EQ(readFile(home / ".config/zsh/.zshenv"), kEnvironmentBlock);
    EXPECT_EQ(installerFor(home.path(), ".config/zsh/.zshrc").refreshIfInstalled(), RefreshOutcome::current);
}

// A .zshenv whose replacement the system refuses, mounted over its name as containers mount
// single dotfiles (in a user and mount namespace of the test's own) or made immutable: left
// alone, byte for byte, said so with the file, the rest installed and the receipt saying so.
TEST_F(Installer, AZshenvThatCannotBeRenamedOverIsLeftAloneAndTheRestInstalled) {
    for (const std::string how : {"bind-mounted", "immutable"}) {
        SCOPED_TRACE(how);
        testing::TempHome caseHome;
        const std::string zshenv = caseHome / ".zshenv";
        const std::string report = scratch / "report";
        writeFile(caseHome / ".zshrc", "export EDITOR=vi\n");
        writeFile(zshenv, "export A=1\n");
        writeFile(scratch / "mounted", "export A=1\n");
        testing::ForkedChild child = testing::ForkedChild::start([&]() -> int {
            if (how == "bind-mounted") {
                const uid_t uid = ::getuid();
                const gid_t gid = ::getgid();
                const auto say = [](const char* file, const std::string& text) {
                    const UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
                    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
                };
                // The same account inside, so that the home is still its own.
                if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !say("/proc/self/setgroups", "deny") ||
                    !say("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                    !say("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
                    return 77;
                }
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount((scratch / "mounted").c_str(), zshenv.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    return 77;
                }
            } else {
                const UniqueFd fd(::open(zshenv.c_str(), O_RDONLY | O_CLOEXEC));
                int flags = 0;
                if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return 77;
                flags |= FS_IMMUTABLE_FL;
                if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return 77;
            }
            std::string said;
            for (const EnvironmentFileLeftAlone& file : installerFor(caseHome.path()).install()) {
                said += file.path + " " + std::to_string(static_cast<int>(file.reason)) + "\n";
            }
            said += readFile(zshenv);
            if (how == "immutable") {
                const UniqueFd fd(::open(zshenv.c_str(), O_RDONLY | O_CLOEXEC));
                int flags = 0;
                if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
                    flags &= ~FS_IMMUTABLE_FL;
                    (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
                }
            }
            std::ofstream(report, std::ios::binary | std::ios::trunc) << said;
            return 0;
        });
        const int status = child.wait().value_or(-1);
        if (status == 77) {
            std::cout << "[ SKIPPED ] " << how << ": this system lets the test make no such file\n";
            continue;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(readFile(report),
                  zshenv + " " + std::to_string(static_cast<int>(EnvironmentFileLeftAlone::Reason::notReplaceable)) +
                      "\nexport A=1\n");
        EXPECT_EQ(readFile(zshenv), "export A=1\n");
        std::vector<std::string> entries = testing::entriesOf(caseHome.path());
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{".config", ".local", ".zshenv", ".zshrc"}))
            << "no temporary left beside it";
        EXPECT_EQ(readFile(caseHome / ".zshrc"), "export EDITOR=vi\n" + std::string(kManagedBlock));
        const Manifest receipt = decodeManifest(testing::bytesOf(
            readFile(caseHome / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json")));
        EXPECT_EQ(receipt.zshIntegration.zshenvPath, zshenv);
        EXPECT_FALSE(receipt.zshIntegration.environmentStanzaSHA256.has_value());
    }
}

// Two names that lead to one .zshenv (the home's a link to a dotfile, the ZDOTDIR folder's a
// link to the home's): the file gets its block once, and nothing is said to be left alone.
TEST_F(Installer, AZshenvTwoLinksLeadToGetsItsBlockOnce) {
    makeDirectory(home / "dotfiles");
    makeDirectory(home / ".config");
    makeDirectory(home / ".config/zsh");
    writeFile(home / "dotfiles/zshenv", "export ZDOTDIR=$HOME/.config/zsh\n");
    ASSERT_EQ(::symlink("dotfiles/zshenv", (home / ".zshenv").c_str()), 0);
    ASSERT_EQ(::symlink((home / ".zshenv").c_str(), (home / ".config/zsh/.zshenv").c_str()), 0);
    EXPECT_TRUE(installerFor(home.path(), ".config/zsh/.zshrc").install().empty());
    EXPECT_EQ(readFile(home / "dotfiles/zshenv"), std::string(kEnvironmentBlock) + "export ZDOTDIR=$HOME/.config/zsh\n");
    EXPECT_EQ(installerFor(home.path(), ".config/zsh/.zshrc").refreshIfInstalled(), RefreshOutcome::current);
}

// A .zshenv that is a link into a folder that takes no new file (mounted read-only): it is left
// alone, said so, and the rest is installed.
TEST_F(Installer, ALinkedZshenvInAFolderThatTakesNoNewFileIsLeftAloneInWords) {
    makeDirectory(home / "dotfiles");
    writeFile(home / "dotfiles/zshenv", "export A=1\n");
    ASSERT_EQ(::symlink("dotfiles/zshenv", (home / ".zshenv").c_str()), 0);
    const std::string report = scratch / "report";
    testing::ForkedChild child = testing::ForkedChild::start([&]() -> int {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        const auto say = [](const char* file, const std::string& text) {
            const UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
            return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        };
        const std::string folder = home / "dotfiles";
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !say("/proc/self/setgroups", "deny") ||
            !say("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !say("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return 77;
        }
        std::string said;
        try {
            for (const EnvironmentFileLeftAlone& file : installer().install()) {
                said += file.path + " " + std::to_string(static_cast<int>(file.reason)) + "\n";
            }
        } catch (const std::exception& error) {
            said += std::string("failed: ") + error.what() + "\n";
        }
        std::ofstream(report, std::ios::binary | std::ios::trunc) << said;
        return 0;
    });
    const int status = child.wait().value_or(-1);
    if (status == 77) GTEST_SKIP() << "this system lets the test mount no read-only folder";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(readFile(report),
              home / "dotfiles/zshenv" + " " +
                  std::to_string(static_cast<int>(EnvironmentFileLeftAlone::Reason::folderTakesNoNewFile)) + "\n");
    EXPECT_EQ(readFile(home / "dotfiles/zshenv"), "export A=1\n");
    EXPECT_TRUE(readFile(zshrc).ends_with(kManagedBlock));
}

// ~/.zshenv a link to ~/.zshrc: zsh runs the one text as both, so the .zshenv's block stays
// out of it, said as it is; a hard link to ~/.zshenv made after installing leaves the refresh
// current (the block in it still runs), and the next installation says why it leaves it alone;
// a temporary of ours that a cut installation left beside the .zshenv is removed by the next.
TEST_F(Installer, TheZshenvsEdgesAreHandledAndSaidAsTheyAre) {
    ASSERT_EQ(::symlink(".zshrc", (home / ".zshenv").c_str()), 0);
    const std::vector<EnvironmentFileLeftAlone> linked = installer().install();
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0].path, home / ".zshenv");
    EXPECT_EQ(linked[0].reason, EnvironmentFileLeftAlone::Reason::sameFileAsZshrc);
    EXPECT_EQ(readFile(zshrc), "# the user's own settings\nexport EDITOR=vi\n" + std::string(kManagedBlock));
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);

    ASSERT_EQ(::unlink((home / ".zshenv").c_str()), 0);
    writeFile(home / ".zshenv", "export A=1\n");
    const std::string cut = home / ("..zshenv." + Uuid::random().uuidString() + ".new");
    writeFile(cut, std::string(kEarlierEnvironmentBlocks[0]) + "export A=1\n");
    const std::string othersFile = home / ("..zshenv." + Uuid::random().uuidString() + ".new");
    writeFile(othersFile, "not ours\n");
    EXPECT_TRUE(installer().install().empty());
    EXPECT_NE(::access(cut.c_str(), F_OK), 0) << "the cut write's temporary stays";
    EXPECT_EQ(readFile(othersFile), "not ours\n");
    // Cut after its rename, the temporary holds the file's earlier text, which the file now
    // holds whole below the block: it goes too. One whose text the file does not hold stays.
    const std::string cutAfter = home / ("..zshenv." + Uuid::random().uuidString() + ".new");
    writeFile(cutAfter, "export A=1\n");
    const std::string notHeld = home / ("..zshenv." + Uuid::random().uuidString() + ".new");
    writeFile(notHeld, "export A=2\n");
    EXPECT_TRUE(installer().install().empty());
    EXPECT_NE(::access(cutAfter.c_str(), F_OK), 0) << "the temporary cut after the rename stays";
    EXPECT_EQ(readFile(notHeld), "export A=2\n");

    ASSERT_EQ(::link((home / ".zshenv").c_str(), (home / "zshenv-backup").c_str()), 0);
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
    const std::vector<EnvironmentFileLeftAlone> hardLinked = installer().install();
    ASSERT_EQ(hardLinked.size(), 1u);
    EXPECT_EQ(hardLinked[0].reason, EnvironmentFileLeftAlone::Reason::moreThanOneName);
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
}

TEST_F(Installer, RefreshWithoutAReceiptAdoptsNothing) {
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::notInstalled);
    EXPECT_FALSE(::access((home / ".local/share/Hushwarden/com.hushwarden.app").c_str(), F_OK) == 0)
        << "a refresh creates no folder";
    installer().install();
    ASSERT_EQ(::unlink((home / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json").c_str()), 0);
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::unmanagedArtifactsPresent);
    for (const char* file : {".local/libexec/hush-warden/hush-warden-shell-helper", ".local/bin/hush-warden",
                             ".config/hush-warden/hush-warden.plugin.zsh",
                             ".config/hush-warden/hush-warden.plugin.zsh.zwc",
                             ".config/hush-warden/completions/_hush-warden"}) {
        ASSERT_EQ(::unlink((home / file).c_str()), 0);
    }
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::unmanagedArtifactsPresent) << "the block is left";
    writeFile(zshrc, "# the user's own settings\n");
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::unmanagedArtifactsPresent) << ".zshenv's block is left";
    writeFile(home / ".zshenv", "");
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::notInstalled);
}

// zsh reads the installed compiled copy in the plugin's place, and the plugin itself when
// the copy is older than it or made by another zsh version: the shell works either way.
// The plugin is given a first line the compiled copy does not hold, to tell which was read.
TEST_F(Installer, AShellReadsTheCompiledPluginUnlessItIsStaleOrFromAnotherZsh) {
    installer().install();
    writeFile(home / "answer", "HUSHWARDEN2\0G\0INSTALLED_TOKEN\0from the helper\0\0"s);
    const std::string plugin = home / ".config/hush-warden/hush-warden.plugin.zsh";
    const std::string compiled = plugin + ".zwc";
    const std::string genuine = readFile(compiled);
    ASSERT_GT(genuine.size(), 16u) << "the installer put the compiled copy beside the plugin";
    writeFile(plugin, "typeset -g HWTEST_READ_THE_SOURCE=1\n" + readFile(plugin), 0600);
    // The version of the zsh that wrote it follows the header's first eight bytes.
    std::string foreign = genuine;
    foreign[8] = foreign[8] == '4' ? '3' : '4';
    const auto setTime = [](const std::string& file, std::time_t seconds) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    };
    const struct {
        const char* label;
        const std::string& copy;
        std::time_t copyTime;  // the plugin's is 1,000,000,000
        const char* sourceRead;
    } cases[] = {
        {"Compiled", genuine, 1'000'000'000, "0"},
        {"Stale", genuine, 999'999'999, "1"},
        {"FromAnotherZsh", foreign, 1'000'000'100, "1"},
    };
    for (const auto& c : cases) {
        writeFile(compiled, c.copy, 0600);
        setTime(plugin, 1'000'000'000);
        setTime(compiled, c.copyTime);
        const ShellRun run = startZsh("print -r -- \"${+HWTEST_READ_THE_SOURCE} $INSTALLED_TOKEN\" > \"$HOME/out\"");
        ASSERT_EQ(run.status, 0) << c.label << ": " << run.errors;
        EXPECT_EQ(run.errors, "") << c.label;
        EXPECT_EQ(readFile(home / "out"), std::string(c.sourceRead) + " from the helper\n") << c.label;
    }
}

// A receipt written before the compiled plugin was installed lists one file less: the
// refresh verifies the rest and installs the copy, unless a file already stands where the
// copy goes, which zsh would run and no receipt vouches for.
TEST_F(Installer, AReceiptFromBeforeTheCompiledPluginIsUpdatedUnlessAFileStandsInItsPlace) {
    const std::string compiled = home / ".config/hush-warden/hush-warden.plugin.zsh.zwc";
    const std::string receiptPath = home / ".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json";
    const auto installAsBefore = [&] {
        installer().install();
        ASSERT_EQ(::unlink(compiled.c_str()), 0);
        Manifest receipt = decodeManifest(testing::bytesOf(readFile(receiptPath)));
        ASSERT_EQ(receipt.artifacts[3].role, "zsh-plugin-compiled");
        receipt.artifacts.erase(receipt.artifacts.begin() + 3);
        const std::vector<unsigned char> bytes = encodeManifest(receipt);
        writeFile(receiptPath, std::string(bytes.begin(), bytes.end()), 0600);
    };
    installAsBefore();
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::updated);
    EXPECT_EQ(readFile(compiled), readFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh.zwc")));
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);

    installAsBefore();
    writeFile(compiled, readFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh.zwc")), 0600);
    const Tree before = treeOf(home.path());
    const auto refused = errorOf([&] { (void)installer().refreshIfInstalled(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), Code::invalidManagedInstallation);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

struct Tampering {
    const char* label;
    std::function<void(const std::string& file, const std::string& scratch)> apply;
    Code refresh;
    std::optional<Code> install;  // absent: a reinstall the user asked for replaces it
};

void PrintTo(const Tampering& tampering, std::ostream* out) { *out << tampering.label; }

class InstalledFileTampered : public Installer, public ::testing::WithParamInterface<Tampering> {};

// A bundle update is waiting, so the refresh would write if it accepted the installation.
TEST_P(InstalledFileTampered, IsRefusedAndLeftAlone) {
    const Tampering& tampering = GetParam();
    for (const char* file : {".local/libexec/hush-warden/hush-warden-shell-helper",
                             ".config/hush-warden/hush-warden.plugin.zsh",
                             ".config/hush-warden/hush-warden.plugin.zsh.zwc"}) {
        SCOPED_TRACE(file);
        testing::TempHome fresh;
        const ShellIntegrationInstaller inFresh = installerFor(fresh.path());
        inFresh.install();
        tampering.apply(fresh / file, scratch.path());
        bundle.assemble(TestBundle::updated());

        const Tree before = treeOf(fresh.path());
        const auto refused = errorOf([&] { (void)inFresh.refreshIfInstalled(); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code(), tampering.refresh);
        EXPECT_EQ(differences(before, treeOf(fresh.path())), "");
        if (tampering.install) {
            const auto reinstall = errorOf([&] { inFresh.install(); });
            ASSERT_TRUE(reinstall);
            EXPECT_EQ(reinstall->code(), *tampering.install);
            EXPECT_EQ(reinstall->path(), fresh / file);
            EXPECT_EQ(differences(before, treeOf(fresh.path())), "");
        }
        bundle.assemble({});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledFileTampered,
    ::testing::Values(
        Tampering{"OneByteAltered",
                  [](const std::string& file, const std::string&) {
                      std::string bytes = readFile(file);
                      bytes[20] ^= 1;
                      writeFile(file, bytes, testing::modeOf(file));
                  },
                  Code::invalidManagedInstallation, std::nullopt},
        Tampering{"ReplacedByALink",
                  [](const std::string& file, const std::string& scratch) {
                      const std::string elsewhere = scratch + "/moved-away";
                      ASSERT_EQ(::rename(file.c_str(), elsewhere.c_str()), 0);
                      ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
                  },
                  Code::unsafeFile, Code::unsafeFile},
        Tampering{"HardLinked",
                  [](const std::string& file, const std::string&) {
                      ASSERT_EQ(::link(file.c_str(), (file + ".second-name").c_str()), 0);
                  },
                  Code::unsafeFile, Code::unsafeFile},
        Tampering{"MadeGroupWritable",
                  [](const std::string& file, const std::string&) { ASSERT_EQ(::chmod(file.c_str(), 0620), 0); },
                  Code::unsafeFile, Code::unsafeFile}),
    testing::byLabel);


// ---- A failure at each step of the transaction -------------------------------------------

enum class Scenario {
    fresh,          // nothing installed; the user's .zshrc exists
    noStartupFile,  // nothing installed, no .zshrc: the append creates it
    update,         // an installation of build 7, the bundle now at build 8
};

struct FailingStep {
    std::string label;
    Scenario scenario;
    InstallStep step;
};

void PrintTo(const FailingStep& failing, std::ostream* out) { *out << failing.label; }

std::vector<FailingStep> failingSteps() {
    std::vector<FailingStep> steps;
    const auto add = [&](Scenario scenario, const char* name, Kind kind, const std::string& role = "") {
        std::string label = std::string(name) + "_" + (role.empty() ? "" : role + "_");
        label += scenario == Scenario::fresh ? "Fresh" : scenario == Scenario::update ? "Update" : "NoStartupFile";
        for (char& c : label) c = (c == '-') ? '_' : c;
        steps.push_back({label, scenario, {kind, role}});
    };
    for (const Scenario scenario : {Scenario::fresh, Scenario::update}) {
        add(scenario, "afterStaging", Kind::afterStaging);
        for (const char* role : {"shell-helper", "command", "zsh-plugin", "zsh-plugin-compiled", "zsh-completion"}) {
            add(scenario, "beforeArtifactCommit", Kind::beforeArtifactCommit, role);
            add(scenario, "beforeAtomicCommit", Kind::beforeAtomicCommit, role);
            add(scenario, "afterArtifactCommit", Kind::afterArtifactCommit, role);
        }
        if (scenario == Scenario::fresh) {
            add(scenario, "afterZshrcWrite", Kind::afterZshrcWrite);
            add(scenario, "afterZshrcAppend", Kind::afterZshrcAppend);
        }
        add(scenario, "beforeAtomicCommit", Kind::beforeAtomicCommit, "manifest");
        add(scenario, "afterManifestCommit", Kind::afterManifestCommit, "manifest");
    }
    add(Scenario::noStartupFile, "afterZshrcWrite", Kind::afterZshrcWrite);
    add(Scenario::noStartupFile, "afterZshrcAppend", Kind::afterZshrcAppend);
    add(Scenario::noStartupFile, "afterManifestCommit", Kind::afterManifestCommit, "manifest");
    return steps;
}

class InstallFailsAt : public Installer, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(InstallFailsAt, RollsBackToExactlyThePreviousFiles) {
    const FailingStep& failing = GetParam();
    if (failing.scenario == Scenario::noStartupFile) {
        ASSERT_EQ(::unlink(zshrc.c_str()), 0);
    }
    // CRLF lines and no final line feed: the append adds one, which the undo must take too.
    if (failing.scenario == Scenario::fresh) writeFile(zshrc, "export A=1\r\nexport B=2", 0640);
    if (failing.scenario == Scenario::update) {
        installer().install();
        bundle.assemble(TestBundle::updated());
    }
    const Tree before = treeOf(home.path());
    const std::optional<Timespecs> zshrcTime =
        failing.scenario == Scenario::noStartupFile ? std::nullopt : std::optional(modificationTimeOf(zshrc));

    ShellIntegrationInstaller failingInstaller = installer();
    bool reached = false;
    failingInstaller.installHook = [&](const InstallStep& step) {
        if (step == failing.step) {
            reached = true;
            throw HookFailure();
        }
    };
    EXPECT_THROW(failingInstaller.install(), HookFailure);
    EXPECT_TRUE(reached);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
    if (zshrcTime) {
        EXPECT_EQ(modificationTimeOf(zshrc), *zshrcTime);
    }
    EXPECT_EQ(hushwarden::testing::entriesOf(scratch.path()), std::vector<std::string>{"Hushwarden.app"})
        << "the staging folder is gone";
    // And the installation still works afterwards.
    installer().install();
    EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallFailsAt, ::testing::ValuesIn(failingSteps()), testing::byLabel);

TEST_F(Installer, AFileChangedBySomeoneElseIsNotUndone) {
    // The user edits the installed plugin while the installation is still running: the
    // rollback must not take their edit away.
    ShellIntegrationInstaller failingInstaller = installer();
    const std::string plugin = home / ".config/hush-warden/hush-warden.plugin.zsh";
    failingInstaller.installHook = [&](const InstallStep& step) {
        if (step == InstallStep{Kind::afterManifestCommit, "manifest"}) {
            writeFile(plugin, "the user's own plugin\n");
            throw HookFailure();
        }
    };
    const auto error = errorOf([&] { failingInstaller.install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::rollbackFailed);
    EXPECT_EQ(readFile(plugin), "the user's own plugin\n");
}

TEST_F(Installer, AnEditorHoldingTheStartupFileStopsTheInstallationAndEverythingIsUndone) {
    const Tree before = treeOf(home.path());
    testing::LockHolder editor = testing::holdLockInChild(zshrc, LOCK_EX);
    ASSERT_TRUE(editor.holding());
    const auto error = errorOf([&] { installer().install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::fileChanged);
    EXPECT_EQ(error->path(), zshrc);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

TEST_F(Installer, AFileThatChangesBetweenTheRefreshsCheckAndItsUpdateStopsTheUpdate) {
    installer().install();
    bundle.assemble(TestBundle::updated());
    const std::string plugin = home / ".config/hush-warden/hush-warden.plugin.zsh";
    ShellIntegrationInstaller refreshing = installer();
    Tree before;
    refreshing.installHook = [&](const InstallStep& step) {
        if (step.kind != Kind::afterStaging) return;
        // Only its modification time: same bytes, same inode.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, plugin.c_str(), times, 0), 0);
        before = treeOf(home.path());
    };
    const auto error = errorOf([&] { (void)refreshing.refreshIfInstalled(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::invalidManagedInstallation);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

TEST_F(Installer, AStartupFileReplacedAfterTheWriteIsRestoredThroughItsDescriptorAndTheReplacementStays) {
    const std::string original = readFile(zshrc);
    Tree before = treeOf(home.path());
    ShellIntegrationInstaller racing = installer();
    int opened = -1;
    racing.installHook = [&](const InstallStep& step) {
        if (step.kind != Kind::afterZshrcWrite) return;
        // Another program saves its own copy over the name while ours is still open.
        opened = ::open(zshrc.c_str(), O_RDONLY | O_CLOEXEC);
        writeFile(home / "editor-copy", "the editor's copy\n");
        ASSERT_EQ(::rename((home / "editor-copy").c_str(), zshrc.c_str()), 0);
    };
    const auto error = errorOf([&] { racing.install(); });
    const UniqueFd kept(opened);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::pathReplacedAfterWrite);
    EXPECT_EQ(error->path(), zshrc);
    EXPECT_EQ(readFile(zshrc), "the editor's copy\n");
    // The file we wrote to, now without a name, holds its old bytes again.
    ASSERT_TRUE(kept.valid());
    EXPECT_EQ(testing::readAll(kept), original);
    before[".zshrc"].content = "the editor's copy\n";
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

TEST_F(Installer, TheApplicationsOwnCheckRefusesAProgramNotRunningFromTheSealedBundle) {
    // This test program is neither signed nor inside the bundle: the checks the
    // application installs refuse before anything in a home is looked at.
    ShellIntegrationInstaller own = ShellIntegrationInstaller::forApplicationBundle(bundle.path());
    own.temporaryDirectory = scratch.path();
    const auto error = errorOf([&] { own.install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::invalidBundledSignature);
    EXPECT_EQ(hushwarden::testing::entriesOf(scratch.path()), std::vector<std::string>{"Hushwarden.app"});
}

// ---- The zsh startup file ------------------------------------------------------------------

constexpr std::size_t kFourMebibytes = 4'194'304;

struct StartupFileCase {
    const char* label;
    // Prepares the home; returns the file that should receive the block (absent: none).
    std::function<void(const std::string& home, const std::string& scratch, const std::string& systemZshenv)> setup;
    std::string expectedEnd;        // what the startup file ends with after a success
    std::optional<Code> refused;    // absent: the installation succeeds
    std::string refusedPath = "";   // relative to the home, or "=SYSTEM" for the system zshenv
    std::string receivingFile = ".zshrc";
};

void PrintTo(const StartupFileCase& c, std::ostream* out) { *out << c.label; }

const std::string kSource(kUnmanagedSourceLine);

class StartupFile : public Installer, public ::testing::WithParamInterface<StartupFileCase> {};

TEST_P(StartupFile, IsHandledAsItsRulesSay) {
    const StartupFileCase& c = GetParam();
    ASSERT_EQ(::unlink(zshrc.c_str()), 0);
    c.setup(home.path(), scratch.path(), systemZshenv);
    const Tree before = treeOf(home.path());
    if (!c.refused) {
        const std::string receiving = home / c.receivingFile;
        const bool existed = ::access(receiving.c_str(), F_OK) == 0;
        const std::string previous = existed ? readFile(receiving) : "";
        installer().install();
        const std::string now = readFile(receiving);
        ASSERT_GE(now.size(), c.expectedEnd.size());
        EXPECT_EQ(now.substr(0, previous.size()), previous) << "the user's lines stay as they were";
        EXPECT_EQ(now.substr(now.size() - c.expectedEnd.size()), c.expectedEnd);
        if (!existed) {
            EXPECT_EQ(testing::modeOf(receiving), 0600u);
        }
        const Manifest receipt = decodeManifest(testing::bytesOf(
            installed(".local/share/Hushwarden/com.hushwarden.app/Installation/manifest-v1.json")));
        EXPECT_EQ(receipt.zshIntegration.zshrcPath, receiving);
        EXPECT_EQ(installer().refreshIfInstalled(), RefreshOutcome::current);
        return;
    }
    const auto error = errorOf([&] { installer().install(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), *c.refused) << error->messageWithPath();
    const std::string expectedPath = c.refusedPath == "=SYSTEM" ? systemZshenv
                                     : c.refusedPath.empty()    ? ""
                                                                : home / c.refusedPath;
    EXPECT_EQ(error->path(), expectedPath);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFile,
    ::testing::Values(
        StartupFileCase{"NoFile", [](auto&, auto&, auto&) {}, std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"NoFinalLineFeed",
                        [](const std::string& home, auto&, auto&) { writeFile(home + "/.zshrc", "export A=1"); },
                        "export A=1\n" + std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"CrlfLines",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=1\r\nexport B=2\r\n");
                        },
                        "export B=2\r\n" + std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"SourceLineAfterACrlfLine",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=1\r\n" + kSource + "\nexport B=2\r\n");
                        },
                        "", Code::unmanagedSourceLine, "", ".zshrc"},
        // zsh keeps a carriage return as part of the file name and runs no plugin from
        // these lines, so the file still needs the block.
        StartupFileCase{"CrlfSourceLine",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=1\r\n" + kSource + "\r\n");
                        },
                        kSource + "\r\n" + std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"SourceLineEndingInALoneCarriageReturn",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", kSource + "\rexport B=2\n");
                        },
                        kSource + "\rexport B=2\n" + std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"IndentedSourceLine",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "if true; then\n \t " + kSource + "  \nfi\n");
                        },
                        "", Code::unmanagedSourceLine, "", ".zshrc"},
        StartupFileCase{"BlockAlreadyInTheMiddle",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "a=1\n" + std::string(kManagedBlock) + "b=2\n");
                        },
                        std::string(kManagedBlock) + "b=2\n", std::nullopt, "", ".zshrc"},
        StartupFileCase{"FourMebibytesOnceTheBlockIsIn",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", std::string(kFourMebibytes - 101, '#'));
                        },
                        "#\n" + std::string(kManagedBlock), std::nullopt, "", ".zshrc"},
        StartupFileCase{"FourMebibytesBefore",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", std::string(kFourMebibytes - 1, '#') + "\n");
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"OverFourMebibytes",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", std::string(kFourMebibytes, '#') + "\n");
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"LinkIntoTheHome",
                        [](const std::string& home, auto&, auto&) {
                            makeDirectory(home + "/dotfiles", 0755);
                            writeFile(home + "/dotfiles/zshrc", "export A=1\n", 0644);
                            ASSERT_EQ(::symlink("dotfiles/zshrc", (home + "/.zshrc").c_str()), 0);
                        },
                        "export A=1\n" + std::string(kManagedBlock), std::nullopt, "", "dotfiles/zshrc"},
        StartupFileCase{"LinkToAFileNotYetThere",
                        [](const std::string& home, auto&, auto&) {
                            makeDirectory(home + "/dotfiles", 0700);
                            ASSERT_EQ(::symlink((home + "/dotfiles/zshrc").c_str(), (home + "/.zshrc").c_str()), 0);
                        },
                        std::string(kManagedBlock), std::nullopt, "", "dotfiles/zshrc"},
        StartupFileCase{"LinkOutOfTheHome",
                        [](const std::string& home, const std::string& scratch, auto&) {
                            writeFile(scratch + "/zshrc", "export A=1\n");
                            ASSERT_EQ(::symlink((scratch + "/zshrc").c_str(), (home + "/.zshrc").c_str()), 0);
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"LinkToALink",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/real-zshrc", "export A=1\n");
                            ASSERT_EQ(::symlink("real-zshrc", (home + "/middle").c_str()), 0);
                            ASSERT_EQ(::symlink("middle", (home + "/.zshrc").c_str()), 0);
                        },
                        "", Code::unsafeFile, "middle", ".zshrc"},
        StartupFileCase{"HardLinked",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=1\n");
                            ASSERT_EQ(::link((home + "/.zshrc").c_str(), (home + "/zshrc-copy").c_str()), 0);
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"GroupWritable",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=1\n", 0664);
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"NotUtf8",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshrc", "export A=\xff\xfe\n");
                        },
                        "", Code::unsafeFile, ".zshrc", ".zshrc"},
        StartupFileCase{"ZdotdirSetInTheHomesZshenv",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshenv", "export ZDOTDIR=\"$HOME/.config/zsh\"\n");
                        },
                        "", Code::startupFileNotRead, ".zshenv", ".zshrc"},
        StartupFileCase{"ZdotdirSetToTheHome",
                        [](const std::string& home, auto&, auto&) {
                            writeFile(home + "/.zshenv", "export ZDOTDIR=$HOME\n");
                        },
                        std::string(kManagedBlock), std::nullopt, "", ".zshrc"}),
    testing::byLabel);

// ---- Signatures and the bundle's seal --------------------------------------------------------

TEST_F(Installer, RefusesProgramsNotSignedAsTheApplicationsOwnAndFilesTheBundleDoesNotSeal) {
    const Tree before = treeOf(home.path());
    const auto refusedWith = [&](Code code) {
        const auto error = errorOf([&] { installer().install(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), code);
        EXPECT_EQ(differences(before, treeOf(home.path())), "");
    };
    const P256PrivateKey otherTeam = P256PrivateKey::generate();
    TestBundle::Contents foreign;
    foreign.helperTeam = &otherTeam;
    bundle.assemble(foreign);
    refusedWith(Code::invalidBundledSignature);
    TestBundle::Contents misnamed;
    misnamed.helperIdentifier = "com.hushwarden.Hushwarden.cli";
    bundle.assemble(misnamed);
    refusedWith(Code::invalidBundledSignature);
    // The plugin every shell sources, changed after the bundle was sealed.
    bundle.assemble({});
    writeFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh"), readFile(HUSHWARDEN_ZSH_PLUGIN) + "evil\n", 0644);
    refusedWith(Code::invalidBundledResource);
    bundle.assemble({});
    writeFile(bundle.at("Contents/Resources/_hush-warden"), readFile(HUSHWARDEN_ZSH_COMPLETION) + "evil\n", 0644);
    refusedWith(Code::invalidBundledResource);

    // A refresh of an installation that needs no change still checks the bundle.
    bundle.assemble({});
    installer().install();
    writeFile(bundle.at("Contents/Resources/hush-warden.plugin.zsh"), readFile(HUSHWARDEN_ZSH_PLUGIN) + "evil\n", 0644);
    EXPECT_EQ(errorOf([&] { (void)installer().refreshIfInstalled(); })->code(), Code::invalidBundledResource);
}

TEST_F(Installer, TheSignatureCheckWantsATeamForTheApplicationAndTheProgramsInTheirOrder) {
    auto verifier = std::make_shared<CodeSignatureVerifier>(TrustAnchors({team.publicKey()}),
                                                            std::make_shared<VerificationCache>());
    const std::string helper = bundle.at("Contents/Helpers/hush-warden-shell-helper");
    const std::string command = bundle.at("Contents/Helpers/hush-warden");
    const auto application = verifier->identity(bundle.at("Contents/bin/Hushwarden"));
    ASSERT_TRUE(application);
    const ToolSignatureCheck check(bundle.path(), verifier, [&] { return application; });
    const ToolIdentities identities = check.validateToolSignatures(helper, command);
    EXPECT_EQ(identities.shellHelper.identifier, "com.hushwarden.Hushwarden.shell-helper");
    EXPECT_EQ(identities.command.identifier, "com.hushwarden.Hushwarden.cli");

    const auto refused = [](const std::function<void()>& call) {
        const auto error = errorOf(call);
        return error && error->code() == Code::invalidBundledSignature;
    };
    EXPECT_TRUE(refused([&] { (void)check.validateToolSignatures(command, helper); }));
    for (const std::optional<std::string>& missing : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        CodeSignatureIdentity withoutTeam = *application;
        withoutTeam.teamIdentifier = missing;
        const ToolSignatureCheck teamless(bundle.path(), verifier, [&] { return withoutTeam; });
        EXPECT_TRUE(refused([&] { (void)teamless.validateToolSignatures(helper, command); }));
    }
    // A bundle whose manifest is gone has no seal.
    ASSERT_EQ(::unlink(bundle.at("Contents/CodeSignature/manifest").c_str()), 0);
    EXPECT_TRUE(refused([&] { (void)check.validateToolSignatures(helper, command); }));
}

TEST_F(Installer, ABundleWithoutItsFilesOrAValidBuildNumberInstallsNothing) {
    struct Case {
        const char* build;
        std::optional<std::uint64_t> parsed;
    };
    for (const Case& c : {Case{"0", {}}, Case{"-1", {}}, Case{"12a", {}}, Case{"18446744073709551616", {}},
                          Case{"+42", 42}}) {
        bundle.assemble(TestBundle::withBuild(c.build));
        if (c.parsed) {
            EXPECT_EQ(InstallationSources::fromApplicationBundle(bundle.path()).applicationBuildVersion, *c.parsed);
            continue;
        }
        try {
            (void)InstallationSources::fromApplicationBundle(bundle.path());
            ADD_FAILURE() << c.build;
        } catch (const HushwardenError& error) {
            EXPECT_EQ(error.code(), HushwardenError::Code::missingBundledHelper) << c.build;
        }
    }
    bundle.assemble({});
    ASSERT_EQ(::unlink(bundle.at("Contents/Resources/_hush-warden").c_str()), 0);
    const Tree before = treeOf(home.path());
    EXPECT_THROW(installer().install(), HushwardenError);
    EXPECT_EQ(differences(before, treeOf(home.path())), "");
}

}  // namespace
}  // namespace hushwarden::installer
