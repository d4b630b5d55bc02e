/*
 * Exercises the shell authorization policy against an in-memory process table instead of the
 * running system. A default tree that is authorized is built first, each table case bends it by a
 * small change, and the exact refusal text shows which check stopped the decision. Separate tests
 * cover the contents of the context, which pids get inspected, the entry point that takes the
 * shell from the kernel parent, and name lowercasing. The terminal naming test is the exception to
 * the fake setup: it opens a real pseudo-terminal and compares the computed name with the
 * system's.
 */
#include "core/authorization/ShellAuthorizationPolicy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {
namespace {

// The pids descend from helper to terminal, and the cases use 200 and up or 300 and up for extra
// processes, so additions do not replace the default three.
constexpr std::uint32_t kOwner = 501;
constexpr std::int32_t kHelper = 100;
constexpr std::int32_t kShell = 99;
constexpr std::int32_t kTerminal = 98;
const std::string kHelperPath = "/home/u/.local/libexec/hush-warden/hush-warden-shell-helper";
// The last number is the inode. A case changes it to 78 while the path stays the same, to show
// that an equal path is not enough.
const ScopedDirectory kFolder("/home/u/project", 2049, 77);

RequirementData requirement(const std::string& identifier, std::optional<std::string> team,
                            ApprovedTerminalSignerKind kind) {
    const auto text = CanonicalTerminalCodeRequirement::requirementText(identifier, team, kind);
    // Where no canonical text exists, a one-byte placeholder keeps the field filled, so a snapshot
    // still has a requirement and a case can fail for another reason.
    return text ? RequirementData(text->begin(), text->end()) : RequirementData{'x'};
}

// Builds a process with no code identity at all, which is enough for services and for name
// matching but can never serve as terminal or intermediary.
ProcessSnapshot process(std::int32_t pid, std::int32_t parent, std::string path) {
    ProcessSnapshot p;
    p.pid = pid;
    p.parentPID = parent;
    p.userID = kOwner;
    // Linux keeps at most 15 characters of a process name, so the fake is cut the same way:
    // "gnome-terminal-server" becomes "gnome-terminal-".
    p.processName = ShellAuthorizationPolicy::lowercasedName(path).substr(0, 15);
    p.executablePath = std::move(path);
    // The start time depends on the pid, so a process has a stable instance identity across
    // decisions until a test changes it.
    p.startTimeSeconds = 1000 + static_cast<std::uint64_t>(pid);
    p.startTimeMicroseconds = 10'000;
    return p;
}

ProcessSnapshot platformProgram(std::int32_t pid, std::int32_t parent, const std::string& path) {
    ProcessSnapshot p = process(pid, parent, path);
    // The file name doubles as the identifier. That is why /usr/local/bin/login also gets the
    // identifier "login" and only its path tells it from the real one.
    p.bundleIdentifier = path.substr(path.rfind('/') + 1);
    p.signerKind = ApprovedTerminalSignerKind::platform;
    p.isPlatformSigned = true;
    p.designatedRequirement = requirement(*p.bundleIdentifier, std::nullopt, ApprovedTerminalSignerKind::platform);
    p.satisfiesDesignatedRequirement = true;
    return p;
}

ProcessSnapshot developerProgram(std::int32_t pid, std::int32_t parent, const std::string& path,
                                 const std::string& identifier, const std::string& team) {
    ProcessSnapshot p = process(pid, parent, path);
    p.bundleIdentifier = identifier;
    p.teamIdentifier = team;
    // isPlatformSigned is left alone here: the developer branch of the terminal check asks for a
    // valid team instead.
    p.signerKind = ApprovedTerminalSignerKind::developer;
    p.designatedRequirement = requirement(identifier, team, ApprovedTerminalSignerKind::developer);
    p.satisfiesDesignatedRequirement = true;
    return p;
}

// Answers snapshots from a map and counts the requests, so tests can check both the decision and
// which processes were looked at.
class FakeInspector final : public ProcessInspecting {
public:
    std::map<std::int32_t, ProcessSnapshot> processes;
    // Mutable because snapshot is const in the interface but still has to count.
    mutable std::map<std::int32_t, int> inspections;

    [[nodiscard]] std::optional<ProcessSnapshot> snapshot(std::int32_t pid) const override {
        // Counted before the lookup, so a request for a pid that is not in the table is recorded
        // as well.
        ++inspections[pid];
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return found->second;
    }
};

// helper (100) -> /usr/bin/zsh (99) -> gnome-terminal-server (98) -> init.
struct World {
    FakeInspector inspector;
    std::set<RequirementData> approved;
    // Kept apart from the helper's real parent, so a case can make the helper claim a shell that
    // is not its own.
    std::int32_t claimedShell = kShell;
    ShellAuthorizationPolicy::Configuration configuration = ShellAuthorizationPolicy::Configuration::linuxDefaults();

    // The finished tree satisfies every check of the policy, so a case that changes one thing
    // fails for that thing alone.
    World() {
        ProcessSnapshot helper = developerProgram(kHelper, kShell, kHelperPath, "com.hushwarden.Hushwarden.shell-helper",
                                                  "ABCDE12345");
        helper.currentDirectory = kFolder;
        ProcessSnapshot shell = platformProgram(kShell, kTerminal, "/usr/bin/zsh");
        // 34816 is 136 * 256, the device number of /dev/pts/0; anything but the two "no terminal"
        // values would do here.
        shell.terminalDevice = 34816;
        shell.currentDirectory = kFolder;
        add(helper);
        add(shell);
        add(platformProgram(kTerminal, 1, "/usr/libexec/gnome-terminal-server"));
        // Approval copies the terminal's requirement at this moment. A case that replaces the
        // terminal with another program must also replace the approved set.
        approved.insert(*at(kTerminal).designatedRequirement);
    }
    // Keyed by pid, so adding a process with a used pid replaces the earlier one. The key is read
    // and the snapshot moved in one statement, which is fine because assignment evaluates its
    // right side first and std::move alone only casts.
    void add(ProcessSnapshot p) { inspector.processes[p.pid] = std::move(p); }
    // Throws if the pid is absent, so a mistake in a case's setup surfaces as an error instead of
    // creating an empty process.
    ProcessSnapshot& at(std::int32_t pid) { return inspector.processes.at(pid); }

    // Puts `p` between the shell and the terminal.
    void insertBelowTerminal(ProcessSnapshot p) {
        // The parent given by the caller is overwritten, which is why cases pass 0. A second call
        // links the shell to the newer process and leaves the earlier one off the chain until the
        // case relinks it.
        p.parentPID = kTerminal;
        at(kShell).parentPID = p.pid;
        add(std::move(p));
    }
    // Puts `p` above the terminal.
    void insertAboveTerminal(ProcessSnapshot p) {
        // The new process becomes the top of the tree, directly under init, so the walk reaches it
        // only after the terminal.
        p.parentPID = 1;
        at(kTerminal).parentPID = p.pid;
        add(std::move(p));
    }

    [[nodiscard]] ShellAuthorizationOutcome decide() const {
        // A new policy is built for each decision, so a change that a case makes to the
        // configuration takes effect.
        return ShellAuthorizationPolicy(configuration).authorize(kHelper, claimedShell, kOwner, kHelperPath, approved, inspector);
    }
};

struct DecisionCase {
    const char* label;
    std::function<void(World&)> arrange;
    // Compared with the whole reason text, not just the error code, because all refusals share the
    // code unauthorized.
    const char* refusal;  // nullptr: authorized
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, FollowsTheAncestryRules) {
    World world;
    GetParam().arrange(world);
    const ShellAuthorizationOutcome outcome = world.decide();
    if (GetParam().refusal == nullptr) {
        // The streamed refusal is evaluated only when the expectation fails. Calling refusal() on
        // an authorized outcome would throw, since the variant then holds the context.
        EXPECT_TRUE(outcome.isAuthorized()) << outcome.refusal().what();
        return;
    }
    // Must be an ASSERT: going on with an authorized outcome would make the refusal() calls below
    // throw.
    ASSERT_FALSE(outcome.isAuthorized());
    EXPECT_EQ(outcome.refusal().code(), HushwardenError::Code::unauthorized);
    EXPECT_EQ(outcome.refusal().payloadText(), GetParam().refusal);
}

// A chain of `count` ancestors above the shell: the terminal first, then services up to init.
void chainOf(World& world, int count) {
    // The default terminal is removed because the chain brings its own as pid 200; the approved
    // set still matches, as both have the same requirement.
    world.inspector.processes.erase(kTerminal);
    std::int32_t below = kShell;
    for (int i = 0; i < count; ++i) {
        const std::int32_t pid = 200 + i;
        // Each new process is first created under init and then becomes the parent of the one
        // below. With a count of 3 the chain is 99, 200, 201, 202, then init.
        world.at(below).parentPID = pid;
        // The terminal stays the shell's direct parent, so a chain's length can only matter for
        // the inspection limit: 32 is authorized, 33 is not.
        world.add(i == 0 ? platformProgram(pid, 1, "/usr/libexec/gnome-terminal-server")
                         : process(pid, 1, "/usr/lib/systemd/systemd"));
        below = pid;
    }
}

ProcessSnapshot restrictedProcess(std::int32_t pid, const std::string& name) {
    ProcessSnapshot p = process(pid, 1, "/usr/sbin/" + name).restricted();
    // Set after restricted() so that the name is present whatever the restricted copy keeps; it is
    // what the remote and nested checks can still match on.
    p.processName = name;
    p.userID = 0;
    return p;
}

// These must repeat the policy's reasons word for word, since the cases compare the complete text.
const char* const kNested = "nested shells are never authorized";
const char* const kRemote = "remote login ancestry is never authorized";
const char* const kNoTerminal = "no approved terminal app was found in the process ancestry";
const char* const kUnapproved = "an unapproved process exists between the shell and terminal";
const char* const kOnlyZsh = "only the system's own /usr/bin/zsh is supported";
const char* const kFolders = "the helper and shell working directories do not match";
const char* const kIncomplete = "the process ancestry is incomplete";

// The cases follow the order of the checks in authorize: helper, shell, folders, walk, terminal,
// intermediaries. The label becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Trees, Decision,
    ::testing::Values(
        DecisionCase{"LocalZshUnderApprovedTerminal", [](World&) {}, nullptr},
        DecisionCase{"HelperGone", [](World& w) { w.inspector.processes.erase(kHelper); },
                     "the helper process could not be inspected"},
        DecisionCase{"HelperOfAnotherUser", [](World& w) { w.at(kHelper).userID = 0; }, "the helper belongs to another user"},
        DecisionCase{"HelperAtAnotherPath", [](World& w) { w.at(kHelper).executablePath = "/tmp/hush-warden-shell-helper"; },
                     "the caller is not the installed Hushwarden helper"},
        DecisionCase{"HelperHiddenFromUs", [](World& w) { w.at(kHelper) = w.at(kHelper).restricted(); },
                     "the caller is not the installed Hushwarden helper"},
        DecisionCase{"ClaimedShellIsNotTheParent", [](World& w) { w.claimedShell = kTerminal; },
                     "the claimed shell is not the helper's direct parent"},
        DecisionCase{"ShellGone", [](World& w) { w.inspector.processes.erase(kShell); }, "the shell process could not be inspected"},
        DecisionCase{"ShellOfAnotherUser", [](World& w) { w.at(kShell).userID = 0; }, "the shell belongs to another user"},
        DecisionCase{"ZshCopyElsewhere", [](World& w) { w.at(kShell).executablePath = "/home/u/bin/zsh"; }, kOnlyZsh},
        DecisionCase{"ZshThatIsNotPlatformCode", [](World& w) { w.at(kShell).isPlatformSigned = false; }, kOnlyZsh},
        DecisionCase{"BashAsTheShell", [](World& w) { w.at(kShell) = [&] {
                         // The bash gets the same terminal, folder, owner and platform identity as
                         // the zsh it replaces, which leaves the choice of shell as the only
                         // difference.
                         ProcessSnapshot bash = platformProgram(kShell, kTerminal, "/usr/bin/bash");
                         bash.terminalDevice = 34816;
                         bash.currentDirectory = kFolder;
                         return bash;
                     }(); }, kOnlyZsh},
        DecisionCase{"ShellHiddenFromUs", [](World& w) { w.at(kShell) = w.at(kShell).restricted(); }, kOnlyZsh},
        DecisionCase{"ShellWithoutTerminal", [](World& w) { w.at(kShell).terminalDevice = 0; },
                     "the shell has no controlling terminal"},
        DecisionCase{"ShellWithNoDeviceMarker", [](World& w) { w.at(kShell).terminalDevice = 0xFFFFFFFF; },
                     "the shell has no controlling terminal"},
        DecisionCase{"HelperInAnotherFolderOfTheSamePath", [](World& w) { w.at(kHelper).currentDirectory->inode = 78; }, kFolders},
        DecisionCase{"HelperFolderUnreadable", [](World& w) { w.at(kHelper).currentDirectory.reset(); }, kFolders},
        DecisionCase{"ShellFolderUnreadable", [](World& w) { w.at(kShell).currentDirectory.reset(); }, kFolders},
        DecisionCase{"ShellStartedByInit", [](World& w) { w.at(kShell).parentPID = 1; }, kNoTerminal},
        DecisionCase{"ShellWithoutParent", [](World& w) { w.at(kShell).parentPID = 0; }, kNoTerminal},
        DecisionCase{"ThirtyTwoAncestorsAreWalked", [](World& w) { chainOf(w, 32); }, nullptr},
        DecisionCase{"ThirtyThreeAncestorsAreTooMany", [](World& w) { chainOf(w, 33); },
                     "the process ancestry exceeded the inspection limit"},
        DecisionCase{"AncestorGone", [](World& w) { w.at(kTerminal).parentPID = 300; }, kIncomplete},
        DecisionCase{"LoopThroughTheShell", [](World& w) { w.at(kTerminal).parentPID = kShell; }, kIncomplete},
        DecisionCase{"LoopThroughTheHelper", [](World& w) { w.at(kTerminal).parentPID = kHelper; }, kIncomplete},
        DecisionCase{"HiddenSshSessionAboveTheTerminal", [](World& w) { w.insertAboveTerminal(restrictedProcess(300, "sshd-session")); },
                     kRemote},
        DecisionCase{"HiddenServiceAboveTheTerminalIsWalkedPast",
                     [](World& w) { w.insertAboveTerminal(restrictedProcess(300, "systemd")); }, nullptr},
        DecisionCase{"MoshServerInCapitals", [](World& w) { w.insertBelowTerminal(process(300, 0, "/usr/bin/Mosh-Server")); },
                     kRemote},
        DecisionCase{"TelnetServer", [](World& w) { w.insertAboveTerminal(platformProgram(300, 0, "/usr/sbin/in.telnetd")); },
                     kRemote},
        DecisionCase{"BashAboveTheTerminal", [](World& w) { w.insertAboveTerminal(platformProgram(300, 0, "/usr/bin/bash")); },
                     kNested},
        DecisionCase{"DashBetween", [](World& w) { w.insertBelowTerminal(platformProgram(300, 0, "/usr/bin/dash")); }, kNested},
        DecisionCase{"ShellNamedOnlyInItsProcessName",
                     [](World& w) {
                         // The executable's name is harmless and only the process name says
                         // "bash", so this reaches the second half of the policy's name match.
                         ProcessSnapshot renamed = process(300, 0, "/usr/bin/python3.11");
                         renamed.processName = "bash";
                         w.insertAboveTerminal(renamed);
                     },
                     kNested},
        DecisionCase{"KelvinSignKsh", [](World& w) { w.insertAboveTerminal(process(300, 0, "/opt/\u212Ash")); }, kNested},
        DecisionCase{"TerminalNotApproved", [](World& w) { w.approved.clear(); }, kNoTerminal},
        DecisionCase{"TerminalHiddenFromUs", [](World& w) { w.at(kTerminal) = w.at(kTerminal).restricted(); }, kNoTerminal},
        DecisionCase{"TerminalOfAnotherUser", [](World& w) { w.at(kTerminal).userID = 1000; },
                     "the approved terminal belongs to another user"},
        DecisionCase{"DeveloperTerminal",
                     [](World& w) {
                         w.at(kTerminal) = developerProgram(kTerminal, 1, "/opt/term/term", "org.example.term", "ABCDE12345");
                         // Without this the approved set would still hold the requirement of the
                         // default terminal, and the case would be refused as not approved.
                         w.approved = {*w.at(kTerminal).designatedRequirement};
                     },
                     nullptr},
        DecisionCase{"DeveloperTerminalWithNineCharacterTeam",
                     [](World& w) {
                         ProcessSnapshot shortTeam =
                             developerProgram(kTerminal, 1, "/opt/term/term", "org.example.term", "ABCDE1234");
                         // The requirement is set by hand and approved below, so the bytes do
                         // match and the refusal can come only from the team identifier's length
                         // check.
                         shortTeam.designatedRequirement = RequirementData{'a', 'n', 'y'};
                         w.at(kTerminal) = shortTeam;
                         w.approved = {*shortTeam.designatedRequirement};
                     },
                     kNoTerminal},
        DecisionCase{"PlatformTerminalClaimingATeam", [](World& w) { w.at(kTerminal).teamIdentifier = "ABCDE12345"; }, kNoTerminal},
        DecisionCase{"DisabledTerminalBelowAnApprovedOne",
                     [](World& w) { w.insertBelowTerminal(platformProgram(300, 0, "/usr/bin/xterm")); }, kUnapproved},
        DecisionCase{"LoginBetween", [](World& w) {
                         ProcessSnapshot login = platformProgram(300, 0, "/usr/bin/login");
                         // User 0 shows that login is exempt from the owner test that applies to
                         // intermediaries permitted by a rule.
                         login.userID = 0;
                         w.insertBelowTerminal(login);
                     }, nullptr},
        DecisionCase{"LoginAtAnotherPath", [](World& w) { w.insertBelowTerminal(platformProgram(300, 0, "/usr/local/bin/login")); },
                     kUnapproved},
        DecisionCase{"PermittedIntermediary",
                     [](World& w) {
                         // The rule names the terminal first and the intermediary second, both by
                         // identifier. Without it the same tree would be refused, as the defaults
                         // hold no rules.
                         w.configuration.intermediaryRules = {{"gnome-terminal-server", "timeout"}};
                         w.insertBelowTerminal(platformProgram(300, 0, "/usr/bin/timeout"));
                     },
                     nullptr},
        DecisionCase{"PermittedIntermediaryOfAnotherUser",
                     [](World& w) {
                         w.configuration.intermediaryRules = {{"gnome-terminal-server", "timeout"}};
                         ProcessSnapshot timeout = platformProgram(300, 0, "/usr/bin/timeout");
                         // The rule matches and the parent is right, so the foreign user alone
                         // causes the refusal.
                         timeout.userID = 0;
                         w.insertBelowTerminal(timeout);
                     },
                     kUnapproved},
        DecisionCase{"PermittedIntermediaryNotTheTerminalsChild",
                     [](World& w) {
                         w.configuration.intermediaryRules = {{"gnome-terminal-server", "timeout"}};
                         // Two timeouts are added and then relinked by hand, giving shell 99, 300,
                         // 301, terminal 98. Process 301 satisfies the rule, but 300 has 301 as
                         // its parent instead of the terminal, so the tree is refused.
                         w.insertBelowTerminal(platformProgram(300, 0, "/usr/bin/timeout"));
                         w.insertBelowTerminal(platformProgram(301, 0, "/usr/bin/timeout"));
                         w.at(300).parentPID = 301;
                         w.at(kShell).parentPID = 300;
                     },
                     kUnapproved},
        DecisionCase{"IntermediaryRuleOfAnotherTerminal",
                     [](World& w) {
                         // The intermediary is right but the rule belongs to xterm, so it does not
                         // help under gnome-terminal-server.
                         w.configuration.intermediaryRules = {{"xterm", "timeout"}};
                         w.insertBelowTerminal(platformProgram(300, 0, "/usr/bin/timeout"));
                     },
                     kUnapproved}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ShellAuthorizationPolicy, NamesTheTerminalAndPinsEveryInspectedProcess) {
    World world;
    // A service above the terminal shows that the walk goes on past the terminal and that the
    // extra process enters the instance list.
    world.insertAboveTerminal(platformProgram(300, 0, "/usr/lib/systemd/systemd"));
    const ShellAuthorizationOutcome outcome = world.decide();
    ASSERT_TRUE(outcome.isAuthorized());
    const AuthorizedTerminalContext& context = outcome.context();
    EXPECT_EQ(context.designatedRequirement, *world.at(kTerminal).designatedRequirement);
    EXPECT_EQ(context.signingIdentifier, "gnome-terminal-server");
    EXPECT_EQ(context.teamIdentifier, std::nullopt);
    EXPECT_EQ(context.signerKind, ApprovedTerminalSignerKind::platform);
    EXPECT_EQ(context.executablePath, "/usr/libexec/gnome-terminal-server");
    EXPECT_EQ(context.currentDirectory, kFolder);
    std::vector<std::int32_t> pids;
    for (const ProcessInstanceIdentity& instance : context.processInstances) pids.push_back(instance.pid);
    // The order is part of the contract, because equality of contexts compares the lists position
    // by position: peer, shell, then ancestors from the nearest up.
    EXPECT_EQ(pids, (std::vector<std::int32_t>{kHelper, kShell, kTerminal, 300}));

    EXPECT_EQ(world.decide().context(), context) << "the same processes give the same context";
    world.at(kTerminal).startTimeMicroseconds += 1;  // the terminal's pid now names a new process
    const ShellAuthorizationOutcome later = world.decide();
    // The changed process is still an approved terminal, so the decision passes; only the
    // comparison with the first context reveals the replacement.
    ASSERT_TRUE(later.isAuthorized());
    EXPECT_NE(later.context(), context);
}

TEST(ShellAuthorizationPolicy, InspectsNothingItDoesNotNeed) {
    World wrongShell;
    // The claim is compared with the helper's real parent before the claimed pid is looked up, so
    // the terminal's count must stay at zero.
    wrongShell.claimedShell = kTerminal;
    EXPECT_FALSE(wrongShell.decide().isAuthorized());
    EXPECT_EQ(wrongShell.inspector.inspections.count(kTerminal), 0u) << "the claimed shell is not inspected";

    World underInit;
    // With init as the parent the walk loop does not start, so neither init nor the old terminal,
    // now off the chain, may be requested.
    underInit.at(kShell).parentPID = 1;
    EXPECT_FALSE(underInit.decide().isAuthorized());
    EXPECT_EQ(underInit.inspector.inspections.count(1), 0u);
    EXPECT_EQ(underInit.inspector.inspections.count(kTerminal), 0u);
}

TEST(ShellAuthorizationPolicy, TheCommandsShellIsItsKernelParent) {
    World world;
    const ShellAuthorizationPolicy policy;
    EXPECT_TRUE(policy.authorizeUsingKernelParent(kHelper, kOwner, kHelperPath, world.approved, world.inspector).isAuthorized());

    // Parent 1 is what a command has after its shell has exited and init has adopted it; it falls
    // below the minimum parent pid of 2.
    world.at(kHelper).parentPID = 1;
    const auto orphan = policy.authorizeUsingKernelParent(kHelper, kOwner, kHelperPath, world.approved, world.inspector);
    ASSERT_FALSE(orphan.isAuthorized());
    // what() carries a general prefix before the reason, while payloadText() is the reason alone,
    // as the last check here shows.
    EXPECT_STREQ(orphan.refusal().what(), "Shell access was denied: the command process could not be inspected");
    // 4242 is not in the table, so the first snapshot is empty; the missing process and the orphan
    // share one reason.
    const auto gone = policy.authorizeUsingKernelParent(4242, kOwner, kHelperPath, world.approved, world.inspector);
    EXPECT_EQ(gone.refusal().payloadText(), "the command process could not be inspected");
}

TEST(ShellAuthorizationPolicy, LowercasesTheLastComponentWithUnicodeRules) {
    EXPECT_EQ(ShellAuthorizationPolicy::lowercasedName("/usr/bin/ZSH"), "zsh");
    EXPECT_EQ(ShellAuthorizationPolicy::lowercasedName("sshd-session"), "sshd-session");
    // A trailing slash leaves an empty last component, which matches none of the default names.
    EXPECT_EQ(ShellAuthorizationPolicy::lowercasedName("/a/b/"), "");
    // The Kelvin sign followed by S and H. One character outside ASCII sends the whole name
    // through the Unicode path, which must lowercase the ASCII letters too.
    EXPECT_EQ(ShellAuthorizationPolicy::lowercasedName("\u212A\u0053H"), "ksh");
    // The UTF-8 bytes of an accented capital E around a plain T; the result has to come back as
    // UTF-8 with the accents kept.
    EXPECT_EQ(ShellAuthorizationPolicy::lowercasedName("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

// The shell's terminal is named as `tty` names it there: a real pseudo-terminal's device number,
// read as the kernel encodes it in stat, and the other kinds by their numbers.
TEST(ShellTerminalName, IsTheDeviceTtyNames) {
    // O_NOCTTY keeps the new terminal from becoming the test process's own controlling terminal.
    const int opened = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // The master has to stay open until the stat below, because the /dev/pts entry disappears once
    // it is closed.
    const UniqueFd master(opened);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    // Copied into a string at once, as ptsname returns a buffer that later calls may overwrite.
    const std::string path = ::ptsname(master.get());
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    const auto major = static_cast<std::uint32_t>(::major(status.st_rdev));
    const auto minor = static_cast<std::uint32_t>(::minor(status.st_rdev));
    AuthorizedTerminalContext context;
    // The reverse of what shellTerminalName decodes: the low 8 bits of the minor stay in place and
    // the rest moves up by 12. Minor 258 (0x102) becomes 0x02 plus 0x100000.
    context.shellTerminalDevice = (minor & 0xffU) | (major << 8) | ((minor & ~0xffU) << 12);
    EXPECT_EQ(context.shellTerminalName(), std::optional<std::string>(path));

    struct Case {
        std::uint32_t device;
        std::optional<std::string> name;
    };
    // The fixed cases reach what the one real terminal may not: 137 with minor 44 is 256 + 44 =
    // 300, and minor 258 needs the high bits. Minor 64 under major 4 is the first past the
    // consoles, and major 5 and device 0 have no name.
    for (const Case& c : {Case{(137U << 8) | 44U, "/dev/pts/300"}, Case{(136U << 8) | (0x1U << 20) | 0x02U, "/dev/pts/258"},
                          Case{(4U << 8) | 2U, "/dev/tty2"}, Case{(4U << 8) | 64U, std::nullopt},
                          Case{(5U << 8) | 1U, std::nullopt}, Case{0, std::nullopt}}) {
        context.shellTerminalDevice = c.device;
        EXPECT_EQ(context.shellTerminalName(), c.name) << c.device;
    }
}

}  // namespace
}  // namespace hushwarden
