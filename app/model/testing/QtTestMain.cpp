// The model lives on a Qt main thread: every test program of it runs inside one
// QCoreApplication, made before the first test.
#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
