/*
 * Checks what the variables page shows and asks for, by setting fields on a fake model and then
 * reading the presenter's answers or the fake's `calls` log. Banners, toolbar and list content
 * follow the model's current fields on the next call, so most tests change a field and ask again
 * with no notice in between. Selection and the `.env.warden` marks also need the model to publish.
 * The import tests put real files in a temporary home; the plan is built on a worker and comes
 * back through the event loop, so they must wait for it. Several tests call free text and rule
 * functions directly, without a page.
 */
#include "app/variables/WardenTabPresenter.h"

#include <sys/stat.h>

#include <array>
#include <atomic>

#include <QCoreApplication>
#include <QTranslator>
#include <QTest>
#include <gmock/gmock.h>

#include "app/variables/testing/VariablesTestSupport.h"
#include "app/work/WorkerPool.h"
#include "tests/testkit/TempDirectory.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

using variablestest::FakeVariablesPageModel;
using variablestest::record;
using ::testing::ElementsAre;

// Keeps the order and the duplicates, so one comparison with a list of kinds checks which banners
// stand, how many there are and in what order.
std::vector<BannerKind> kinds(const std::vector<StatusBanner>& banners) {
    std::vector<BannerKind> out;
    for (const auto& banner : banners) out.push_back(banner.kind);
    return out;
}

// Runs the event loop until `condition` holds: the plan's result arrives as a queued call.
bool waitUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

// Holds a plan builder on its worker until the test opens the gate.
class Gate {
public:
    // The value is stored before the wake-up, because a woken waiter looks at the value again and
    // sleeps on if it is still false.
    void open() {
        open_ = true;
        open_.notify_all();
    }
    // Returns at once when the gate is already open, so a worker that arrives after `open()` does
    // not hang. A gate that is still closed blocks its pool thread, so a test must open it before
    // it waits for the pool.
    void waitUntilOpen() const { open_.wait(false); }

private:
    std::atomic<bool> open_{false};
};

// The page is declared last and so destroyed first, while the model and the preferences it was
// given still exist. It sits behind a pointer so that a test can end its life early, with work
// still under way.
class WardenTabPresenterTest : public ::testing::Test {
protected:
    FakeVariablesPageModel model;
    InMemoryPreferences preferences;
    std::unique_ptr<WardenTabPresenter> page = std::make_unique<WardenTabPresenter>(model, &preferences);
};

TEST_F(WardenTabPresenterTest, BannersStandTogetherInOrder) {
    model.auditWarning = "Activity could not be recorded.";
    model.terminalsError = "Terminal approvals file is damaged.";
    model.agentFailed = true;
    const auto banners = page->banners();
    EXPECT_THAT(kinds(banners),
                ElementsAre(BannerKind::activityWarning, BannerKind::terminalApprovals, BannerKind::agentFailure));
    EXPECT_EQ(banners[0].text, "Activity could not be recorded.");
    // The damaged file's own message is carried as the hint of the banner's button, while the
    // activity warning above is the banner's text itself.
    EXPECT_EQ(banners[1].buttonHint, "Terminal approvals file is damaged.");
    EXPECT_TRUE(banners[2].isCritical);
    EXPECT_EQ(banners[2].buttonObjectName, "hushwarden.variables.agent-failure.retry");
    EXPECT_EQ(banners[2].buttonTitle, "Retry");

    // Nothing has changed since the start failed: the banner says so without a Retry.
    model.agentRetry = false;
    EXPECT_EQ(page->banners()[2].buttonTitle, std::nullopt);
}

TEST_F(WardenTabPresenterTest, SigningBannersTable) {
    struct Case {
        bool teamSigned, canInstall, safe;
        std::vector<BannerKind> expected;
    };
    // Without the team signature no banner stands, whatever the rest says. With it, a copy that
    // cannot install reports the helper, one that can install but has no safe installation offers
    // the shell integration, and a safe installation is silent.
    const std::vector<Case> cases{
        {false, false, false, {}},
        {false, true, false, {}},
        {true, false, false, {BannerKind::helperMismatch}},
        {true, true, false, {BannerKind::shellIntegration}},
        {true, true, true, {}},
    };
    for (const auto& c : cases) {
        model.teamSigned = c.teamSigned;
        model.canInstall = c.canInstall;
        model.installationSafe = c.safe;
        // The three flags are printed run together on a failure, so `truetruefalse` means signed,
        // installable, not safe.
        EXPECT_EQ(kinds(page->banners()), c.expected) << c.teamSigned << c.canInstall << c.safe;
    }
}

TEST_F(WardenTabPresenterTest, ToolbarEnablingTable) {
    struct Case {
        const char* label;
        std::function<void()> setUp;
        bool organize, import, add;
        bool addHelp;
    };
    // The steps build on each other: a case starts from the model its predecessor left, so
    // reordering or removing one changes the others. The row added in the second case is why
    // organizing stays enabled while busy, and it is still there in the last case, where loading
    // alone disables everything. Pausing clears busy first, and the case after it restores the
    // compatibility, so that one cause is tested at a time.
    const std::vector<Case> cases{
        {"loaded empty", [] {}, false, true, true, false},
        {"loaded with rows", [&] { model.secretsValue = {record("A", 1)}; }, true, true, true, false},
        {"busy", [&] { model.busy = true; }, true, false, true, false},
        {"paused", [&] { model.busy = false; model.compatibility = SecretStoreCompatibilityState::requiresActiveNameConvergence; },
         true, false, false, true},
        {"cannot edit", [&] { model.compatibility = SecretStoreCompatibilityState::current; model.canEdit = false; },
         true, false, false, false},
        {"loading", [&] { model.canEdit = true; model.listState = SecretListState::loading(); }, false, false, false,
         false},
    };
    for (const auto& c : cases) {
        c.setUp();
        const auto toolbar = page->toolbar();
        EXPECT_EQ(toolbar.organizeEnabled, c.organize) << c.label;
        EXPECT_EQ(toolbar.importEnabled, c.import) << c.label;
        EXPECT_EQ(toolbar.addEnabled, c.add) << c.label;
        // Help on the disabled add button is expected while paused but not when editing is barred,
        // although both disable it.
        EXPECT_EQ(!toolbar.addHelp.empty(), c.addHelp) << c.label;
    }
}

TEST_F(WardenTabPresenterTest, ListContentAndRetry) {
    // A loaded list with no rows is the first-run state. With a row stored, a search that matches
    // nothing must still leave the table in place.
    EXPECT_EQ(page->listContent().kind, ListContentKind::firstRun);
    model.secretsValue = {record("A", 1)};
    page->setSearchText("nothing matches");
    EXPECT_EQ(page->listContent().kind, ListContentKind::table);  // never the first-run state
    model.listState = SecretListState::failure("The store is damaged.");
    // The page puts its own assurance before the failure's message, so the model's sentence needs
    // to say only what went wrong.
    EXPECT_EQ(page->listContent().description, "Nothing was changed. The store is damaged.");

    model.stateAfterReload = SecretListState::failure("Still damaged.");
    // The reload ends in failure again, so the retry stops there. The agent is started only after
    // a reload that ends with the list loaded, which the second retry below shows.
    page->retryLoad();
    EXPECT_THAT(model.calls, ElementsAre("reloadSecrets"));
    model.stateAfterReload = SecretListState::loaded();
    page->retryLoad();
    // The log is not cleared between the retries: the first entry is the failed one, the other two
    // belong to the one that worked.
    EXPECT_THAT(model.calls, ElementsAre("reloadSecrets", "reloadSecrets", "startLocalAgent"));
}

// A data folder others may change is why the activity log, the approved terminals and the
// installed integration could not be read: their banners would echo it, the integration's
// asking to install what is installed. The page says the one cause instead, in the panel where
// the list could not be read (a device key read as missing included, which no retry brings
// back), else in a banner of its own with text to copy; without the cause every banner stands.
TEST_F(WardenTabPresenterTest, ADataFolderOpenToOthersIsSaidOnceInsteadOfItsEchoes) {
    const std::string sentence = "The permissions of Hushwarden's data folder ~/x are unsafe.";
    struct Case {
        const char* label;
        bool cause;
        SecretListState list;
        std::vector<BannerKind> banners;
        ListContentKind content;
        bool retry;
    };
    // The first and last cases have the same list failure and differ only in the cause. With it
    // the three banners vanish and no retry is offered; without it they all stand and the retry is
    // back. A list that was read leaves no failure panel to carry the sentence, so there it needs
    // its own banner.
    const std::vector<Case> cases{
        {"list unread", true, SecretListState::failure("could not be verified"), {}, ListContentKind::loadFailure,
         false},
        {"device key read as missing", true, SecretListState::deviceKeyUnavailable(), {},
         ListContentKind::loadFailure, false},
        {"list read", true, SecretListState::loaded(), {BannerKind::openDataFolder}, ListContentKind::firstRun, false},
        {"no cause", false, SecretListState::failure("could not be verified"),
         {BannerKind::activityWarning, BannerKind::terminalApprovals, BannerKind::shellIntegration},
         ListContentKind::loadFailure, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All three troubles are set in every case, so a banner that is absent was held back by
        // the known cause and not by a healthy model.
        model.auditWarning = "Encrypted activity history could not be verified. No entries were opened.";
        model.terminalsError = "Approved terminal settings could not be verified.";
        model.installationSafe = false;
        model.listState = c.list;
        model.openFolderSentence = c.cause ? std::optional(sentence) : std::nullopt;
        const auto banners = page->banners();
        EXPECT_EQ(kinds(banners), c.banners);
        const ListContent content = page->listContent();
        EXPECT_EQ(content.kind, c.content);
        EXPECT_EQ(content.offersRetry, c.retry);
        // The case without a cause also ends in the failure panel, but with the failure's own
        // description, so the sentence is expected only when both conditions hold.
        if (c.cause && c.content == ListContentKind::loadFailure) {
            EXPECT_EQ(content.description, sentence);
            EXPECT_TRUE(content.selectableDescription);
        }
        if (!banners.empty() && banners.front().kind == BannerKind::openDataFolder) {
            EXPECT_EQ(banners.front().text, sentence);
            EXPECT_TRUE(banners.front().selectableText);
            EXPECT_EQ(banners.front().buttonTitle, std::nullopt);
        }
    }
}

TEST_F(WardenTabPresenterTest, OpenAtLoginVariantsAndButtons) {
    EXPECT_FALSE(page->openAtLoginOffer());
    model.offerLogin = true;
    EXPECT_EQ(page->openAtLoginOffer()->variant, OpenAtLoginVariant::offer);
    page->openAtLoginFirstButton();
    page->openAtLoginSecondButton();
    model.offerLogin = false;
    model.loginError = "failed";
    EXPECT_EQ(page->openAtLoginOffer()->variant, OpenAtLoginVariant::failed);
    page->openAtLoginSecondButton();
    model.loginStatus = LaunchAtLoginServiceStatus::requiresApproval;  // wins over the error
    EXPECT_EQ(page->openAtLoginOffer()->variant, OpenAtLoginVariant::approval);
    page->openAtLoginFirstButton();
    page->openAtLoginSecondButton();
    // What a button does depends on the variant shown when it is pressed. Under the offer the
    // first dismisses and the second turns the login item on; after a failure the second tries to
    // turn it on again; while approval is awaited the first turns it off and the second opens the
    // system settings. That gives the five calls in this order.
    EXPECT_THAT(model.calls, ElementsAre("dismissOpenAtLoginOffer", "setOpenAtLogin on", "setOpenAtLogin on",
                                         "setOpenAtLogin off", "openLoginItemsSettings"));
}

// Every banner and every variant of the offer gives way while a variable's details show, and is
// back once they close or once the variable they showed is gone.
TEST_F(WardenTabPresenterTest, BannersGiveWayToTheDetails) {
    struct Case {
        const char* label;
        std::function<void()> setUp;
    };
    const std::vector<Case> cases{
        {"offer", [&] { model.offerLogin = true; }},
        {"offer failed", [&] { model.loginError = "failed"; }},
        {"offer awaiting approval", [&] { model.loginStatus = LaunchAtLoginServiceStatus::requiresApproval; }},
        {"agent failure", [&] { model.agentFailed = true; }},
        {"activity warning and the offer",
         [&] {
             model.auditWarning = "Activity could not be recorded.";
             model.offerLogin = true;
         }},
    };
    // The offer is not among the banners, so it is added as one more. With the activity warning
    // and the offer both set, the count is 2.
    const auto shown = [&] { return page->banners().size() + (page->openAtLoginOffer() ? 1 : 0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Cases here set fields but do not undo them, so everything they touch is put back first.
        // The rows are rebuilt too, because the end of the loop removes the second one.
        model.offerLogin = false;
        model.loginError.reset();
        model.loginStatus = LaunchAtLoginServiceStatus::notRegistered;
        model.agentFailed = false;
        model.auditWarning.reset();
        model.secretsValue = {record("A", 1), record("B", 2)};
        c.setUp();
        const std::size_t before = shown();
        // Without something on show to begin with, the zero expected below would prove nothing.
        ASSERT_GT(before, 0U);
        page->toggleSelection(model.secretsValue[1]);
        EXPECT_EQ(shown(), 0U);
        page->clearSelection();
        EXPECT_EQ(shown(), before);
        // Chosen, then deleted: no details show, and the banners are back.
        page->toggleSelection(model.secretsValue[1]);
        model.secretsValue.pop_back();
        // The list is not published after the removal, so the page may still remember the choice.
        // What hides the banners must therefore be a variable found in the current list, not a
        // remembered identifier.
        EXPECT_EQ(shown(), before);
        // Drops the choice of the deleted row so that it cannot carry over into the next case.
        page->clearSelection();
    }
}

TEST_F(WardenTabPresenterTest, VariableActionRulesTable) {
    struct Case {
        const char* label;
        SecretMetadata secret;
        VariableConditions conditions;
        // panel reveal, edit, toggle, delete; menu reveal, edit, toggle, delete
        std::array<bool, 8> expected;
        const char* status;
    };
    auto legacy = record("OLD", 3);
    legacy.isLegacy = true;
    // The first three values are signed, busy and paused, in that order. The fourth is true in all
    // four sets, so the table shows nothing about its effect.
    const VariableConditions signedIdle{true, false, false, true};
    const VariableConditions paused{true, false, true, true};
    const VariableConditions preview{false, false, false, true};
    const VariableConditions busy{true, true, false, true};
    // A name that zsh cannot take, or a legacy record, leaves delete as the one action. Paused, an
    // active variable may still be toggled, since that turns it off, while an inactive one may
    // not, since that would turn it on; reveal then stays in the menu but not in the panel. The
    // unsigned preview keeps the toggle alone, and busy bars everything. In the status, being
    // inactive comes before an unsupported name.
    const std::vector<Case> cases{
        {"plain", record("API", 1), signedIdle, {1, 1, 1, 1, 1, 1, 1, 1}, "Active"},
        {"unsupported name", record("9BAD", 2), signedIdle, {0, 0, 0, 1, 0, 0, 0, 1}, "Unsupported zsh name"},
        {"refused name", record("IFS", 2), signedIdle, {0, 0, 0, 1, 0, 0, 0, 1},
         "Unsupported zsh name: zsh holds it as a special parameter of its own, and assigning it changes the shell"},
        {"inactive unsupported", record("9BAD", 2, SecretAccessPolicy::global(), false), signedIdle,
         {0, 0, 0, 1, 0, 0, 0, 1}, "Inactive — not released"},
        {"legacy", legacy, signedIdle, {0, 0, 0, 1, 0, 0, 0, 1}, "Legacy — add again to migrate"},
        {"paused inactive", record("API", 1, SecretAccessPolicy::global(), false), paused, {0, 0, 0, 1, 1, 0, 0, 1},
         "Inactive — not released"},
        {"paused active", record("API", 1), paused, {0, 0, 1, 1, 1, 0, 1, 1}, "Active"},
        {"preview", record("API", 1), preview, {0, 0, 1, 0, 0, 0, 1, 0}, "Active"},
        {"busy", record("API", 1), busy, {0, 0, 0, 0, 0, 0, 0, 0}, "Active"},
    };
    for (const auto& c : cases) {
        const auto a = variableActions(c.secret, c.conditions);
        const std::array<bool, 8> got{a.panelReveal, a.panelEdit, a.panelToggle, a.panelDelete,
                                      a.menuReveal,  a.menuEdit,  a.menuToggle,  a.menuDelete};
        EXPECT_EQ(got, c.expected) << c.label;
        // No expiration summary is given here, so the status stands alone; how the two are joined
        // is checked with the expiration labels.
        EXPECT_EQ(variableStatusText(c.secret, std::nullopt), c.status) << c.label;
    }
    // What the warning symbol of a stored name that is never released says.
    EXPECT_EQ(refusedNameText(record("API", 1)), std::nullopt);
    EXPECT_EQ(refusedNameText(record("RPROMPT", 2)),
              "RPROMPT is never released: zsh shows it as a prompt, and a prompt can run the commands written in it. "
              "Delete it and add its value again under another name.");
    EXPECT_EQ(refusedNameText(record("9BAD", 2)),
              "This name is never released: a name begins with a letter or underscore and holds only letters, "
              "numbers, and underscores. Delete it and add its value again under another name.");
    // Toggle and edit are both disabled in this state, so each must carry help that says why. The
    // title still names what the toggle would do to an inactive variable.
    const auto pausedInactive = variableActions(record("API", 1, SecretAccessPolicy::global(), false), paused);
    EXPECT_EQ(pausedInactive.toggleTitle, "Activate");
    EXPECT_FALSE(pausedInactive.toggleHelp.empty());
    EXPECT_FALSE(pausedInactive.editHelp.empty());
}

TEST_F(WardenTabPresenterTest, ExpirationLabels) {
    // The time zone is fixed because "today" and the day count depend on where midnight falls, and
    // the machine's own zone would shift them.
    const auto utc = *unicode::Calendar::inTimeZone("UTC");
    const Date now = Date::fromSecondsSince1970(1797120000);  // 2026-12-13 00:00:00 UTC
    auto secret = record("API", 1);
    EXPECT_FALSE(expirationSummary(secret, now, utc));
    struct Case {
        double offset;
        ExpirationTone tone;
        std::string prefix;
    };
    // An expiry equal to the present moment already counts as expired. One hour on is 01:00 of the
    // same day, hence "today"; a day and a minute on is 00:01 of the next, hence 1 day. Seven days
    // is the last offset here that warns in orange with a count; at eight the text turns to the
    // date, 21 December, in the quiet tone.
    const std::vector<Case> cases{
        {0, ExpirationTone::red, "Expired "},
        {3600, ExpirationTone::orange, "Expires today"},
        {86400 + 60, ExpirationTone::orange, "Expires in 1 days"},
        {7 * 86400, ExpirationTone::orange, "Expires in 7 days"},
        {8 * 86400, ExpirationTone::secondary, "Expires Dec"},
    };
    for (const auto& c : cases) {
        secret.expiresAt = now.addingSeconds(c.offset);
        const auto summary = expirationSummary(secret, now, utc);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->tone, c.tone) << c.prefix;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix. The rest of the text is left open.
        EXPECT_EQ(summary->text.rfind(c.prefix, 0), 0u) << summary->text;
    }
    secret.expiresAt = now.addingSeconds(3600);
    EXPECT_EQ(variableStatusText(secret, expirationSummary(secret, now, utc)), "Active. Expires today");
}

TEST_F(WardenTabPresenterTest, ActivationAsksBeforeReplacingAnActiveAlternative) {
    // The active one is limited to a folder and the target is global, so it is the shared name
    // that makes them rivals, not an equal scope.
    auto active = record("TOKEN", 1, variablestest::folders({{"/a", 1, 1}}));
    active.note = "staging";
    const auto target = record("TOKEN", 2, SecretAccessPolicy::global(), false);
    model.secretsValue = {active, target};
    // The request is only kept by the page at this point. The model is not called until it is
    // confirmed.
    page->requestActivationChange(target, true);
    ASSERT_TRUE(page->pendingActivationReplacement());
    const auto texts = activationReplacementTexts(*page->pendingActivationReplacement());
    EXPECT_EQ(texts.title, "Activate TOKEN?");
    EXPECT_EQ(texts.message,
              "This will deactivate the currently active TOKEN described as “staging” and activate this one for future releases.");
    page->confirmActivationReplacement();
    EXPECT_FALSE(page->pendingActivationReplacement());
    // Confirming makes a single call that names both records, the one to activate first, instead
    // of a separate deactivation and activation.
    EXPECT_THAT(model.calls, ElementsAre("switchActiveSecret " + target.id.uuidString() + " from " +
                                         active.id.uuidString()));

    model.calls.clear();
    page->requestActivationChange(active, false);  // deactivation never asks
    model.compatibility = SecretStoreCompatibilityState::requiresActiveNameConvergence;
    page->requestActivationChange(target, true);   // paused: nothing at all
    EXPECT_THAT(model.calls, ElementsAre("setSecretActive TOKEN off"));
    active.note.reset();
    // The variable to be activated comes first in the pair and the one it replaces second. Only
    // the local copy lost its note; with no note to quote, the text falls back to "the other
    // active".
    EXPECT_EQ(activationReplacementTexts({target, active}).message,
              "This will deactivate the other active TOKEN and activate this one for future releases.");
}

TEST_F(WardenTabPresenterTest, DeleteConfirmationTexts) {
    EXPECT_EQ(deleteConfirmationTexts(std::nullopt).title, "Delete this variable?");
    EXPECT_EQ(deleteConfirmationTexts(record("A", 1)).title, "Delete A?");
    // With three folders the title and the message give the count, so that it is plain the
    // deletion reaches beyond one folder. A record made without a folder list is asked about by
    // name alone.
    const auto three = record("A", 1, variablestest::folders({{"/a", 1, 1}, {"/b", 1, 2}, {"/c", 1, 3}}));
    const auto texts = deleteConfirmationTexts(three);
    EXPECT_EQ(texts.title, "Delete A from all 3 folders?");
    EXPECT_THAT(texts.message, ::testing::HasSubstr("from all 3 exact folders"));

    page->setPendingDeletion(three);
    page->confirmDeletion();
    // Confirming must also clear the pending deletion, otherwise the question would stay open
    // after its answer.
    EXPECT_FALSE(page->pendingDeletion());
    page->setPendingDeletion(three);
    page->setPendingDeletion(std::nullopt);  // Cancel
    // Two deletions were proposed and one was confirmed, so a single call shows that cancelling
    // reaches the model with nothing.
    EXPECT_THAT(model.calls, ElementsAre("deleteSecret A"));
}

TEST_F(WardenTabPresenterTest, SelectionFollowsSearchAndList) {
    const auto a = record("ALPHA", 1);
    const auto b = record("BETA", 2);
    model.secretsValue = {a, b};
    model.publish();
    page->toggleSelection(a);
    // The search ignores case, so "alp" still finds ALPHA and the selection survives. Once a
    // search hides the selected row the selection is forgotten, not merely hidden, as the empty
    // search below shows.
    page->setSearchText("alp");
    EXPECT_EQ(page->selectedSecretID(), a.id);  // still matches
    page->setSearchText("beta");
    EXPECT_FALSE(page->selectedSecretID());
    page->setSearchText("");
    EXPECT_FALSE(page->selectedSecretID());  // not brought back
    page->toggleSelection(b);
    // A second toggle of the same row takes the selection away.
    page->toggleSelection(b);
    EXPECT_FALSE(page->selectedSecretID());
    page->toggleSelection(b);
    // No publish follows yet, so this separates two steps: the selected record is looked up in the
    // current list and is gone at once, while the remembered identifier is cleared when the list
    // is published.
    model.secretsValue = {a};
    EXPECT_FALSE(page->selectedSecret());  // gone from the list: no panel at once
    model.publish();
    EXPECT_FALSE(page->selectedSecretID());
}

TEST_F(WardenTabPresenterTest, PreferencesAreStoredAndReadBack) {
    preferences.setString("variables.grouping", "nonsense");
    WardenTabPresenter fresh(model, &preferences);
    // A stored value that is not recognised gives the default grouping instead of an error, and
    // stays in the preferences until a grouping is set.
    EXPECT_EQ(fresh.grouping(), VariableGrouping::directory);
    EXPECT_EQ(preferences.string("variables.grouping"), "nonsense");  // not rewritten by reading
    fresh.setGrouping(VariableGrouping::name);
    fresh.setSorting(VariableSorting::dateAdded);
    // A second presenter over the same preferences shows that the choices were really stored and
    // not just held by the first one.
    WardenTabPresenter again(model, &preferences);
    EXPECT_EQ(again.grouping(), VariableGrouping::name);
    EXPECT_EQ(again.sorting(), VariableSorting::dateAdded);
}

TEST_F(WardenTabPresenterTest, RevealedValueIsHeldUntilDropped) {
    const auto a = record("API", 1);
    page->revealValue(a);  // refused: nothing
    EXPECT_FALSE(page->revealedSecretValue());
    // Until this is set the fake gives no value back, which is the refusal above. The answer pairs
    // the value with the record it belongs to, and the page holds it until told to drop it.
    model.reveal = [](const SecretMetadata& secret) {
        return std::optional<RevealedSecretValue>(RevealedSecretValue{secret, SecretBytes::copyOf("s3cret")});
    };
    page->revealValue(a);
    ASSERT_TRUE(page->revealedSecretValue());
    EXPECT_EQ(page->revealedSecretValue()->value.exposeText(), "s3cret");
    page->dropRevealedValue();
    EXPECT_FALSE(page->revealedSecretValue());
}

TEST_F(WardenTabPresenterTest, AddRequestOpensTheSheetOnce) {
    bool request = true;
    page->answerAddRequest(request);
    // The flag is taken by reference and cleared as it is answered. Otherwise the next call would
    // open the sheet again after the user had closed it.
    EXPECT_FALSE(request);
    EXPECT_TRUE(page->showingAddSecret());
    page->setShowingAddSecret(false);
    page->answerAddRequest(request);
    EXPECT_FALSE(page->showingAddSecret());
}

// Adds a temporary home with real files and the real importer to the page, so the whole path from
// a chosen folder to the review or the alert is run.
class DotEnvImportFlowTest : public WardenTabPresenterTest {
protected:
    testing::TempHome home;
    // Makes a folder open to its owner alone, with one `.env` in it. A name works once per test,
    // since making it again fails. The check is an `EXPECT` because an `ASSERT` needs a function
    // that returns nothing.
    std::string folder(const std::string& name, const std::string& env) {
        const std::string path = home / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        testing::writeFile(path + "/.env", env);
        return path;
    }
    void SetUp() override {
        const std::string root = home.path();
        page->setHomeDirectory(root);
        // The home path is copied into the builder because the builder runs on a worker thread.
        // The page gets the same path separately, so that its texts can write `~` for it.
        page->setPlanBuilder([root](const std::string& path) { return DotEnvImporter::plan(path, root); });
    }
};

TEST_F(DotEnvImportFlowTest, RealFilesOpenTheReviewAndImport) {
    const auto path = folder("project", "API_KEY=abc\nDB_URL=postgres://x\n");
    testing::writeFile(path + "/.env.local", "TOKEN=t\n");
    page->importFolder(path);
    // The flag is set before `importFolder` returns, and the result can arrive only once the event
    // loop runs, so this holds however fast the worker is.
    EXPECT_TRUE(page->isBuildingImportPlan());
    EXPECT_FALSE(page->toolbar().importEnabled);  // no second folder while one is read
    ASSERT_TRUE(waitUntil([&] { return !page->isBuildingImportPlan(); }));
    ASSERT_TRUE(page->dotEnvImportPlan());
    // Both files of the folder go into one plan: two assignments from `.env` and one from
    // `.env.local` make three.
    EXPECT_EQ(page->dotEnvImportPlan()->variables.size(), 3u);
    EXPECT_EQ(page->dotEnvImportPlan()->variables[0].value.exposeText(), "abc");  // signed: unchanged
    EXPECT_TRUE(page->toolbar().importEnabled);

    model.importResult = {DotEnvImportResult::Kind::protectedButCleanupIncomplete, 3, "A file could not be deleted."};
    // Hands the reviewed plan to the model and closes the review. The answer prepared above then
    // becomes the result the alert text is made from.
    page->importReviewedPlan();
    EXPECT_FALSE(page->dotEnvImportPlan());
    ASSERT_TRUE(model.importedPlan);
    EXPECT_EQ(model.importedPlan->variables.size(), 3u);
    const auto texts = importResultTexts(page->dotEnvImportResult(), page->homeDirectory());
    EXPECT_EQ(texts.title, "Import needs review");
    EXPECT_TRUE(texts.warns);
    // The page forms the first sentence from the result's kind and its count of 3, then adds the
    // model's own sentence.
    EXPECT_EQ(texts.message,
              "3 protected variables were saved, but plaintext cleanup was not completed. A file could not be deleted.");
}

// The model reads the list again as soon as the values are stored, before the clean-up writes
// the folder's .env.warden: the rows read the folder then, and again once the import answers.
// An import the model stopped on names active elsewhere says, for each, where it is active and
// what deactivating it does, then what to do; any other stop keeps the model's sentence.
TEST(ImportResultTextsTest, AStopOnNamesActiveElsewhereNamesEachAndWhere) {
    // The general sentence is given along with the names so that the test can see it left out:
    // once names are listed, their own explanations replace it. The cases without names show the
    // reason they were given.
    const auto stopped = [](std::vector<DotEnvImportResult::ActiveElsewhere> active) {
        return DotEnvImportResult{DotEnvImportResult::Kind::failed, 0,
                                  "Another variable with that name is active. Deactivate it before adding or activating "
                                  "this one.",
                                  std::move(active)};
    };
    const SecretAccessPolicy shop = variablestest::folders({{"/home/ada/shop", 1, 3}});
    const std::string advice =
        "Only one variable of each name can be active: deactivate the active one, then import again.";
    const struct {
        const char* label;
        DotEnvImportResult result;
        std::string message;
    } cases[] = {
        {"one folder", stopped({{"DEBUG", shop}}),
         "No source files were deleted. DEBUG is active for ~/shop. Deactivating it stops shells in ~/shop from "
         "receiving DEBUG. " + advice},
        {"two names, one global", stopped({{"DEBUG", shop}, {"PORT", SecretAccessPolicy::global()}}),
         "No source files were deleted. DEBUG is active for ~/shop. Deactivating it stops shells in ~/shop from "
         "receiving DEBUG. PORT is active globally. Deactivating it stops every shell from receiving PORT. " + advice},
        {"another reason", DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, "The store is busy."},
         "No source files were deleted. The store is busy."},
        // A reason that says itself that nothing was deleted is not told so twice.
        {"a reason that says so",
         DotEnvImportResult{DotEnvImportResult::Kind::failed, 0,
                            "The selected folder did not answer, so nothing was imported or deleted. A network share "
                            "there may have stopped answering."},
         "The selected folder did not answer, so nothing was imported or deleted. A network share there may have "
         "stopped answering."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The home directory is passed in, which turns `/home/ada/shop` into `~/shop` in the
        // expected texts.
        const AlertTexts texts = importResultTexts(c.result, "/home/ada");
        EXPECT_EQ(texts.title, "Import stopped");
        EXPECT_EQ(texts.message, c.message);
        EXPECT_TRUE(texts.warns);
    }
}

TEST_F(DotEnvImportFlowTest, AfterAnImportTheRowsFollowTheSelectorFileItWrote) {
    const auto path = folder("project", "IMPORTED_KEY=abc\n");
    page->importFolder(path);
    ASSERT_TRUE(waitUntil([&] { return page->dotEnvImportPlan().has_value(); }));
    // The row takes its folder from the plan itself, so both mean exactly the same directory as
    // the importer resolved it.
    model.secretsValue = {record("IMPORTED_KEY", 1, variablestest::folders({page->dotEnvImportPlan()->directory}))};
    // This refers into the model's list, so the list must not be replaced or resized for the rest
    // of the test.
    const SecretMetadata& imported = model.secretsValue[0];
    model.publishSecrets();  // the list as read right after the values were stored
    // The folder has no `.env.warden` yet, so the row is marked. Waiting for that mark first makes
    // sure its later disappearance comes from a new reading.
    ASSERT_TRUE(waitUntil([&] { return page->selectorMark(imported).has_value(); }));
    EXPECT_EQ(page->releaseState(imported), ReleaseState::notListed);
    testing::writeFile(path + "/.env.warden", "IMPORTED_KEY\n");  // the clean-up
    // The test publishes no list after this call, so the import's answer has to be what makes the
    // page read the folder again.
    page->importReviewedPlan();
    EXPECT_TRUE(waitUntil([&] { return !page->selectorMark(imported).has_value(); }))
        << "the row still says " << page->selectorMark(imported).value_or("");
    EXPECT_EQ(page->releaseState(imported), ReleaseState::active);
}

TEST_F(DotEnvImportFlowTest, PreviewReviewHoldsNoValueFromTheFiles) {
    // Must be set before the import starts. The plan builder is the same one that lets "abc"
    // through for a signed copy, so this flag alone accounts for the different value.
    model.teamSigned = false;
    page->importFolder(folder("project", "API_KEY=abc\n"));
    ASSERT_TRUE(waitUntil([&] { return !page->isBuildingImportPlan(); }));
    ASSERT_TRUE(page->dotEnvImportPlan());
    EXPECT_NE(page->dotEnvImportPlan()->variables[0].value.exposeText(), "abc");
}

// The alert says the refused name with its line and file in its folder, why, and what to
// do; no review opens, no value shows.
TEST_F(DotEnvImportFlowTest, ARefusedNameEndsInTheErrorAlertWithWhereWhyAndWhatToDo) {
    // The first line is acceptable and the second is not, which shows that one refused name stops
    // the whole file and that the line number counts from 1.
    page->importFolder(folder("shop", "DEBUG=True\nUSER=hunter2\n"));
    ASSERT_TRUE(waitUntil([&] { return !page->isBuildingImportPlan(); }));
    EXPECT_FALSE(page->dotEnvImportPlan());
    const AlertTexts texts = page->importErrorTexts();
    EXPECT_EQ(texts.title, "Environment files could not be imported");
    EXPECT_EQ(texts.message,
              "An environment file contains a name that Hushwarden cannot safely export to zsh.\n"
              "USER, on line 2 of ~/shop/.env: zsh's completion for logger runs text taken from it.\n"
              "One refused name stops the whole import, so nothing was imported or deleted. Rename the variable, for "
              "example to APP_USER, or remove its line, then import again.");
    // The value beside the refused name must not leak into the alert.
    EXPECT_EQ(texts.message.find("hunter2"), std::string::npos);

    // In another language each of its sentences is translated, the reason from the model too.
    class Bracketing final : public QTranslator {
    public:
        // Brackets mark each text that went through translation. A null string for other contexts
        // makes Qt carry on as if this translator had no entry. The reason is translated by itself
        // and then placed in a translated sentence, hence the nested brackets below.
        QString translate(const char* context, const char* source, const char*, int) const override {
            return std::string_view(context) == "AppModel" ? "[" + QString::fromUtf8(source) + "]" : QString();
        }
        // A translator with no file loaded counts as empty by default, and installing an empty one
        // reports failure, which would stop the test at the next check.
        bool isEmpty() const override { return false; }
    } translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    page->clearImportError();
    // The folder already exists, so its path is used directly; `folder()` would fail to make it
    // twice. The old error was cleared first, so the alert read below belongs to this second run.
    page->importFolder(home / "shop");
    const bool built = waitUntil([&] { return !page->isBuildingImportPlan(); });
    // Removed before the result is asserted, so that a failed wait does not return with the
    // translator still installed.
    QCoreApplication::removeTranslator(&translator);
    ASSERT_TRUE(built);
    // The translator is already gone here, so the brackets show that the message was translated
    // when the import ended, not when the alert asks for it.
    EXPECT_EQ(page->importErrorTexts().message,
              "[An environment file contains a name that Hushwarden cannot safely export to zsh.]\n"
              "[USER, on line 2 of ~/shop/.env: [zsh's completion for logger runs text taken from it].]\n"
              "[One refused name stops the whole import, so nothing was imported or deleted. Rename the variable, for "
              "example to APP_USER, or remove its line, then import again.]");
}

TEST_F(DotEnvImportFlowTest, UnsupportedSyntaxEndsInTheErrorAlert) {
    page->importFolder(folder("project", "this is not an assignment\n"));
    ASSERT_TRUE(waitUntil([&] { return !page->isBuildingImportPlan(); }));
    EXPECT_FALSE(page->dotEnvImportPlan());
    EXPECT_EQ(page->importErrorTexts().message,
              "An environment file contains unsupported syntax. Use one NAME=VALUE assignment per line with optional "
              "single or double quotes.");
    page->clearImportError();
    // With no error held, the text falls back to the message for a folder without supported files.
    EXPECT_EQ(page->importErrorTexts().message, VariablesTexts::noSupportedFiles);
}

TEST_F(DotEnvImportFlowTest, OnlyTheFolderChosenLastShowsItsPlan) {
    const auto slow = folder("slow", "SLOW=1\n");
    const auto fast = folder("fast", "FAST=1\n");
    const std::string root = home.path();
    Gate releaseSlow;
    // The builder runs on the pool's threads and uses the gate by reference, so the gate has to
    // outlive both builds.
    page->setPlanBuilder([&, root](const std::string& path) {
        if (path == slow) releaseSlow.waitUntilOpen();
        return DotEnvImporter::plan(path, root);
    });
    // This build holds a pool thread at the gate, so the second folder needs another thread to
    // finish. Choosing again while one is being read is accepted here, although the toolbar
    // disables the button.
    page->importFolder(slow);
    page->importFolder(fast);
    ASSERT_TRUE(waitUntil([&] { return page->dotEnvImportPlan().has_value(); }));
    EXPECT_EQ(page->dotEnvImportPlan()->variables[0].name, "FAST");
    releaseSlow.open();
    // The gate must be open before this, or the wait would not end. Once it returns the late plan
    // has been handed over, and the event rounds that follow deliver it; without them the last
    // check would pass merely because the late plan had not arrived.
    fileWorkPool().waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(page->dotEnvImportPlan()->variables[0].name, "FAST");
}

TEST_F(DotEnvImportFlowTest, APageThatWentBeforeThePlanIsReadyIsLeftAlone) {
    const auto path = folder("project", "A=1\n");
    const std::string root = home.path();
    Gate release;
    // The worker is held here until the page is destroyed, which fixes the order that would
    // otherwise depend on timing. The builder uses nothing of the page itself.
    page->setPlanBuilder([&, root](const std::string& chosen) {
        release.waitUntilOpen();
        return DotEnvImporter::plan(chosen, root);
    });
    page->importFolder(path);
    page.reset();
    release.open();
    // Waiting also keeps the gate alive until the worker is through with it.
    fileWorkPool().waitForDone();
    QCoreApplication::processEvents();  // the late result finds no page and is dropped
    // Nothing is left to compare: getting here without a crash is the result.
    SUCCEED();
}

// A folder-limited variable that some folder's .env.warden does not list (read as the
// shell reads it) says so, with the setup one request away, until the file lists it.
TEST_F(WardenTabPresenterTest, AFolderWhoseSelectorDoesNotListAVariableIsMarkedUntilItDoes) {
    testing::TempDirectory home;
    testing::makeDirectory(home / "bare");
    testing::makeDirectory(home / "ready");
    testing::writeFile(home / "ready/.env.warden", "API_TOKEN\n");
    const auto folder = [&](const std::string& name) { return ScopedDirectory::resolvingUserPath(home / name, "/"); };
    // One folder has no selector file and the other already lists the variable, so a mark shows
    // that a single lacking folder is enough.
    const SecretAccessPolicy policy = variablestest::folders({folder("bare"), folder("ready")});
    model.secretsValue = {record("API_TOKEN", 1, policy), record("GLOBAL_TOKEN", 2)};
    page->setHomeDirectory(home.path());
    std::vector<std::pair<std::string, std::vector<ScopedDirectory>>> offered;
    QObject::connect(page.get(), &WardenTabPresenter::folderSetupRequested,
                     [&](const std::string& name, const std::vector<ScopedDirectory>& directories) {
                         offered.emplace_back(name, directories);
                     });
    const auto markOf = [&](std::size_t i) { return page->selectorMark(model.secretsValue[i]); };

    model.publishSecrets();
    // The files are read away from this call, so the mark appears only after the event loop has
    // run.
    ASSERT_TRUE(waitUntil([&] { return markOf(0).has_value(); }));
    EXPECT_EQ(markOf(0), "Not listed in .env.warden");
    // One line for the one folder that lacks the name; the folder that lists it adds none.
    EXPECT_THAT(page->selectorGapTexts(model.secretsValue[0]),
                ElementsAre("~/bare/.env.warden does not list API_TOKEN: no shell there receives it until it does."));
    EXPECT_EQ(markOf(1), std::nullopt);
    // A global variable depends on no folder's selector file, so it has no mark and its setup
    // request is ignored.
    page->requestFolderSetup(model.secretsValue[1]);
    EXPECT_TRUE(offered.empty());
    page->requestFolderSetup(model.secretsValue[0]);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].first, "API_TOKEN");
    // The request carries all the variable's folders, the one already set up included, not just
    // those with a gap.
    EXPECT_EQ(offered[0].second, policy.directories());

    // Each file as the shell takes it: one writable by others is refused whole, names and all.
    struct Step {
        const char* what;
        const char* bare;
        unsigned mode;
        std::optional<std::string> mark;
    };
    // Each mark comes after a file that clears it, so a reading that ended shows.
    const Step steps[] = {
        {"listed", "OTHER\nAPI_TOKEN\n", 0600, std::nullopt},
        {"listed, but writable by others", "API_TOKEN\n", 0666, "Not listed in .env.warden"},
        {"listed again", "API_TOKEN\n", 0600, std::nullopt},
        {"another name only", "OTHER\n", 0600, "Not listed in .env.warden"},
        {"listed at last", "API_TOKEN\n", 0600, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ::unlink((home / "bare/.env.warden").c_str());
        // The previous file is gone by now, so the contents and mode of this step apply to a new
        // file and not to one that keeps its old permissions.
        testing::writeFile(home / "bare/.env.warden", step.bare, step.mode);
        // Asks for a new reading although the model's list is unchanged. The old mark can stand
        // until that reading ends, so the next line waits for the expected one instead of
        // comparing at once.
        page->checkSelectorFiles();
        EXPECT_TRUE(waitUntil([&] { return markOf(0) == step.mark; }));
    }
    page->requestFolderSetup(model.secretsValue[0]);
    // Both folders list the variable now, so the request finds no gap and the count stays at the
    // one from before.
    EXPECT_EQ(offered.size(), 1u);
}

}  // namespace
}  // namespace hushwarden
