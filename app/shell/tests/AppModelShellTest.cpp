// The shell's view of the real application model: page requests posted by the shell and
// by the model itself, acknowledged by identifier, and a dismissed error message, all kept
// by the model.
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

    EXPECT_EQ(model->managementRouteRequest(), ours);

    // Acknowledging the older request leaves the newer one in place.
    shell.acknowledgeManagementRouteRequest(*modelRequest);
    EXPECT_EQ(shell.managementRouteRequest(), ours);
    EXPECT_EQ(changes, 1);
    shell.acknowledgeManagementRouteRequest(*ours);
    EXPECT_FALSE(shell.managementRouteRequest().has_value());
    EXPECT_FALSE(model->managementRouteRequest().has_value());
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
    int changes = 0;
    QObject::connect(&shell, &ShellModel::errorMessageChanged, &shell, [&] { ++changes; });
    shell.clearErrorMessage();
    EXPECT_EQ(shell.errorMessage(), std::nullopt);
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    shell.clearErrorMessage();  // a second dismissal changes nothing
    EXPECT_EQ(changes, 1);
    // The same failure again is a new message, shown again.
    EXPECT_FALSE(model->performProtectedOperation(AuditedOperationKind::secretDelete, std::nullopt,
                                                  AppWindowRole::management, [] {}));
    EXPECT_EQ(shell.errorMessage(), std::optional<std::string>(AppModelTexts::anotherOperationInProgress));
    EXPECT_EQ(changes, 2);
    model->endProtectedWork();
}

}  // namespace
}  // namespace hushwarden
