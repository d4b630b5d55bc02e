#pragma once

#include "app/modelrules/WindowRoles.h"

namespace hushwarden {

// Brings one of the application's windows to the front and gives it the keyboard.
class AppWindowFocusing {
public:
    virtual ~AppWindowFocusing() = default;
    virtual void requestAppWindowFocus(AppWindowRole role) = 0;
};

}  // namespace hushwarden
