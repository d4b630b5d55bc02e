#include "tests/testkit/Computer.h"

#include "platform/files/SafeFiles.h"

namespace hushwarden::testing {

RealDiskComputer::RealDiskComputer()
    : deviceKeys(home.openSupportRoot(), sessionLock), items(home.openSupportRoot()) {}

}  // namespace hushwarden::testing
