#pragma once

#include <QApplication>

namespace hushwarden::kit::testing {

// One QApplication for the kit's tests, gallery and benchmark: on the offscreen platform
// unless another one was asked for, under the kit's style and palette, with a device pixel
// ratio of 1 (unless QT_SCALE_FACTOR asks for another) and DejaVu Sans as the fixed font
// (from fonts-dejavu-core), so that sizes and pictures do not depend on the machine.
QApplication& headlessKitApplication();

}  // namespace hushwarden::kit::testing
