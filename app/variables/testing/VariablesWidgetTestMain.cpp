// Widget tests run inside one QApplication, made before the first test: offscreen, unless a
// test that needs a real display asks for its platform.
#include <QApplication>
#include <gmock/gmock.h>

#include "app/components/KitStyle.h"
#include "app/work/WorkerPool.h"
#include "app/work/testing/PoolThreadsEnd.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
    ::testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::fileWorkPool().waitForDone();
    return result;
}
