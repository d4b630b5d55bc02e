// Widget tests run offscreen inside one QApplication, made before the first test.
#include <QApplication>
#include <gmock/gmock.h>

#include "app/components/KitStyle.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // The application's style and palette, as the program installs them at start.
    hushwarden::kit::applyKitAppearance({});
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
