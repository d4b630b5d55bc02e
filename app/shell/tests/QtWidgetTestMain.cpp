// The widgets need one QApplication for the whole program, made before the first test.
#include <QApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
