// The presenters live on a Qt main thread: the test program runs inside one
// QCoreApplication, made before the first test.
#include <QCoreApplication>
#include <gmock/gmock.h>

#include "app/work/WorkerPool.h"
#include "app/work/testing/PoolThreadsEnd.h"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The workers end before the program does, so their per-thread library state is freed.
    hushwarden::fileWorkPool().waitForDone();
    return result;
}
