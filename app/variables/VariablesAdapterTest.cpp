// The variables page and the editor over the real application model in a temporary home:
// each of the page's buttons reaches the real store, activity log and files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/editor/AppModelVariableEditorModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/variables/AppModelVariablesPageModel.h"
#include "app/variables/WardenTabPresenter.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

// Reads a value back the way the page does, through a reveal behind the authentication prompt, and
// leaves the authenticator set to succeed. A missing record or a refusal comes back as a marker
// text, so a failed comparison in the caller shows which of the two happened.
std::string storedValue(AppModelWorld& world, AppModel& model, const std::string& name) {
    const SecretMetadata* found = nullptr;
    for (const auto& secret : model.secrets()) {
        // Inactive records of the same name are passed over. In the activation test API_TOKEN
        // exists twice, and the answer depends on which of the two is active at the moment.
        if (secret.name == name && secret.isActive) found = &secret;
    }
    if (found == nullptr) return "<missing>";
    world.authenticator().willSucceed();
    // The outer optional says that the callback has run, the inner one whether it brought a value.
    // A refusal therefore ends the wait below as well, instead of running it into its time limit.
    std::optional<std::optional<RevealedSecretValue>> shown;
    model.revealSecretValue(*found, [&](std::optional<RevealedSecretValue> value) { shown = std::move(value); });
    EXPECT_TRUE(spinUntil([&] { return shown.has_value(); }));
    // EXPECT_TRUE does not leave the function, so after a timed-out wait `shown` is still empty
    // and must be tested before it is dereferenced.
    if (!shown || !*shown) return "<refused: " + model.errorMessage().value_or("") + ">";
    return std::string((*shown)->value.exposeText());
}

// Returns a copy, which stays usable after the model's list changes. The empty result lets the
// tests wait for a record to appear or vanish, and `active` tells apart two records that share a
// name.
std::optional<SecretMetadata> named(const AppModel& model, const std::string& name, bool active) {
    for (const auto& secret : model.secrets()) {
        if (secret.name == name && secret.isActive == active) return secret;
    }
    return std::nullopt;
}

// The adapter is declared before the presenter because members are built in declaration order and
// the presenter's constructor is given the adapter. The model has to exist first and outlive both.
struct PageOverModel {
    explicit PageOverModel(AppModel& model) : adapter(model), presenter(adapter, nullptr) {}
    AppModelVariablesPageModel adapter;
    WardenTabPresenter presenter;
};

TEST(VariablesAdapterTest, DeleteRevealAndActivationReachTheStore) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_TOKEN", "first-token");
    addVariable(world, *model, "UNUSED", "gone-soon");
    PageOverModel page(*model);
    int changes = 0;
    QObject::connect(&page.adapter, &VariablesPageModel::secretsChanged, [&] { ++changes; });

    // Reveal: the value in wiped memory of its own, held by the page until the view goes.
    world.authenticator().willSucceed();
    page.presenter.revealValue(*named(*model, "API_TOKEN", true));
    ASSERT_TRUE(spinUntil([&] { return page.presenter.revealedSecretValue().has_value(); }))
        << model->errorMessage().value_or("");
    EXPECT_EQ(page.presenter.revealedSecretValue()->value.exposeText(), "first-token");
    // The value stays with the presenter until it is dropped here; nothing else in this test takes
    // it away.
    page.presenter.dropRevealedValue();
    EXPECT_FALSE(page.presenter.revealedSecretValue().has_value());
    // The value being shown does not prove that the operation has ended, so the test waits for the
    // model to be idle before it starts the next change.
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));

    // Delete, confirmed on the page.
    world.authenticator().willSucceed();
    // Deletion takes two steps: the record is first set as pending, and the confirmation, which
    // takes no argument, acts on that one.
    page.presenter.setPendingDeletion(*named(*model, "UNUSED", true));
    page.presenter.confirmDeletion();
    ASSERT_TRUE(spinUntil([&] { return !named(*model, "UNUSED", true); })) << model->errorMessage().value_or("");
    // The counter has been connected since before the reveal, so it may include signals from
    // there. Only the fact that some arrived is checked, not how many.
    EXPECT_GT(changes, 0);
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));

    // Deactivate, add a second of the same name, then switch back through the page's
    // replacement question.
    world.authenticator().willSucceed();
    // Deactivating keeps the record and only turns isActive off, which is why the wait looks for
    // the same name with `false`.
    page.presenter.requestActivationChange(*named(*model, "API_TOKEN", true), false);
    ASSERT_TRUE(spinUntil([&] { return named(*model, "API_TOKEN", false).has_value(); }))
        << model->errorMessage().value_or("");
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    addVariable(world, *model, "API_TOKEN", "second-token");
    EXPECT_EQ(storedValue(world, *model, "API_TOKEN"), "second-token");
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));

    // Copied before the switch, because its id is what identifies this record once the active
    // flags have changed.
    const SecretMetadata older = *named(*model, "API_TOKEN", false);
    // Another record of this name is active, so the request only raises the replacement question.
    // The question is there at once, without waiting.
    page.presenter.requestActivationChange(older, true);
    ASSERT_TRUE(page.presenter.pendingActivationReplacement().has_value());
    world.authenticator().willSucceed();
    page.presenter.confirmActivationReplacement();
    ASSERT_TRUE(spinUntil([&] {
        const auto active = named(*model, "API_TOKEN", true);
        // The name alone would match straight away, since the record with second-token is active
        // until the switch. Only the id shows that the older one took over.
        return active && active->id == older.id;
    })) << model->errorMessage().value_or("");
    // Two were added, UNUSED was deleted and a second API_TOKEN came, which makes 2 - 1 + 1 = 2.
    // The replaced record is thus kept, not deleted.
    EXPECT_EQ(model->secrets().size(), 2u);
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    EXPECT_EQ(storedValue(world, *model, "API_TOKEN"), "first-token");
}

// Makes a project folder with one .env file under the temporary home and returns its path. The
// stream is a temporary, so the file is written and closed before the path is returned.
std::string project(const AppModelWorld& world, const std::string& name, const std::string& dotenv) {
    const std::string path = world.home().path() + "/" + name;
    std::filesystem::create_directories(path);
    std::ofstream(path + "/.env") << dotenv;
    return path;
}

TEST(VariablesAdapterTest, ImportsRealDotEnvFilesAndDeletesThemOnlyAfterTheCommit) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    PageOverModel page(*model);
    const std::string left = project(world, "left", "LEFT_ONLY=l\n");
    const std::string chosen = project(world, "service", "API_KEY=abc123\nDB_PASSWORD=\"p w\"\n");

    // Two folders chosen one after the other: only the one chosen last is reviewed.
    page.presenter.importFolder(left);
    // Called without waiting in between, so the second request arrives before the test has seen
    // any plan for the first.
    page.presenter.importFolder(chosen);
    EXPECT_FALSE(page.presenter.toolbar().importEnabled);  // while the plan is built
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportPlan().has_value(); }));
    // Waits for remaining background work too, so that the check below does not pass merely
    // because work for the other folder is still running.
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(10)));
    // The plan holds the canonical path, while the path built here may run through a symbolic
    // link, as temporary folders do on some systems.
    EXPECT_EQ(page.presenter.dotEnvImportPlan()->directory.canonicalPath, std::filesystem::canonical(chosen).string());

    // Refused at the prompt: nothing stored, every file where it was, and the page says so.
    world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::authenticationFailed);
    page.presenter.importReviewedPlan();
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportResult().has_value(); }));
    EXPECT_EQ(page.presenter.dotEnvImportResult()->kind, DotEnvImportResult::Kind::failed);
    EXPECT_TRUE(std::filesystem::exists(chosen + "/.env"));
    EXPECT_TRUE(model->secrets().empty());
    // A result left over would satisfy the later wait for one at once, and would break the check
    // that a cancelled prompt leaves none.
    page.presenter.clearImportResult();

    // Cancelled at the prompt (Deny, Escape): the same, and nothing said, as for every change.
    page.presenter.importFolder(chosen);
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportPlan().has_value(); }));
    world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::userCancel);
    // A cancelled import leaves no result to wait for, so the test counts prompts instead. An idle
    // model alone proves nothing, as it may not have begun yet.
    const std::size_t asked = world.authenticator().reasons().size();
    page.presenter.importReviewedPlan();
    ASSERT_TRUE(spinUntil([&] {
        return world.authenticator().reasons().size() > asked && !model->isUIOperationInProgress();
    }));
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(10)));
    EXPECT_FALSE(page.presenter.dotEnvImportResult().has_value());
    EXPECT_TRUE(std::filesystem::exists(chosen + "/.env"));
    EXPECT_TRUE(model->secrets().empty());

    // Accepted: the values in the store, and only then the file gone.
    page.presenter.importFolder(chosen);
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportPlan().has_value(); }));
    world.authenticator().willSucceed();
    page.presenter.importReviewedPlan();
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportResult().has_value(); }));
    EXPECT_NE(page.presenter.dotEnvImportResult()->kind, DotEnvImportResult::Kind::failed)
        << page.presenter.dotEnvImportResult()->message;
    EXPECT_FALSE(std::filesystem::exists(chosen + "/.env"));
    // Only the files of the reviewed plan are deleted; the folder that was chosen first and then
    // superseded keeps its file.
    EXPECT_TRUE(std::filesystem::exists(left + "/.env"));
    EXPECT_EQ(storedValue(world, *model, "API_KEY"), "abc123");
    // The quotes in the file are dotenv syntax and not part of the value: "p w" is stored as the
    // three characters p, space, w.
    EXPECT_EQ(storedValue(world, *model, "DB_PASSWORD"), "p w");
    EXPECT_FALSE(named(*model, "LEFT_ONLY", true).has_value());

    // A folder without dotenv files: the model's sentence, no plan.
    const std::string empty = world.home().path() + "/empty";
    std::filesystem::create_directories(empty);
    page.presenter.importFolder(empty);
    ASSERT_TRUE(spinUntil([&] { return page.presenter.dotEnvImportError().has_value(); }));
    EXPECT_FALSE(page.presenter.dotEnvImportError()->empty());
    EXPECT_FALSE(page.presenter.dotEnvImportPlan().has_value());
}

TEST(VariablesAdapterTest, OpenAtLoginGoesToTheLoginService) {
    AppModelWorld world;
    const auto model = world.startedModel();
    AppModelVariablesPageModel adapter(*model);
    adapter.setOpenAtLogin(true);
    EXPECT_EQ(world.launchAtLogin.current, LaunchAtLoginServiceStatus::enabled);
    EXPECT_EQ(adapter.launchAtLoginStatus(), LaunchAtLoginServiceStatus::enabled);
    adapter.setOpenAtLogin(false);
    EXPECT_EQ(world.launchAtLogin.current, LaunchAtLoginServiceStatus::notRegistered);
    // Dismissed while the service is not registered, so the offer's absence cannot be put down to
    // the setting being on.
    adapter.dismissOpenAtLoginOffer();
    EXPECT_FALSE(adapter.shouldOfferLaunchAtLogin());
}

TEST(VariablesAdapterTest, TheEditorAddsAndReplacesThroughTheModel) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    AppModelVariableEditorModel editor(*model);
    EXPECT_TRUE(editor.isTeamSigned());

    world.authenticator().willSucceed();
    std::optional<bool> added;
    // The callback writes to a local by reference, so the test waits for the answer before going
    // on. The line break in the value must survive storage.
    editor.addSecret({"EDITED", SecretBytes::copyOf("line one\nline two"), std::string("a note"),
                      SecretAccessPolicy::global(), std::nullopt},
                     [&](bool saved) { added = saved; });
    ASSERT_TRUE(spinUntil([&] { return added.has_value(); }));
    ASSERT_TRUE(*added) << model->errorMessage().value_or("");
    ASSERT_EQ(editor.secrets().size(), 1u);
    EXPECT_EQ(editor.secrets().front().note, std::optional<std::string>("a note"));
    EXPECT_EQ(storedValue(world, *model, "EDITED"), "line one\nline two");
    ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));

    // A replacement without a value keeps the stored one; with one, it takes it.
    const SecretMetadata first = editor.secrets().front();
    // The order matters: the round without a value must come first, while the original text is
    // still stored to be kept.
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "line one\nline two"}, {std::string("renewed"), "renewed"}}) {
        world.authenticator().willSucceed();
        std::optional<bool> replaced;
        VariableEditorModel::ReplaceRequest request;
        // Read anew in each round, because every replacement changes the record and an outdated
        // copy is refused, as the last step shows.
        request.edited = editor.secrets().front();
        if (value) request.value = SecretBytes::copyOf(*value);
        // Unlike a missing value, a missing note is not kept: it clears "a note", which is checked
        // after the loop.
        request.note = std::nullopt;
        editor.replaceSecret(std::move(request), [&](bool saved) { replaced = saved; });
        ASSERT_TRUE(spinUntil([&] { return replaced.has_value(); }));
        ASSERT_TRUE(*replaced) << model->errorMessage().value_or("");
        EXPECT_EQ(storedValue(world, *model, "EDITED"), expected);
        ASSERT_TRUE(spinUntil([&] { return !model->isUIOperationInProgress(); }));
    }
    EXPECT_FALSE(editor.secrets().front().note.has_value());

    // A stale record (edited elsewhere meanwhile) is refused, and the refusal is said.
    std::optional<bool> stale;
    editor.replaceSecret({first, SecretBytes::copyOf("x"), std::nullopt, SecretAccessPolicy::global(), std::nullopt},
                         [&](bool saved) { stale = saved; });
    ASSERT_TRUE(spinUntil([&] { return stale.has_value(); }));
    EXPECT_FALSE(*stale);
    EXPECT_TRUE(model->errorMessage().has_value());
    // The refused request carried "x"; finding "renewed" shows that nothing of it was written.
    EXPECT_EQ(storedValue(world, *model, "EDITED"), "renewed");
}

}  // namespace
}  // namespace hushwarden
