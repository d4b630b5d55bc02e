#pragma once

#include <QTest>
#include <QWidget>

#include "app/components/KitTransitions.h"

namespace hushwarden::kit::testing {

// Runs the event loop until no page, panel or sheet under root is still moving. A
// transition's own length is short, but its timer waits for the processor: the limit is only
// for a sanitized build on a machine several times busier than a quiet one.
inline bool waitForTransitionsToEnd(const QWidget* root) {
    return QTest::qWaitFor([root] { return !kit::transitionRunning(root); }, 30000);
}

}  // namespace hushwarden::kit::testing
