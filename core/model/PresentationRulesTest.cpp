/*
 * Runs the login-item controller against a scripted service and checks the small presentation
 * rules by their inputs and answers. ScriptedLoginItems plays back a list of statuses and logs
 * each call, so a case fixes the order of calls setEnabled makes as well as its result. Since
 * setEnabled reads the status more than once, a script has to line up with those reads.
 */
#include "core/model/PresentationRules.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/HushwardenError.h"

namespace hushwarden {
namespace {

using S = LaunchAtLoginServiceStatus;

// A login-item service whose answers a test scripts: the status sequence it reports and
// whether register/unregister throw. It records every call.
class ScriptedLoginItems final : public LaunchAtLoginServicing {
public:
    ScriptedLoginItems(std::vector<S> statuses, bool failRegistration = false)
        : statuses_(std::move(statuses)), fail_(failRegistration) {}

    S status() override {
        calls.push_back("status");
        // The last status repeats once the list runs out, so {S::enabled} answers every read with
        // enabled. The list needs at least one entry: with none, size() - 1 wraps around, the
        // index stays 0 and at() throws.
        const S s = statuses_.at(std::min(next_, statuses_.size() - 1));
        ++next_;
        return s;
    }
    void registerLoginItem() override {
        // Logged before the throw, so a failed attempt shows in calls as well.
        calls.push_back("register");
        if (fail_) throw std::runtime_error("register refused");
    }
    void unregisterLoginItem() override {
        calls.push_back("unregister");
        if (fail_) throw std::runtime_error("unregister refused");
    }
    void openSystemSettingsLoginItems() noexcept override { calls.push_back("open"); }

    std::vector<std::string> calls;

private:
    std::vector<S> statuses_;
    std::size_t next_ = 0;
    bool fail_;
};

// In OnRegisterThrowsButApprovalPending the first read gives notRegistered, register throws, and
// the read in the handler gives requiresApproval, so the error is dropped. The next read gives the
// same, so the settings open, and the last read is the return value: four reads from a list of
// two.
TEST(LaunchAtLoginServiceController, SwitchesOnAndOff) {
    using V = std::vector<std::string>;
    const struct {
        const char* label;
        bool enable;
        bool installed;
        std::vector<S> statuses;
        bool failRegistration;
        // An added or dropped status() call in setEnabled breaks this list even where the result
        // stays the same.
        V expectedCalls;
        S expectedResult;
    } cases[] = {
        {"OnFromEnabled", true, true, {S::enabled}, false, {"status", "status"}, S::enabled},
        {"OnNeedsApproval", true, true, {S::requiresApproval}, false, {"status", "open", "status"}, S::requiresApproval},
        {"OnRegisters", true, true, {S::notRegistered, S::enabled}, false,
         {"status", "register", "status", "status"}, S::enabled},
        {"OnRegisterThrowsButApprovalPending", true, true, {S::notRegistered, S::requiresApproval}, true,
         {"status", "register", "status", "status", "open", "status"}, S::requiresApproval},
        {"OnFromNotFoundInstalled", true, true, {S::notFound, S::enabled}, false,
         {"status", "register", "status", "status"}, S::enabled},
        {"OffUnregisters", false, true, {S::enabled, S::notRegistered}, false,
         {"status", "unregister", "status"}, S::notRegistered},
        {"OffUnregisterThrowsButGone", false, true, {S::requiresApproval, S::notRegistered}, true,
         {"status", "unregister", "status", "status"}, S::notRegistered},
        {"OffAlreadyOff", false, true, {S::notRegistered}, false, {"status", "status"}, S::notRegistered},
    };
    for (const auto& c : cases) {
        ScriptedLoginItems service(c.statuses, c.failRegistration);
        EXPECT_EQ(LaunchAtLoginServiceController::setEnabled(c.enable, service, c.installed), c.expectedResult)
            << c.label;
        EXPECT_EQ(service.calls, c.expectedCalls) << c.label;
    }
}

TEST(LaunchAtLoginServiceController, RefusesOrRethrows) {
    // The application counts as not installed here, so notFound may not register and is refused
    // like unavailable, in both directions.
    for (auto [enable, status] : {std::pair{true, S::notFound}, std::pair{true, S::unavailable},
                                  std::pair{false, S::notFound}, std::pair{false, S::unavailable}}) {
        ScriptedLoginItems service({status});
        try {
            LaunchAtLoginServiceController::setEnabled(enable, service, false);
            ADD_FAILURE() << "expected launchAtLoginUnavailable";
        } catch (const HushwardenError& error) {
            EXPECT_EQ(error.code(), HushwardenError::Code::launchAtLoginUnavailable);
        }
        // A single status call shows that the refusal came before any action and before the
        // closing read.
        EXPECT_EQ(service.calls, std::vector<std::string>{"status"}) << "neither registers nor opens settings";
    }
    // Registration throws and the second read is still notRegistered, so nothing was achieved and
    // the service's own error must come through.
    ScriptedLoginItems stillOff({S::notRegistered, S::notRegistered}, true);
    EXPECT_THROW(LaunchAtLoginServiceController::setEnabled(true, stillOff, true), std::runtime_error);
    // The same for switching off: the item is still enabled after the throw, so the error is not
    // swallowed.
    ScriptedLoginItems stillOn({S::enabled, S::enabled}, true);
    EXPECT_THROW(LaunchAtLoginServiceController::setEnabled(false, stillOn, true), std::runtime_error);
}

// The installed flag matters for notFound alone; the other four statuses must come back unchanged
// with either value.
TEST(LaunchAtLoginStatusPolicy, OnlyNotFoundIsMapped) {
    EXPECT_EQ(LaunchAtLoginStatusPolicy::displayedStatus(S::notFound, true), S::notRegistered);
    EXPECT_EQ(LaunchAtLoginStatusPolicy::displayedStatus(S::notFound, false), S::unavailable);
    for (S s : {S::enabled, S::notRegistered, S::requiresApproval, S::unavailable}) {
        EXPECT_EQ(LaunchAtLoginStatusPolicy::displayedStatus(s, false), s);
        EXPECT_EQ(LaunchAtLoginStatusPolicy::displayedStatus(s, true), s);
    }
}

TEST(PresentationPolicies, SmallRules) {
    EXPECT_TRUE(FirstLaunchOnboardingPolicy::shouldPresent(0, true));
    // A stored -1 is below currentVersion and so counts as not yet completed.
    EXPECT_TRUE(FirstLaunchOnboardingPolicy::shouldPresent(-1, true));
    EXPECT_FALSE(FirstLaunchOnboardingPolicy::shouldPresent(1, true));
    EXPECT_FALSE(FirstLaunchOnboardingPolicy::shouldPresent(2, true));
    EXPECT_FALSE(FirstLaunchOnboardingPolicy::shouldPresent(4294967296LL, true));  // no narrowing to 0
    EXPECT_FALSE(FirstLaunchOnboardingPolicy::shouldPresent(0, false));
    EXPECT_TRUE(LaunchAtLoginOnboardingPolicy::shouldOfferLaunchAtLogin(false, true, true));
    EXPECT_FALSE(LaunchAtLoginOnboardingPolicy::shouldOfferLaunchAtLogin(true, true, true));
    EXPECT_TRUE(AuditUnlockPresentationPolicy::shouldLockAfterSectionChange(true, false));
    EXPECT_FALSE(AuditUnlockPresentationPolicy::shouldLockAfterSectionChange(false, false));
    // Only an inactive scene with no unlock under way and a lock required gives false; the next
    // two lines each flip one of these inputs.
    EXPECT_FALSE(AuditUnlockPresentationPolicy::shouldKeepUnlocked(false, false, true));
    EXPECT_TRUE(AuditUnlockPresentationPolicy::shouldKeepUnlocked(false, true, true));
    EXPECT_TRUE(AuditUnlockPresentationPolicy::shouldKeepUnlocked(false, false, false));
    EXPECT_TRUE(AccessibilityVisualPolicy::prefersSolidPresentation(false, true));
    EXPECT_FALSE(AccessibilityVisualPolicy::prefersSolidPresentation(false, false));

    ProtectedOperationCoordinator gate;
    EXPECT_TRUE(gate.begin());
    // The refused begin() changes nothing, so a single finish() is enough to let the next one in.
    EXPECT_FALSE(gate.begin());
    gate.finish();
    EXPECT_TRUE(gate.begin());
}

}  // namespace
}  // namespace hushwarden
