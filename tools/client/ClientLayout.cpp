#include "tools/client/ClientLayout.h"

#include <cstdlib>

namespace hushwarden {

HushwardenPaths::Layout clientLayout() {
#ifdef HUSHWARDEN_CLIENT_TEST_HOME_VARIABLE
    // Test builds only: the shipped programs never let the environment move their paths.
    if (const char* home = std::getenv(HUSHWARDEN_CLIENT_TEST_HOME_VARIABLE); home != nullptr && home[0] == '/') {
        return HushwardenPaths::Layout(home);
    }
#endif
    return HushwardenPaths::currentLayout();
}

}  // namespace hushwarden
