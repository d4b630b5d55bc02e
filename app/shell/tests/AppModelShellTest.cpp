// The shell's view of the real application model: page requests posted by the shell and
// by the model itself, acknowledged by identifier, and a dismissed error message.
// (The model keeps its message; the shell hides the one the user dismissed.)
#include <gtest/gtest.h>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/shell/AppModelShell.h"

namespace hushwarden {
namespace {

TEST(AppModelShellTest, RequestsFromTheShellAndTheModelAreAcknowledgedByIdentifier) {
    testing::AppModelWorld world;
    auto model = world.startedModel();
    // Onboarding is due in a fresh home: the model asks for the variables page itself.
    const auto modelRequest = model->managementRouteRequest();
    ASSERT_TRUE(modelRequest.has_value());
    AppModelShell shell(*model);
    int changes = 0;
    QObject::connect(&shell, &ShellModel::managementRouteRequestChanged, &shell, [&] { ++changes; });
    EXPECT_EQ(shell.managementRouteRequest(), modelRequest);

    shell.requestRoute(ManagementRoute::activity);
    const auto ours = shell.managementRouteRequest();
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->route, ManagementRoute::activity);
    EXPECT_NE(ours->id, modelRequest->id);

    // Acknowledging the older request leaves the newer one in place.
    shell.acknowledgeManagementRouteRequest(*modelRequest);
    EXPECT_EQ(shell.managementRouteRequest(), ours);
    EXPECT_FALSE(model->managementRouteRequest().has_value());
    shell.acknowledgeManagementRouteRequest(*ours);
    EXPECT_FALSE(shell.managementRouteRequest().has_value());
    EXPECT_EQ(changes, 2);
}

TEST(AppModelShellTest, ADismissedMessageStaysAway) {
    testing::AppModelWorld world;
    auto model = world.startedModel();
    AppModelShell shell(*model);
    ASSERT_TRUE(model->tryBeginProtectedWork());
    EXPECT_FALSE(model->performProtectedOperation(AuditedOperationKind::secretDelete, std::nullopt,
                                                  AppWindowRole::management, [] {}));
    EXPECT_EQ(shell.errorMessage(), std::optional<std::string>(AppModelTexts::anotherOperationInProgress));
    shell.clearErrorMessage();
    EXPECT_EQ(shell.errorMessage(), std::nullopt);
    shell.clearErrorMessage();  // a second dismissal changes nothing
    EXPECT_EQ(shell.errorMessage(), std::nullopt);
    model->endProtectedWork();
}

}  // namespace
}  // namespace hushwarden
