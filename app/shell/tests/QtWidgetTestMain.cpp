// The widgets need one QApplication for the whole program, made before the first test,
// drawing with the kit's style.
#include <QApplication>
#include <gmock/gmock.h>

#include "app/components/KitStyle.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
