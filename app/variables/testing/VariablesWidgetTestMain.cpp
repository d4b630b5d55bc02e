// Widget tests run offscreen inside one QApplication, made before the first test.
#include <QApplication>
#include <gmock/gmock.h>

#include "app/components/KitStyle.h"
#include "app/work/WorkerPool.h"
#include "app/work/testing/PoolThreadsEnd.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
    ::testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::fileWorkPool().waitForDone();
    return result;
}
