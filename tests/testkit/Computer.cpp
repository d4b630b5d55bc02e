#include "tests/testkit/Computer.h"

#include "platform/files/SafeFiles.h"

namespace hushwarden::testing {

RealDiskComputer::RealDiskComputer()
    : deviceKeys(home.supportRoot(), sessionLock), items(SafeFiles::openAbsoluteDirectory(home.supportRoot())) {}

}  // namespace hushwarden::testing
