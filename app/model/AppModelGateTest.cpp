// The gate as the pages see it through the face: the refusal's sentence, the busy flag
// published once each way and the window brought forward. The pipeline itself is tested in
// ProtectedOperationsTest.
#include <gtest/gtest.h>

#include <future>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;
using testing::recordedKinds;
using testing::spinUntil;

TEST(AppModelGateTest, ASecondProtectedOperationIsRefusedWhileOneRuns) {
    AppModelWorld world;
    const auto model = world.startedModel();
    ASSERT_TRUE(model->isAuditLogReady());

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> changing{false};
    std::optional<bool> firstResult;
    testing::SignalCounter busy(*model, &AppModel::isUIOperationInProgressChanged);

    ASSERT_TRUE(model->performProtectedOperation(
        AuditedOperationKind::secretAdd, std::nullopt, AppWindowRole::management,
        [&] {
            changing = true;
            released.wait();
        },
        [&](bool succeeded) { firstResult = succeeded; }));
    EXPECT_TRUE(model->isUIOperationInProgress());
    ASSERT_TRUE(spinUntil([&] { return changing.load(); }));

    bool secondRan = false;
    EXPECT_FALSE(model->performProtectedOperation(AuditedOperationKind::secretDelete, std::nullopt,
                                                  AppWindowRole::management, [&] { secondRan = true; }));
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::anotherOperationInProgress));
    EXPECT_TRUE(model->isUIOperationInProgress());
    EXPECT_FALSE(model->tryBeginProtectedWork());  // a release would be refused as well

    release.set_value();
    ASSERT_TRUE(spinUntil([&] { return firstResult.has_value(); }));
    EXPECT_TRUE(*firstResult);
    EXPECT_FALSE(model->isUIOperationInProgress());
    EXPECT_EQ(busy.count(), 2);  // set once, cleared once
    EXPECT_FALSE(secondRan);
    ASSERT_EQ(world.windowFocus->focused.size(), 1u);
    EXPECT_EQ(world.windowFocus->focused.front(), AppWindowRole::management);
    EXPECT_FALSE(model->isAuditHealthDegraded());
    EXPECT_FALSE(model->auditRecordingWarning().has_value());

    // Only the first operation left records: its start and its end, nothing of the second.
    EXPECT_EQ(recordedKinds(world, *model),
              (std::vector<AuditEventKind>{AuditEventKind::auditTrailStarted, AuditEventKind::secretAddStarted,
                                           AuditEventKind::secretAddSucceeded}));
}

}  // namespace
}  // namespace hushwarden
