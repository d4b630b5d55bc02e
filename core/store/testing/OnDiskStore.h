#pragma once

#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"
#include "tests/testkit/Computer.h"

// A store on real files: the test kit's computer on disk (a temporary home, the software
// device keys and the file item store under its support root, a scripted device owner).
// For the tests that look at every byte the store leaves on disk.
namespace hushwarden::store_test {

struct OnDiskStore : testing::RealDiskComputer {
    SecureSecretStore store{items, deviceKeys, authenticator, home.openSupportRoot()};
    StoreParts parts{items, deviceKeys};
};

}  // namespace hushwarden::store_test
