/*
 * Exercises installing, replacing and relaunching the application with real folders, links and
 * processes inside a temporary directory. The fixture seals a source bundle marked "build 2" under
 * Downloads, and a test may put a "build 1" bundle, or something unacceptable, at the destination
 * before it calls the service. The version text then tells which copy is in place, and the listing
 * of the Applications folder, hidden names included, tells whether staging or backup folders were
 * left behind. Hooks passed to the service alter, block or fail an install at a chosen step. The
 * relaunch tests run the shell script against a live process, and the last two tests work without
 * the fixture.
 */
#include "app/services/SystemApplicationRelocationService.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bundle/FolderTree.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/SignatureBlock.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::entriesOf;
using testing::makeDirectory;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;
using Code = ApplicationRelocationError::Code;
using Status = ApplicationRelocationStatus;
using Step = SystemApplicationRelocationService::Step;

// The test process does not run from the bundle, so the running identity is the one the
// source bundle's seal states; everything else is the production check.
class SealOnlyVerifier final : public SignedBundleVerifier {
public:
    using SignedBundleVerifier::SignedBundleVerifier;
    // Judges the folder through the descriptor it opened, not by looking the path up again.
    // O_NOFOLLOW makes the open fail when the last component is a link, and a link or a missing
    // folder then gives no identity instead of an exception.
    std::optional<CodeSignatureIdentity> sourceIdentity(const std::string& sourcePath) const override {
        const UniqueFd bundle(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!bundle.valid()) return std::nullopt;
        return bundleIdentity(bundle);
    }
};

std::vector<unsigned char> fileBytes(const std::string& path) {
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}

class Relocation : public ::testing::Test {
protected:
    // Member initialisers run before this body, so team already holds its key although it is
    // declared further down. The Applications folder is deliberately not made here: several tests
    // check that a status or a refused install does not create it.
    Relocation() {
        home = temp / "home";
        makeDirectory(home, 0700);
        source = temp / "Downloads";
        makeDirectory(source, 0700);
        source += "/Hushwarden.app";
        makeBundle(source, "build 2", team);
    }

    // A sealed bundle whose program is `program` (a runnable file when it is one) signed
    // by key as identifier.
    void makeBundle(const std::string& path, const std::string& resource, const P256PrivateKey& key,
                    const std::string& identifier = "com.hushwarden.app",
                    std::vector<unsigned char> program = {'E', 'L', 'F'}) const {
        // Parents come before children, and the empty entry is the bundle folder itself: for a
        // path P the loop makes P, P/Contents, P/Contents/bin and P/Contents/Resources.
        for (const char* folder : {"", "/Contents", "/Contents/bin", "/Contents/Resources"}) {
            makeDirectory(path + folder, 0755);
        }
        writeFile(path + "/Contents/Resources/version.txt", resource, 0644);
        // The block is computed over the bare program bytes and only then appended, so the file is
        // the program followed by its signature. The parameter is taken by value, which keeps the
        // append away from the caller's bytes. With the default the program part is the three
        // bytes E, L, F, enough for tests that never execute it.
        const std::vector<unsigned char> block = makeSignatureBlock(program, identifier, key);
        program.insert(program.end(), block.begin(), block.end());
        writeFile(path + "/Contents/bin/Hushwarden", std::string(program.begin(), program.end()), 0755);
        const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Sealing must be the last step, because the manifest has to match every entry of the
        // bundle. A file written after this point makes the bundle fail verification, which the
        // tests for altered copies rely on.
        BundleManifest::seal(folder, identifier, key);
    }

    // An empty path means the fixture's own source bundle. The home is read at the time of the
    // call, so a test that changes it must do so before asking for a service.
    [[nodiscard]] SystemApplicationRelocationService service(SystemApplicationRelocationService::StepHook hook = nullptr,
                                                             const std::string& from = {}) const {
        return SystemApplicationRelocationService(from.empty() ? source : from, home, verifier, std::move(hook));
    }

    // Derived from home on every call, as is the destination, so both follow when a test assigns
    // another home.
    [[nodiscard]] std::string applications() const { return home + "/Applications"; }
    [[nodiscard]] std::string destination() const { return applications() + "/Hushwarden.app"; }
    // Tells the copies apart by content: "build 2" comes from the source bundle and "build 1" from
    // the earlier copy. It reads through links, so it does not prove that the destination is a
    // real folder.
    [[nodiscard]] std::string installedVersion() const {
        return readFile(destination() + "/Contents/Resources/version.txt");
    }
    // The earlier copy, in place at the destination.
    void placeEarlierCopy() const {
        // The folder may exist already, for example when a hook calls this in the middle of an
        // install that has staged its copy there.
        if (::access(applications().c_str(), F_OK) != 0) makeDirectory(applications(), 0755);
        makeBundle(destination(), "build 1", team);
    }

    // Only the service's own error type is caught. Another exception leaves this function and
    // fails the test, so a wrong kind of failure cannot pass as an expected code.
    static Code codeOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const ApplicationRelocationError& e) {
            return e.code();
        }
        // The recorded failure is what fails the test when nothing was thrown. The value returned
        // after it merely satisfies the signature, and it could even equal the expected code in
        // the relaunch tests.
        ADD_FAILURE() << "no ApplicationRelocationError";
        return Code::relaunchFailed;
    }

    TempDirectory temp;
    // Fresh keys for each test, declared before the verifier because members are initialised in
    // declaration order and the verifier's anchors are built from both public keys.
    const P256PrivateKey team = P256PrivateKey::generate();
    const P256PrivateKey otherTeam = P256PrivateKey::generate();
    std::shared_ptr<SealOnlyVerifier> verifier =
        std::make_shared<SealOnlyVerifier>(TrustAnchors({team.publicKey(), otherTeam.publicKey()}));
    std::string home;
    std::string source;
};

// The exact listing at the end also proves that the staged copy is gone, since entriesOf reports
// hidden names too. The last status is replacementRequired and not installed because the service
// still runs from the bundle in Downloads.
TEST_F(Relocation, InstallsAFreshCopyAndLeavesNothingElse) {
    auto relocation = service();
    EXPECT_EQ(relocation.status(), Status::readyToInstall);
    EXPECT_FALSE(::access(applications().c_str(), F_OK) == 0) << "a status changes nothing";

    EXPECT_EQ(relocation.install(false), destination());
    EXPECT_EQ(installedVersion(), "build 2");
    EXPECT_EQ(fileBytes(destination() + "/Contents/bin/Hushwarden"), fileBytes(source + "/Contents/bin/Hushwarden"));
    EXPECT_EQ(testing::modeOf(destination() + "/Contents/bin/Hushwarden"), 0755u);
    EXPECT_EQ(testing::modeOf(applications()), 0755u);
    EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"});
    EXPECT_EQ(relocation.status(), Status::replacementRequired) << "now an earlier copy of this application";
}

TEST_F(Relocation, ReplacesAnEarlierCopyOnlyWhenConfirmed) {
    placeEarlierCopy();
    auto relocation = service();
    EXPECT_EQ(relocation.status(), Status::replacementRequired);
    // Without confirmation the call must fail before it changes anything, so the version and the
    // listing are checked between the two installs as well as after the second.
    EXPECT_EQ(codeOf([&] { (void)relocation.install(false); }), Code::replacementConfirmationRequired);
    EXPECT_EQ(installedVersion(), "build 1");
    EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"});

    EXPECT_EQ(relocation.install(true), destination());
    EXPECT_EQ(installedVersion(), "build 2");
    EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"}) << "no backup left";
}

// Trust covers the whole set of anchors, not just the key that signed the running copy: the source
// is signed by team and the copy at the destination by otherTeam, and both are anchors.
TEST_F(Relocation, ACopyOfAnotherTeamOfOursCountsAsOurs) {
    makeDirectory(applications(), 0755);
    makeBundle(destination(), "other team", otherTeam);
    EXPECT_EQ(service().status(), Status::replacementRequired);
}


class UnsafeDestination : public Relocation, public ::testing::WithParamInterface<const char*> {};

// Each kind puts something at the destination that must not be replaced even with confirmation,
// which is why install is called with true. The status has to agree by saying unavailable, so no
// replacement is offered that install would then refuse.
TEST_P(UnsafeDestination, IsRefusedAndLeftAlone) {
    makeDirectory(applications(), 0755);
    const std::string kind = GetParam();
    const std::string elsewhere = temp / "elsewhere.app";
    if (kind == "LinkToValidCopy") {
        makeBundle(elsewhere, "build 1", team);
        ASSERT_EQ(::symlink(elsewhere.c_str(), destination().c_str()), 0);
    } else if (kind == "LinkToTheRunningCopy") {
        // The target passes every signature check here, being the running bundle itself, so only
        // the rule against links can refuse it.
        ASSERT_EQ(::symlink(source.c_str(), destination().c_str()), 0);
    } else if (kind == "RegularFile") {
        writeFile(destination(), "not a bundle", 0644);
    } else if (kind == "UnsignedFolder") {
        makeDirectory(destination(), 0755);
        writeFile(destination() + "/notes.txt", "mine", 0644);
    } else if (kind == "AnotherIdentifier") {
        makeBundle(destination(), "other", team, "com.example.other");
    } else if (kind == "UntrustedTeam") {
        // The bundle is sealed correctly and has the right identifier, but its key is generated on
        // the spot and is not among the verifier's anchors.
        makeBundle(destination(), "stranger", P256PrivateKey::generate());
    } else if (kind == "AlteredCopy") {
        makeBundle(destination(), "build 1", team);
        writeFile(destination() + "/Contents/Resources/version.txt", "changed", 0644);
    }
    // Taken after the destination is set up, so the comparison at the end shows that the refused
    // install neither added nor removed a name.
    const std::vector<std::string> before = entriesOf(applications());
    auto relocation = service();
    EXPECT_EQ(relocation.status(), Status::unavailable);
    EXPECT_EQ(codeOf([&] { (void)relocation.install(true); }), Code::destinationUnsafe);
    EXPECT_EQ(entriesOf(applications()), before);
}

INSTANTIATE_TEST_SUITE_P(Destinations, UnsafeDestination,
                         ::testing::Values("LinkToValidCopy", "LinkToTheRunningCopy", "RegularFile", "UnsignedFolder",
                                           "AnotherIdentifier", "UntrustedTeam", "AlteredCopy"));

// The link leads to an ordinary, empty folder, so following it would let the install succeed
// somewhere else. The empty listing at the end shows that not even a staged copy was written
// through it.
TEST_F(Relocation, AnApplicationsFolderThatIsALinkIsRefused) {
    makeDirectory(temp / "shared", 0755);
    ASSERT_EQ(::symlink((temp / "shared").c_str(), applications().c_str()), 0);
    auto relocation = service();
    EXPECT_EQ(relocation.status(), Status::unavailable);
    EXPECT_EQ(codeOf([&] { (void)relocation.install(true); }), Code::destinationUnsafe);
    EXPECT_TRUE(entriesOf(temp / "shared").empty());
}

// Whether the running copy is the installed one is decided on resolved paths: the second spelling
// contains ".." yet names the same bundle. Install then returns the destination without copying,
// which the unchanged "build 1" shows.
TEST_F(Relocation, TheRunningCopyInPlaceIsInstalledAndNeverCopied) {
    placeEarlierCopy();
    for (const std::string& from : {destination(), applications() + "/../Applications/Hushwarden.app"}) {
        auto relocation = service(nullptr, from);
        EXPECT_EQ(relocation.status(), Status::installed) << from;
        EXPECT_EQ(relocation.install(true), destination());
        EXPECT_EQ(installedVersion(), "build 1");
        EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"});
    }
    // Reached through a link of its own (a link to the folder that holds it).
    ASSERT_EQ(::symlink(applications().c_str(), (temp / "apps").c_str()), 0);
    EXPECT_EQ(service(nullptr, temp / "apps/Hushwarden.app").status(), Status::installed);
}

// The bundles verified against their seals, counted.
class CountingVerifier final : public RelocationCodeVerifier {
public:
    explicit CountingVerifier(std::shared_ptr<const RelocationCodeVerifier> inner) : inner_(std::move(inner)) {}
    std::optional<CodeSignatureIdentity> sourceIdentity(const std::string& sourcePath) const override {
        // Goes straight to the inner verifier, whose own call to bundleIdentity does not pass
        // through this wrapper. Checking the source therefore adds nothing to the count, and only
        // bundles handed directly to this object do.
        return inner_->sourceIdentity(sourcePath);
    }
    std::optional<CodeSignatureIdentity> bundleIdentity(const UniqueFd& bundle) const override {
        ++verified;
        return inner_->bundleIdentity(bundle);
    }
    // Mutable because the interface's methods are const and the service holds the verifier through
    // a pointer to const.
    mutable int verified = 0;

private:
    std::shared_ptr<const RelocationCodeVerifier> inner_;
};

// Verifying the copy in ~/Applications is the slow part of a status: the installed copy
// itself never needs it, and the quick answer says when the other copy does.
TEST_F(Relocation, OnlyACopyBesideAnInstalledOneVerifiesItAndOnlyWhenAsked) {
    struct Row {
        const char* label;
        bool installed;   // a copy of this application in ~/Applications
        bool fromThere;   // the running copy is that one
        std::optional<Status> quick;
        Status full;
        int verifiedByFull;
    };
    // The order of the rows matters: the first needs an empty destination, the second places the
    // copy, and the third reuses it. An empty quick answer means that the destination must be
    // verified before the status is known.
    for (const Row& row : std::vector<Row>{
             {"nothing installed", false, false, Status::readyToInstall, Status::readyToInstall, 0},
             {"the installed copy runs", true, true, Status::installed, Status::installed, 0},
             {"another copy runs beside it", true, false, std::nullopt, Status::replacementRequired, 1},
         }) {
        SCOPED_TRACE(row.label);
        if (row.installed && ::access(destination().c_str(), F_OK) != 0) placeEarlierCopy();
        // A new counter for each row, so the expected numbers are those of one status call and do
        // not add up across rows.
        const auto counting = std::make_shared<CountingVerifier>(verifier);
        const SystemApplicationRelocationService relocation(row.fromThere ? destination() : source, home, counting);
        EXPECT_EQ(relocation.statusWithoutVerification(), row.quick);
        EXPECT_EQ(counting->verified, 0);
        EXPECT_EQ(relocation.status(), row.full);
        EXPECT_EQ(counting->verified, row.verifiedByFull);
    }
    // What no verification could accept is told at once.
    ASSERT_EQ(::rename(destination().c_str(), (temp / "elsewhere").c_str()), 0);
    // The link points at a copy that would verify, so the immediate unavailable comes from the
    // kind of file at the destination, with no signature looked at.
    ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), destination().c_str()), 0);
    const auto counting = std::make_shared<CountingVerifier>(verifier);
    EXPECT_EQ(SystemApplicationRelocationService(source, home, counting).statusWithoutVerification(),
              std::optional<Status>(Status::unavailable));
    EXPECT_EQ(counting->verified, 0);
}

TEST_F(Relocation, ASourceThatIsNoVerifiedBundleIsRefusedBeforeAnyCopy) {
    // Not a bundle name.
    makeBundle(temp / "Downloads/Hushwarden", "x", team);
    // The folder is a properly sealed bundle whose name merely lacks ".app", which gives
    // sourceUnavailable. The later cases have an acceptable name but a bad seal or identifier and
    // give sourceSignatureInvalid.
    auto plain = service(nullptr, temp / "Downloads/Hushwarden");
    EXPECT_EQ(plain.status(), Status::unavailable);
    EXPECT_EQ(codeOf([&] { (void)plain.install(true); }), Code::sourceUnavailable);
    EXPECT_EQ(service(nullptr, temp / "Downloads/Missing.app").status(), Status::unavailable);

    // A bundle altered after it was sealed, and one sealed for another identifier.
    writeFile(source + "/Contents/Resources/version.txt", "tampered", 0644);
    EXPECT_EQ(codeOf([&] { (void)service().install(true); }), Code::sourceSignatureInvalid);
    makeBundle(temp / "Other.app", "x", team, "com.example.other");
    EXPECT_EQ(codeOf([&] { (void)service(nullptr, temp / "Other.app").install(true); }), Code::sourceSignatureInvalid);
    // Both signature failures must come before the Applications folder is created, since install
    // would otherwise leave an empty folder behind.
    EXPECT_FALSE(::access(applications().c_str(), F_OK) == 0) << "nothing was created";
}

struct StepCase {
    const char* label;
    bool earlierCopy;  // replace an earlier copy (true) or place a fresh one
    Step step;
    const char* action;  // "throw", "alter" (the copy just made) or "plant-link"
    // The code install must throw; empty when install must succeed in spite of the failing step.
    std::optional<Code> error;
};

class RelocationStep : public Relocation, public ::testing::WithParamInterface<StepCase> {};

TEST_P(RelocationStep, FailsCleanlyAndRollsBack) {
    const StepCase& c = GetParam();
    if (c.earlierCopy) placeEarlierCopy();
    // The hook runs at every step and acts only at the one the case names. An ASSERT inside it
    // returns from the hook alone, so the install carries on and the checks further down still
    // run.
    auto relocation = service([&](Step step) {
        if (step != c.step) return;
        const std::string action = c.action;
        if (action == "throw") throw std::runtime_error("step failed");
        if (action == "plant-link") {
            ASSERT_EQ(::symlink(source.c_str(), destination().c_str()), 0);
            return;
        }
        // Alter the copy that the step has just produced.
        std::string altered = destination();
        // At this step the copy still has its staging name, whose ending the test does not know,
        // so it is found by its prefix. At the later step the copy is already at the destination,
        // which is the default above.
        if (step == Step::stagingCopied) {
            for (const std::string& name : entriesOf(applications())) {
                if (name.starts_with(".Hushwarden-install-")) altered = applications() + "/" + name;
            }
        }
        writeFile(altered + "/Contents/Resources/version.txt", "altered", 0644);
    });

    if (c.error) {
        // Confirmation is given in every case, so a missing confirmation can never be the reason
        // for the error.
        EXPECT_EQ(codeOf([&] { (void)relocation.install(true); }), *c.error);
    } else {
        EXPECT_EQ(relocation.install(true), destination());
    }

    // Empty is the expectation for a failed fresh install: no copy and no leftovers. Success
    // leaves "build 2", and a failure over an earlier copy must bring "build 1" back.
    std::vector<std::string> expected;
    std::string version;
    if (!c.error) {
        expected = {"Hushwarden.app"};
        version = "build 2";
    } else if (c.earlierCopy) {
        expected = {"Hushwarden.app"};
        version = "build 1";
    }
    // A planted link is not the install's to remove, so its name stays. For that case the expected
    // version is still empty, which skips the content checks that would otherwise read the source
    // bundle through the link.
    if (std::string_view(c.action) == "plant-link") expected = {"Hushwarden.app"};
    std::vector<std::string> entries = entriesOf(applications());
    // A backup that could not be removed stays hidden; nothing else may remain.
    if (c.step == Step::removingBackup) std::erase_if(entries, [](const std::string& n) { return n.starts_with("."); });
    EXPECT_EQ(entries, expected);
    if (!version.empty()) {
        EXPECT_EQ(installedVersion(), version);
        // The text alone could be right in a damaged bundle, so the whole seal is verified too. In
        // the case ReplacementAltered this shows that the untouched earlier copy came back, not
        // the altered new one.
        UniqueFd installed(::open(destination().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(verifier->bundleIdentity(installed)) << "a whole, verified copy is in place";
    }
}

// The same thrown exception gives different results by step: installationFailed before the copy is
// placed, installedSignatureInvalid once it is at the destination, and no error when only the
// removal of the backup fails, because the new copy has passed its check by then.
INSTANTIATE_TEST_SUITE_P(
    Steps, RelocationStep,
    ::testing::Values(
        StepCase{"CopyFails", false, Step::stagingCopied, "throw", Code::installationFailed},
        StepCase{"CopyFailsOverEarlier", true, Step::stagingCopied, "throw", Code::installationFailed},
        StepCase{"StagedCopyAltered", false, Step::stagingCopied, "alter", Code::installedSignatureInvalid},
        StepCase{"StagedCopyAlteredOverEarlier", true, Step::stagingCopied, "alter", Code::installedSignatureInvalid},
        StepCase{"PlacementFails", false, Step::beforePlacement, "throw", Code::installationFailed},
        StepCase{"PlacementFailsOverEarlier", true, Step::beforePlacement, "throw", Code::installationFailed},
        StepCase{"LinkPlantedBeforePlacement", false, Step::beforePlacement, "plant-link", Code::destinationUnsafe},
        StepCase{"CheckOfInstalledFails", false, Step::placed, "throw", Code::installedSignatureInvalid},
        StepCase{"CheckOfReplacementFails", true, Step::placed, "throw", Code::installedSignatureInvalid},
        StepCase{"InstalledCopyAltered", false, Step::placed, "alter", Code::installedSignatureInvalid},
        StepCase{"ReplacementAltered", true, Step::placed, "alter", Code::installedSignatureInvalid},
        StepCase{"BackupRemovalFails", true, Step::removingBackup, "throw", std::nullopt}),
    testing::byLabel);

// The destination is free when install begins and taken when the staged copy is about to move. The
// late copy must be treated like one that was there from the start: kept, and reported as needing
// confirmation.
TEST_F(Relocation, ACopyAppearingBeforePlacementNeedsConfirmation) {
    auto relocation = service([&](Step step) {
        if (step == Step::beforePlacement) placeEarlierCopy();
    });
    EXPECT_EQ(codeOf([&] { (void)relocation.install(false); }), Code::replacementConfirmationRequired);
    EXPECT_EQ(installedVersion(), "build 1");
    EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"});
}

TEST_F(Relocation, ADestinationARunningProgramExecutesFromIsNeverReplaced) {
    // The earlier copy's program is a real one (sleep with a signature block after it).
    makeDirectory(applications(), 0755);
    // The block after the program does not stop it from running, since the kernel loads an ELF
    // file by its headers and ignores bytes that follow. The copy is therefore both correctly
    // signed and executable.
    makeBundle(destination(), "build 1", team, "com.hushwarden.app", fileBytes("/usr/bin/sleep"));
    // The pipe's write end closes with exec (close-on-exec): its end of file says the
    // program now runs from the destination.
    testing::Pipe execed = testing::makePipe();
    testing::ForkedChild running = testing::ForkedChild::start([&] {
        const std::string program = destination() + "/Contents/bin/Hushwarden";
        ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_TRUE(running.started());
    // The parent's own write end must be closed first. While it stays open the pipe never reports
    // end of file, and the read below would wait forever.
    execed.write.reset();
    ASSERT_EQ(testing::receiveByte(execed.read), std::nullopt);

    auto relocation = service();
    EXPECT_EQ(relocation.status(), Status::unavailable);
    EXPECT_EQ(codeOf([&] { (void)relocation.install(true); }), Code::destinationInUse);
    EXPECT_EQ(installedVersion(), "build 1");
    EXPECT_EQ(entriesOf(applications()), std::vector<std::string>{"Hushwarden.app"});
    running.kill();
    // The same copy becomes replaceable once its process is gone, which shows that the refusal
    // came from its being in use and not from its signature.
    EXPECT_EQ(relocation.status(), Status::replacementRequired);
}

// The pid of a process that ends on its own after the delay and is reaped by init, as
// the quitting application is from the script's point of view.
pid_t orphanSleeping(const char* seconds) {
    testing::Pipe pipe = testing::makePipe();
    // Two forks make the sleeper an orphan. As a direct child it would stay a zombie until the
    // test waited for it, and a zombie still answers kill -0, so the script would go on polling
    // after the sleep had ended.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t sleeper = ::fork();
        if (sleeper == 0) {
            ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(::write(pipe.write.get(), &sleeper, sizeof sleeper) == sizeof sleeper ? 0 : 1);
    }
    pid_t sleeper = -1;
    // Anything but a whole pid becomes -1, which the caller rejects before using it: to kill, -1
    // means every process it may signal.
    if (::read(pipe.read.get(), &sleeper, sizeof sleeper) != sizeof sleeper) sleeper = -1;
    int status = 0;
    (void)::waitpid(middle, &status, 0);
    return sleeper;
}

TEST_F(Relocation, TheRelaunchScriptWaitsForTheOldProcessAndStartsTheInstalledProgram) {
    home = temp / "my home";  // a path with a space reaches the script as one argument
    makeDirectory(home, 0700);
    makeDirectory(applications(), 0755);
    // No seal is needed here, because startRelaunchScript makes none of the checks that relaunch
    // does. The program is a plain shell script that records how it was started.
    for (const char* folder : {"", "/Contents", "/Contents/bin"}) makeDirectory(destination() + folder, 0755);
    const std::string marker = temp / "started";
    // Its mask read first and by the shell itself, with builtins only: a program the shell
    // starts to read it may find the shell inside that very start, where dash blocks every
    // signal until the new process is made.
    writeFile(destination() + "/Contents/bin/Hushwarden",
              "#!/bin/sh\nwhile IFS= read -r line; do case $line in SigBlk:*) printf '%s\\n' \"$line\" > '" + marker +
                  ".tmp';; esac; done < /proc/$$/status\nenv >> '" + marker + ".tmp'\nmv '" + marker + ".tmp' '" +
                  marker + "'\n",
              0755);

    ::setenv("HUSHWARDEN_TEST_LEAK", "must-not-pass", 1);
    // A sleep of 0.3 s takes about six polls of 0.05 s, far below the limit of 400, so the script
    // goes on because the process ended and not because it gave up.
    const pid_t old = orphanSleeping("0.3");
    ASSERT_GT(old, 1);
    // As in the application, whose threads leave the termination signals to its watcher.
    sigset_t termination;
    sigset_t before;
    ::sigemptyset(&termination);
    // A blocked mask survives both fork and exec, so it would reach the new program unless it is
    // reset on the way. These three signals are 15, 2 and 1, and on Linux the mask would then read
    // 0000000000004003 instead of all zeros.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&termination, signal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &termination, &before), 0);
    const pid_t script = SystemApplicationRelocationService::startRelaunchScript(old, destination());
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    int status = 0;
    // The script ends with exec, so its pid becomes the installed program's. Waiting for it waits
    // for that program too, and the marker is complete when it is read below.
    ASSERT_EQ(::waitpid(script, &status, 0), script);
    ::unsetenv("HUSHWARDEN_TEST_LEAK");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(::kill(old, 0), 0) << "started only after the old process had ended";

    const std::string environment = readFile(marker);
    EXPECT_EQ(environment.find("HUSHWARDEN_TEST_LEAK"), std::string::npos);
    EXPECT_NE(environment.find("PATH="), std::string::npos);
    // The new copy ends at a log-out's SIGTERM: it starts with no signal blocked.
    EXPECT_NE(environment.find("SigBlk:\t0000000000000000"), std::string::npos) << environment;
    // HOME can be passed on only if the test itself was started with it.
    if (::getenv("HOME") != nullptr) {
        EXPECT_NE(environment.find("HOME="), std::string::npos);
    }
}

TEST_F(Relocation, RelaunchStartsOnlyTheCopyInApplicationsForARealProcess) {
    placeEarlierCopy();
    auto relocation = service();
    // These values are no ordinary process to wait for: to kill, 0 means the caller's own process
    // group and -5 the group 5, while 1 is init.
    for (std::int32_t pid : {0, 1, -5}) {
        EXPECT_EQ(codeOf([&] { relocation.relaunch(destination(), pid); }), Code::relaunchFailed) << pid;
    }
    // The pid is acceptable in these calls, so the path alone must cause the refusal, even for a
    // real signed bundle such as the source or a name inside the Applications folder.
    for (const std::string& other : {source, applications() + "/.Hushwarden-install-X.app", temp.path()}) {
        EXPECT_EQ(codeOf([&] { relocation.relaunch(other, 4242); }), Code::relaunchFailed) << other;
    }
    // A destination that became a link is not started either, even through its own name.
    ASSERT_EQ(::rename(destination().c_str(), (temp / "moved.app").c_str()), 0);
    // The path still equals the destination as text and leads to a valid copy, so comparing
    // strings is not enough: relaunch has to look at what is there.
    ASSERT_EQ(::symlink((temp / "moved.app").c_str(), destination().c_str()), 0);
    EXPECT_EQ(codeOf([&] { relocation.relaunch(destination(), 4242); }), Code::relaunchFailed);
}

TEST(BuildSealedBundle, InstallsAndVerifiesWithTheCompiledTrustAnchor) {
    const std::string built = HUSHWARDEN_SEALED_TEST_BUNDLE;
    if (::access((built + "/Contents/CodeSignature/manifest").c_str(), F_OK) != 0) {
        GTEST_SKIP() << "an unsigned build seals no bundle";
    }
    // The bundle as the build signs and seals it, copied where a user would have it.
    TempDirectory temp;
    makeDirectory(temp / "home", 0700);
    makeDirectory(temp / "Downloads", 0700);
    {
        // The inner scope closes both descriptors once the copy is made, before the service opens
        // the bundle by its path.
        const UniqueFd from(::open(built.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd to(::open((temp / "Downloads").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FolderTree::copy(from, to, "Hushwarden.app");
    }
    // Built without arguments, so it uses the compiled anchor and not keys generated by a test. As
    // in the fixture, the identity is read from the source's seal because the test does not run
    // from that bundle.
    class CompiledAnchorSealVerifier final : public SignedBundleVerifier {
    public:
        std::optional<CodeSignatureIdentity> sourceIdentity(const std::string& sourcePath) const override {
            const UniqueFd bundle(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            return bundle.valid() ? bundleIdentity(bundle) : std::nullopt;
        }
    };
    SystemApplicationRelocationService relocation(temp / "Downloads/Hushwarden.app", temp / "home",
                                                  std::make_shared<CompiledAnchorSealVerifier>());
    EXPECT_EQ(relocation.status(), Status::readyToInstall);
    EXPECT_EQ(relocation.install(false), temp / "home/Applications/Hushwarden.app");
    EXPECT_EQ(relocation.status(), Status::replacementRequired);
    // The second install replaces the copy made by the first, so the check of an existing
    // destination and the swap are covered with the real signature too.
    EXPECT_EQ(relocation.install(true), temp / "home/Applications/Hushwarden.app");
}

TEST(RelaunchScript, IsTheShellTextThatPollsThenExecutes) {
    const std::string_view script = SystemApplicationRelocationService::relaunchScript;
    // Fixes the quoting of both arguments, which keeps a path with spaces in one piece, and the
    // limit of 400, which keeps a process that never ends from blocking the relaunch for good.
    EXPECT_TRUE(script.starts_with("count=0\nwhile kill -0 \"$1\" 2>/dev/null && [ \"$count\" -lt 400 ]; do\n"));
    EXPECT_TRUE(script.ends_with("exec \"$2/Contents/bin/Hushwarden\""));
}

}  // namespace
}  // namespace hushwarden
