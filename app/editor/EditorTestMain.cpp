// One Qt application object for the whole program: the editor's off-thread work reports
// back through the event loop.
#include <gtest/gtest.h>

#include "app/editor/AddSecretPresenter.h"
#include "app/work/WorkerPool.h"
#include "app/work/testing/PoolThreadsEnd.h"

#ifdef HUSHWARDEN_EDITOR_WIDGETS
#include <QApplication>

#include "app/components/KitStyle.h"
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication application(argc, argv);
#ifdef HUSHWARDEN_EDITOR_WIDGETS
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
#endif
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::fileWorkPool().waitForDone();
    return result;
}
